/*
 * Looks up, saves and removes API keys across two places, the keychain and config.toml, with the
 * keychain asked first. Lookups go through find_api_key, which turns to the file when the keychain
 * has no entry or cannot be reached. Saving and removing change the keychain first and then take
 * the service out of the file through drop_from_config, which rewrites it by way of a temporary
 * file. No key is held between calls: the file is read and parsed again each time it is needed.
 */
#include "core/secrets.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <system_error>
#include <toml++/toml.h>

#include "util/result.h"
#include "util/unicode.h"
#include "util/uuid.h"

namespace pennorak::core {
namespace {

namespace fs = std::filesystem;

constexpr const char* kApiKeysTable = "api_keys";

std::string errno_text(int err) { return std::system_category().message(err); }

const char* toml_type_name(toml::node_type type) {
  switch (type) {
    case toml::node_type::table: return "a table";
    case toml::node_type::array: return "an array";
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a float";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::date: return "a date";
    case toml::node_type::time: return "a time";
    case toml::node_type::date_time: return "a date-time";
    case toml::node_type::none: break;
  }
  return "nothing";
}

// Reads the whole file; nullopt when it does not exist.
std::expected<std::optional<std::string>, SecretsError> read_config_text(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    // Only a missing file counts as no config. Other failures, such as a denied permission, are
    // reported, so they are not mistaken for a file without keys.
    if (err == ENOENT) return std::optional<std::string>{};
    return std::unexpected(SecretsError::io(path.string() + ": " + errno_text(err)));
  }
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal that interrupts the read before any data arrives is no failure; the read is tried
      // again.
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(SecretsError::io(path.string() + ": " + errno_text(err)));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Checked once the whole text is read, since a character may be split between two 8192-byte
  // reads.
  if (!util::is_valid_utf8(text))
    return std::unexpected(SecretsError::io(path.string() + ": stream did not contain valid UTF-8"));
  return std::optional<std::string>{std::move(text)};
}

// Values are never quoted in messages: they are keys. Each message names
// the file, so the user knows which one to mend.
std::expected<SecretsConfig, SecretsError> parse_config(const std::string& text, const fs::path& path) {
  const auto toml_error = [&](const std::string& m) { return std::unexpected(SecretsError::toml(path.string() + ": " + m)); };
  toml::table doc;
  try {
    doc = toml::parse(text, path.string());
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return toml_error(std::string(e.description()) + " at line " + std::to_string(at.line) + ", column " +
                      std::to_string(at.column));
  } catch (const std::exception& e) {
    return toml_error(e.what());
  }

  SecretsConfig config;
  const toml::node* node = doc.get(kApiKeysTable);
  // An empty file, or one without the table, is a valid config with no keys.
  if (!node) return config;
  const toml::table* keys = node->as_table();
  if (!keys) {
    return toml_error(std::string("`api_keys` must be a table, found ") + toml_type_name(node->type()));
  }
  for (const auto& [service, value] : *keys) {
    const auto* key = value.as_string();
    // One value of the wrong type refuses the whole file, so a lookup that reaches the file fails
    // even for a service whose own entry is good.
    if (!key) {
      return toml_error("`api_keys." + std::string(service.str()) + "` must be a string, found " +
                        toml_type_name(value.type()));
    }
    config.api_keys.emplace(std::string(service.str()), key->get());
  }
  return config;
}

// The output holds the api_keys table and nothing else. With no keys left it is still written, as
// an empty table.
std::expected<std::string, SecretsError> serialize_config(const SecretsConfig& config) {
  try {
    toml::table keys;
    for (const auto& [service, key] : config.api_keys) keys.insert_or_assign(service, key);
    toml::table doc;
    doc.insert_or_assign(kApiKeysTable, std::move(keys));
    std::ostringstream out;
    out << toml::toml_formatter(doc) << '\n';
    return std::move(out).str();
  } catch (const std::exception& e) {
    return std::unexpected(SecretsError::toml_serialize(e.what()));
  }
}

// Writes beside the target and renames over it, so a crash leaves either
// the old file or the new one, never a torn file that loses other keys.
std::expected<void, SecretsError> write_file_atomically(const fs::path& path, const std::string& text) {
  // The temporary lies in the target's own folder because rename cannot cross file systems. The
  // fresh UUID keeps two writers from sharing one temporary.
  fs::path tmp = path.parent_path() / ("." + path.filename().string() + "." + util::new_uuid_v4() + ".tmp");
  // O_EXCL refuses a name that already exists, and mode 0600 lets only the owner read the keys.
  // The renamed file keeps that mode.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(SecretsError::io(errno_text(errno)));
  // Takes the error number as an argument because close and unlink may overwrite errno before the
  // message is made.
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(SecretsError::io(errno_text(err)));
  };
  std::size_t done = 0;
  while (done < text.size()) {
    // write may take fewer bytes than asked, so each round goes on from done: if 100 of 250 bytes
    // are written, the next call offers the remaining 150.
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the new name on
  // an incomplete file.
  if (::fsync(fd) != 0) return fail(errno);
  // fail is not used here, as it would close the descriptor a second time, and by then the number
  // could belong to another open file.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(SecretsError::io(errno_text(err)));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(SecretsError::io(errno_text(err)));
  }
  return {};
}

