#pragma once
// The API-key store: one system-keychain entry per service id, with the
// key file config.toml (table api_keys) still read for services that have
// no entry. Nothing is cached, so every lookup sees the latest save.
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/keychain.h"

namespace pennorak::core {

inline constexpr const char* kSecretsConfigFileName = "config.toml";
inline constexpr const char* kApiKeyEmptyMessage = "api key is empty";

class [[nodiscard]] SecretsError {
 public:
  enum class Kind { Config, Io, Toml, TomlSerialize, Keychain };

  static SecretsError config(const std::string& m) { return {Kind::Config, "config error: " + m}; }
  static SecretsError io(const std::string& m) { return {Kind::Io, "io error: " + m}; }
  static SecretsError toml(const std::string& m) { return {Kind::Toml, "toml error: " + m}; }
  static SecretsError toml_serialize(const std::string& m) { return {Kind::TomlSerialize, "toml serialize error: " + m}; }
  static SecretsError keychain(const KeychainError& e) { return {Kind::Keychain, e.text()}; }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }

 private:
  SecretsError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// The content of config.toml: service id -> key text.
struct SecretsConfig {
  std::map<std::string, std::string> api_keys;
};

struct SecretsStore {
  // Shared by every copy of the store; never null in an opened store.
  std::shared_ptr<Keychain> keychain;
  std::filesystem::path config_path;
};

// Creates the data directory (and parents) and remembers where
// config.toml lives; the file is neither read nor created. Without a
// keychain the Secret Service backend is used.
std::expected<SecretsStore, SecretsError> open_secrets_store(const std::filesystem::path& data_dir,
                                                             std::shared_ptr<Keychain> keychain = nullptr);

// Reads config.toml afresh; a missing file is an empty config.
std::expected<SecretsConfig, SecretsError> load_secrets_config(const SecretsStore& store);

// The keychain entry, else the config.toml entry. An unreachable keychain
// counts as having no entry. No trimming on the way out.
std::expected<std::optional<std::string>, SecretsError> get_api_key(const SecretsStore& store,
                                                                    const std::string& service);

// Where get_api_key finds a service's key now: the keychain, config.toml,
// or nowhere (asked afresh, like every lookup).
enum class ApiKeySource { Keychain, ConfigFile, None };
std::expected<ApiKeySource, SecretsError> get_api_key_source(const SecretsStore& store, const std::string& service);
std::string_view api_key_source_text(ApiKeySource source);

// Stores the trimmed key in the keychain, then drops the service from
// config.toml if the file holds it.
std::expected<void, SecretsError> save_api_key(const SecretsStore& store, const std::string& service,
                                               const std::string& api_key);

// Deletes the keychain entry (missing is fine), then drops the service
// from config.toml if the file holds it.
std::expected<void, SecretsError> remove_api_key(const SecretsStore& store, const std::string& service);

}  // namespace pennorak::core
