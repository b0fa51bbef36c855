/*
 * Checks for a newer release, installs it and clears old installers out of the temp folder. Both
 * check functions get the manifest through fetch_manifest but judge its status differently;
 * check_for_update returns the url and signature that download_and_verify_update then needs. That
 * function holds the whole download in memory, checks its signature and only then lets
 * replace_file touch the install target. The cleanup runs on its own detached thread and shares no
 * state with the rest.
 */
#include "ipc/updater.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>
#include <utility>

#include "core/minisign.h"
#include "ipc/commands.h"
#include "util/base64.h"
#include "util/http_client.h"
#include "util/json_read.h"
#include "util/json_write.h"
#include "util/unicode.h"

namespace pennorak::ipc {
namespace {

struct LatestManifest {
  std::string version;
};

const util::RecordSpec<LatestManifest>& manifest_spec() {
  static const auto spec = util::RecordSpec<LatestManifest>("LatestManifest").text("version", &LatestManifest::version);
  return spec;
}

struct FetchedManifest {
  int status = 0;
  std::string body;  // read only for a 2xx answer
};

// A non-2xx status is returned as a result, not an error, because the callers judge it
// differently: read_latest_release_version takes it as no version known, check_for_update as a
// failure. An error from here means that creating the client, sending the request or reading the
// body failed.
std::expected<FetchedManifest, std::string> fetch_manifest(const UpdaterConfig& config) {
  util::HttpClientOptions options;
  options.total_timeout = config.check_timeout;
  options.ca_bundle = config.ca_bundle;
  auto client = util::HttpClient::create(std::move(options));
  if (!client) return std::unexpected(client.error().message);
  util::HttpRequest request;
  request.url = config.manifest_url;
  const util::WaitControl wait;
  auto response = (*client)->send(std::move(request), wait);
  if (!response) return std::unexpected(response.error().message);
  FetchedManifest out{response->status(), {}};
  if (out.status < 200 || out.status > 299) return out;
  auto body = response->read_all(wait);
  if (!body) return std::unexpected(body.error().message);
  out.body = std::move(*body);
  return out;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> read_latest_release_version(const UpdaterConfig& config) {
  auto fetched = fetch_manifest(config);
  if (!fetched) return std::unexpected(fetched.error());
  if (fetched->status < 200 || fetched->status > 299) return std::optional<std::string>{};
  const std::string* body = &fetched->body;
  auto manifest = manifest_spec().read_text(*body);
  if (!manifest) return std::unexpected("error decoding response body: " + manifest.error());
  auto version = util::trim_ws(manifest->version);
  if (version.empty()) return std::optional<std::string>{};
  return std::optional<std::string>{std::string(version)};
}

CommandResult fetch_latest_release_version(CommandContext&, const nlohmann::json&) {
  auto version = read_latest_release_version();
  if (!version) return std::unexpected(version.error());
  if (!*version) return std::string("null");
  return util::json_string(**version);
}

namespace {

std::optional<std::array<std::uint64_t, 3>> version_parts(std::string_view v) {
  v = util::trim_ws(v);
  if (v.starts_with('v') || v.starts_with('V')) v.remove_prefix(1);
  // Pre-release and build suffixes do not take part in the comparison.
  v = v.substr(0, v.find_first_of("-+"));
  std::array<std::uint64_t, 3> out{};
  for (std::size_t i = 0; i < 3; ++i) {
    auto dot = v.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    std::string_view part = v.substr(0, dot);
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), out[i]);
    // from_chars stops at the first non-digit without failing, so end is compared too: "4x" is
    // refused. A number too large for 64 bits is refused through ec.
    if (part.empty() || ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    v = dot == std::string_view::npos ? std::string_view() : v.substr(dot + 1);
  }
  return out;
}

// A missing key and a value of another type both come back as an empty string, so the callers need
// a single emptiness check.
std::string text_member(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::optional<bool> is_newer_version(std::string_view candidate, std::string_view current) {
  auto a = version_parts(candidate);
  auto b = version_parts(current);
  if (!a || !b) return std::nullopt;
  // Arrays compare from the first element on and as numbers, so 1.10.0 is newer than 1.9.5. Equal
  // versions give false.
  return *a > *b;
}

bool can_install_updates(const UpdaterConfig& config) {
  return !config.public_key.empty() && core::decode_minisign_public_key(config.public_key).has_value();
}

std::expected<std::optional<AvailableUpdate>, std::string> check_for_update(const UpdaterConfig& config,
                                                                            std::string_view current_version) {
  auto fetched = fetch_manifest(config);
  if (!fetched) return std::unexpected(fetched.error());
  // Has to be handled apart from the range test below, which 204 would pass, leaving an empty body
  // to fail as JSON.
  if (fetched->status == 204) return std::optional<AvailableUpdate>{};
  if (fetched->status < 200 || fetched->status > 299)
    return std::unexpected("update manifest answered status " + std::to_string(fetched->status));
  const std::string* body = &fetched->body;
  auto raw = util::parse_json(*body);
  if (!raw || !raw->is_object()) return std::unexpected(std::string("the update manifest is not a JSON object"));
  AvailableUpdate update;
  update.version = std::string(util::trim_ws(text_member(*raw, "version")));
  // The version is judged before the platform entry is looked up, so a manifest that is not newer
  // gives no update even if it lacks an entry for this platform.
  auto newer = is_newer_version(update.version, current_version);
  if (!newer) return std::unexpected("invalid version in the update manifest: " + update.version);
  if (!*newer) return std::optional<AvailableUpdate>{};
  update.notes = text_member(*raw, "notes");
  update.pub_date = text_member(*raw, "pub_date");
  auto platforms = raw->find("platforms");
  // Points into raw, so raw must stay in place until url and signature have been copied out; its
  // move into update.raw therefore comes last.
  const nlohmann::json* entry = nullptr;
  if (platforms != raw->end() && platforms->is_object()) {
    auto it = platforms->find(std::string(kUpdatePlatformKey));
    if (it != platforms->end() && it->is_object()) entry = &*it;
  }
  if (!entry) return std::unexpected("the update manifest has no entry for " + std::string(kUpdatePlatformKey));
  update.artifact.url = text_member(*entry, "url");
  update.artifact.signature = text_member(*entry, "signature");
  if (update.artifact.url.empty() || update.artifact.signature.empty())
    return std::unexpected("the update manifest entry for " + std::string(kUpdatePlatformKey) +
                           " needs a url and a signature");
  update.raw = std::move(*raw);
  return std::optional<AvailableUpdate>{std::move(update)};
}

bool is_version_string(std::string_view s) {
  int parts = 0;
  while (true) {
    auto dot = s.find('.');
    std::string_view part = s.substr(0, dot);
    if (part.empty() || part.front() == '0') return false;
    for (char c : part)
      if (c < '0' || c > '9') return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return parts == 3;
}

// Recognises three name forms with a version in the middle: "Pennorak-1.2.3-updater-ab",
// "Pennorak-1.2.3-installer.exe" and "Pennorak_1.2.3_x64-setup.exe" all match. The cleanup deletes
// by this test, so a looser pattern would put other files in the temp folder at risk.
bool is_stale_installer_name(std::string_view name) {
  auto between = [&](std::string_view prefix, std::string_view suffix) -> std::optional<std::string_view> {
    if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
      return std::nullopt;
    return name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  };
  if (!name.ends_with(".exe") && !name.ends_with(".msi") && name.starts_with("Pennorak-")) {
    std::string_view rest = name.substr(9);
    constexpr std::string_view kMarker = "-updater-";
    auto at = rest.find(kMarker);
    if (at != std::string_view::npos && is_version_string(rest.substr(0, at)) && rest.size() > at + kMarker.size())
      return true;
  }
  if (auto v = between("Pennorak-", "-installer.exe"); v && is_version_string(*v)) return true;
  if (auto v = between("Pennorak_", "_x64-setup.exe"); v && is_version_string(*v)) return true;
  return false;
}

namespace {

// Removes what the user owns inside the folder open as `fd`, then the
// folder itself. Links are removed as links; nothing is followed. What
// cannot be removed stays, and so does its folder.
void remove_owned_tree(int parent_fd, const char* name, uid_t uid, int depth) {
  // The cleanup starts at depth 0. A folder nested deeper than 64 levels is left, and the folders
  // above it stay too, since a folder that is not empty cannot be removed.
  if (depth > 64) return;
  // Opened relative to the parent's descriptor and without following a link, so if the name has
  // been replaced by a link since it was looked at, the open fails.
  int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_uid != uid) {
    ::close(fd);
    return;
  }
  // Once this succeeds dir owns fd and closedir closes both, while a failed fdopendir leaves fd to
  // be closed by hand.
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return;
  }
  while (dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    struct stat cst {};
    if (::fstatat(fd, e->d_name, &cst, AT_SYMLINK_NOFOLLOW) != 0 || cst.st_uid != uid) continue;
    if (S_ISDIR(cst.st_mode)) {
      remove_owned_tree(fd, e->d_name, uid, depth + 1);
    } else if (S_ISREG(cst.st_mode) || S_ISLNK(cst.st_mode)) {
      (void)::unlinkat(fd, e->d_name, 0);
    }
  }
  ::closedir(dir);
  (void)::unlinkat(parent_fd, name, AT_REMOVEDIR);
}

// Birth time where the file system records it, else the last change of
// content.
std::optional<std::chrono::system_clock::time_point> created_at(int dir_fd, const char* name, mode_t& mode,
                                                                uid_t& owner) {
  struct statx sx {};
  const unsigned mask = STATX_TYPE | STATX_UID | STATX_BTIME | STATX_MTIME;
  if (::statx(dir_fd, name, AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, mask, &sx) != 0)
    return std::nullopt;
  // statx reports in stx_mask which fields it filled. Without type and owner the caller could not
  // decide whether to delete, so the entry counts as unreadable; mode and owner are set just past
  // this point.
  if (!(sx.stx_mask & STATX_TYPE) || !(sx.stx_mask & STATX_UID)) return std::nullopt;
  mode = sx.stx_mode;
  owner = sx.stx_uid;
  const auto& ts = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_mtime;
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

}  // namespace

void cleanup_updater_leftovers_in(const std::filesystem::path& dir, std::chrono::system_clock::time_point now) {
  using Clock = std::chrono::system_clock;
  const auto epoch = Clock::time_point{};
  // With a clock set close to 1970, subtracting the age would go before the epoch; the cutoff then
  // stays at the epoch, and files dated after it are kept.
  const auto cutoff = (now - epoch) > kInstallerMaxAge ? now - kInstallerMaxAge : epoch;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  const int dfd = ::dirfd(d);
  const uid_t uid = ::geteuid();
  std::size_t seen = 0;
  while (seen < kCleanupMaxEntries) {
    dirent* e = ::readdir(d);
    if (!e) break;
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    // Counts each entry other than the two dot names, matching or not, so the limit bounds the
    // scan and not the number of deletions.
    ++seen;
    if (!is_stale_installer_name(e->d_name)) continue;
    mode_t mode = 0;
    uid_t owner = 0;
    auto created = created_at(dfd, e->d_name, mode, owner);
    if (!created || owner != uid || !(*created < cutoff)) continue;
    // created_at does not follow links, so a link with a matching name is neither a file nor a
    // folder here and stays.
    if (S_ISREG(mode)) {
      (void)::unlinkat(dfd, e->d_name, 0);
    } else if (S_ISDIR(mode)) {
      remove_owned_tree(dfd, e->d_name, uid, 0);
    }
  }
  ::closedir(d);
}

void cleanup_updater_leftovers() {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) return;
  cleanup_updater_leftovers_in(dir, std::chrono::system_clock::now());
}

void spawn_updater_cleanup() {
  try {
    std::thread([] {
      ::pthread_setname_np(::pthread_self(), "updater-cleanup");
      cleanup_updater_leftovers();
    }).detach();
  } catch (...) {
    // Without the thread the leftovers simply wait for the next start.
  }
}

namespace {

// Reports to progress in a fixed order: one start report, one per chunk with data, then Finished.
// Finished means the bytes have arrived, not that the signature fits or the file is installed.
std::expected<std::string, std::string> download(const UpdaterConfig& config, const std::string& url,
                                                 util::CancelFlag cancel, const UpdateProgressFn& progress) {
  util::HttpClientOptions options;
  options.ca_bundle = config.ca_bundle;
  auto client = util::HttpClient::create(std::move(options));
  if (!client) return std::unexpected(client.error().message);
  util::WaitControl wait;
  wait.idle_limit = config.download_idle_limit;
  wait.cancel = std::move(cancel);
  util::HttpRequest request;
  request.url = url;
  auto response = (*client)->send(std::move(request), wait);
  if (!response) return std::unexpected(response.error().message);
  if (response->status() < 200 || response->status() > 299)
    return std::unexpected("update download failed with status " + std::to_string(response->status()));
  if (progress) {
    UpdateProgress started;
    if (auto length = response->header("Content-Length")) {
      std::uint64_t n = 0;
      auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
      if (ec == std::errc() && end == length->data() + length->size()) started.content_length = n;
    }
    progress(started);
  }
  std::string body;
  while (true) {
    auto chunk = response->next_chunk(wait);
    if (!chunk) return std::unexpected(chunk.error().message);
    if (!*chunk) break;
    // Tested before the append, so body does not grow past the limit, whatever Content-Length
    // said.
    if (body.size() + (*chunk)->size() > config.max_download_bytes)
      return std::unexpected(std::string("update download is too large"));
    body += **chunk;
    if (progress && !(*chunk)->empty())
      progress(UpdateProgress{UpdateProgress::Kind::Progress, std::nullopt, (*chunk)->size()});
  }
  if (progress) progress(UpdateProgress{UpdateProgress::Kind::Finished, std::nullopt, 0});
  return body;
}

// Writes the new file beside the target and renames it into place, so the
// target is either the old file or the whole new one.
std::expected<void, std::string> replace_file(const std::filesystem::path& target, std::string_view bytes) {
  struct stat st {};
  mode_t mode = 0755;
  // Keeps the permissions of the file being replaced; a target that does not exist yet gets 0755.
  if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 0777;
  // Same folder as the target, because a rename replaces a file in one step only within one file
  // system. mkostemp writes the final name into tmpl, which the later calls use.
  std::string tmpl = (target.parent_path() / ("." + target.filename().string() + ".update-XXXXXX")).string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string("cannot write update: ") + std::strerror(errno));
  auto fail = [&](const char* what) {
    // Saved first, since close and unlink may overwrite errno.
    int err = errno;
    ::close(fd);
    ::unlink(tmpl.c_str());
    return std::unexpected(std::string(what) + std::strerror(err));
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("cannot write update: ");
    }
    done += static_cast<std::size_t>(n);
  }
  // mkostemp creates the file with mode 0600; without this the installed program would lose its
  // execute permission.
  if (::fchmod(fd, mode) != 0) return fail("cannot write update: ");
  // Puts the data on disk before the rename, so that a crash afterwards does not leave the
  // target's name on an incomplete file.
  if (::fsync(fd) != 0) return fail("cannot write update: ");
  // Does not go through fail, which would close fd a second time.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return std::unexpected(std::string("cannot write update: ") + std::strerror(err));
  }
  if (::rename(tmpl.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return std::unexpected(std::string("cannot install update: ") + std::strerror(err));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> download_and_verify_update(const UpdaterConfig& config, const UpdateArtifact& artifact,
                                                            const std::filesystem::path& install_target,
                                                            util::CancelFlag cancel, const UpdateProgressFn& progress) {
  // Key, signature encoding and url scheme are checked before the download, so a bad setup fails
  // without fetching anything.
  if (config.public_key.empty()) return std::unexpected(std::string("update public key is not configured"));
  auto key = core::decode_minisign_public_key(config.public_key);
  if (!key) return std::unexpected(key.error());
  // The manifest carries the text of a minisign signature file wrapped in base64; the decoded
  // bytes are that text again.
  auto signature = util::base64_decode(util::trim_ws(artifact.signature));
  if (!signature) return std::unexpected("invalid signature: " + signature.error());
  const std::string signature_file(signature->begin(), signature->end());

  // The address comes from the manifest: only the web schemes, never a
  // local file or another protocol curl would speak.
  if (!artifact.url.starts_with("https://") && !artifact.url.starts_with("http://"))
    return std::unexpected("invalid update url: " + artifact.url);
  auto body = download(config, artifact.url, std::move(cancel), progress);
  if (!body) return std::unexpected(body.error());
  // Must stay ahead of replace_file: until the signature fits, this function writes nothing of the
  // download to disk.
  if (auto ok = core::minisign_verify(*key, *body, signature_file); !ok) return std::unexpected(ok.error());
  return replace_file(install_target, *body);
}

}  // namespace pennorak::ipc