// config.toml only ever shrinks: it loses a service's entry once the key
// is saved to or cleared from the keychain.
std::expected<void, SecretsError> drop_from_config(const SecretsStore& store, const std::string& service) {
  PNK_TRY(auto config, load_secrets_config(store));
  // A service the file does not hold ends the work here, so the file is not rewritten, and a
  // missing one is not created.
  if (config.api_keys.erase(service) == 0) return {};
  std::error_code ec;
  fs::create_directories(store.config_path.parent_path(), ec);
  if (ec) return std::unexpected(SecretsError::io(ec.message()));
  PNK_TRY(auto text, serialize_config(config));
  return write_file_atomically(store.config_path, text);
}

}  // namespace

std::expected<SecretsStore, SecretsError> open_secrets_store(const fs::path& data_dir,
                                                             std::shared_ptr<Keychain> keychain) {
  // With an error_code, a folder that cannot be made comes back as a SecretsError instead of an
  // exception.
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) return std::unexpected(SecretsError::io(ec.message()));
  if (!keychain) keychain = new_secret_service_keychain();
  return SecretsStore{std::move(keychain), data_dir / kSecretsConfigFileName};
}

std::expected<SecretsConfig, SecretsError> load_secrets_config(const SecretsStore& store) {
  PNK_TRY(auto text, read_config_text(store.config_path));
  if (!text) return SecretsConfig{};
  return parse_config(*text, store.config_path);
}

namespace {

// The key and its source come from one lookup, so get_api_key and get_api_key_source follow the
// same rules. With no key found, the source stays None.
struct FoundKey {
  std::optional<std::string> key;
  ApiKeySource source = ApiKeySource::None;
};

FoundKey found(std::string key, ApiKeySource source) { return {std::move(key), source}; }

std::expected<FoundKey, SecretsError> find_api_key(const SecretsStore& store, const std::string& service) {
  auto entry = store.keychain->get(service);
  // The outer test asks whether the keychain answered, the inner one whether it holds an entry. An
  // answer without an entry goes on to the file.
  if (entry && *entry) return found(std::move(**entry), ApiKeySource::Keychain);
  // Without a reachable keychain the file is the only place keys can be.
  if (!entry && !entry.error().is_unavailable()) return std::unexpected(SecretsError::keychain(entry.error()));

  PNK_TRY(auto config, load_secrets_config(store));
  auto it = config.api_keys.find(service);
  if (it == config.api_keys.end()) return FoundKey{};
  return found(std::move(it->second), ApiKeySource::ConfigFile);
}

}  // namespace

std::expected<std::optional<std::string>, SecretsError> get_api_key(const SecretsStore& store,
                                                                    const std::string& service) {
  PNK_TRY(auto key, find_api_key(store, service));
  return std::move(key.key);
}

std::expected<ApiKeySource, SecretsError> get_api_key_source(const SecretsStore& store, const std::string& service) {
  PNK_TRY(auto key, find_api_key(store, service));
  return key.source;
}

std::string_view api_key_source_text(ApiKeySource source) {
  switch (source) {
    case ApiKeySource::Keychain: return "keychain";
    case ApiKeySource::ConfigFile: return "config_file";
    case ApiKeySource::None: break;
  }
  return "none";
}

std::expected<void, SecretsError> save_api_key(const SecretsStore& store, const std::string& service,
                                               const std::string& api_key) {
  std::string trimmed(util::trim_ws(api_key));
  // Refused before either place is touched, so text of nothing but white space leaves a stored key
  // as it was.
  if (trimmed.empty()) return std::unexpected(SecretsError::config(kApiKeyEmptyMessage));
  // The keychain comes first: if it fails, the file entry survives. If the later file step fails,
  // the caller gets an error although the keychain already holds the new key.
  if (auto stored = store.keychain->set(service, trimmed); !stored) {
    return std::unexpected(SecretsError::keychain(stored.error()));
  }
  return drop_from_config(store, service);
}

std::expected<void, SecretsError> remove_api_key(const SecretsStore& store, const std::string& service) {
  // Both places must lose the key, since a file entry left behind would be found by the next
  // lookup. A keychain error, also an unavailable one, ends the call with the file unchanged.
  if (auto removed = store.keychain->remove(service); !removed) {
    return std::unexpected(SecretsError::keychain(removed.error()));
  }
  return drop_from_config(store, service);
}

}  // namespace pennorak::core
