#pragma once
// The program's own update pieces beside the page's update flow: the
// newest version number from the update manifest, the clean-up of old
// installer leftovers in the temporary folder, and the download of an
// update that is installed only after its signature has been checked.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "util/cancel.h"

namespace pennorak::ipc {

// Fixed when the program is built; the page's update flow uses the same
// manifest. No signing key is built in yet, so an update download is
// refused until a build sets one.
inline constexpr const char* kUpdateManifestUrl = "https://releases.zentrova.com/pennorak/latest.json";
inline constexpr const char* kUpdatePublicKey = "";

struct UpdaterConfig {
  std::string manifest_url = kUpdateManifestUrl;
  // Base64 of a minisign public-key file.
  std::string public_key = kUpdatePublicKey;
  // The whole manifest request.
  std::chrono::milliseconds check_timeout{10000};
  // An update download may take long; it ends when no byte moves this long.
  std::chrono::milliseconds download_idle_limit{60000};
  std::size_t max_download_bytes = std::size_t{512} << 20;
  std::optional<std::filesystem::path> ca_bundle;
};

// The trimmed `version` of the manifest, or nothing for a status outside
// 200-299 or a blank version; the HTTP client's error text when the
// request fails or the body is not a manifest.
std::expected<std::optional<std::string>, std::string> read_latest_release_version(const UpdaterConfig& config = {});

// Three dot-separated parts of digits, none empty or starting with "0".
bool is_version_string(std::string_view s);
// Names left behind by earlier updates (download folders, installers).
bool is_stale_installer_name(std::string_view name);

inline constexpr std::chrono::seconds kInstallerMaxAge{86400};
inline constexpr std::size_t kCleanupMaxEntries = 512;

// Deletes stale leftovers older than a day from `dir`, looking at no more
// than 512 entries. Only entries owned by the user are touched; links are
// never followed, and a link itself is never a leftover.
void cleanup_updater_leftovers_in(const std::filesystem::path& dir, std::chrono::system_clock::time_point now);
// The same in the system's temporary folder, now.
void cleanup_updater_leftovers();
// Runs the clean-up on a detached thread named "updater-cleanup".
void spawn_updater_cleanup();

// One downloadable update: its address and the Base64 of its minisign
// signature file, as the manifest carries them.
struct UpdateArtifact {
  std::string url;
  std::string signature;
};

// The manifest entry this build installs from.
inline constexpr std::string_view kUpdatePlatformKey = "linux-x86_64";

// A newer release found in the manifest, with the download for this
// platform.
struct AvailableUpdate {
  std::string version;
  std::string notes;
  std::string pub_date;
  UpdateArtifact artifact;
  nlohmann::json raw;  // the manifest as served
};

// Numeric comparison of "a.b.c" versions (a leading "v" is allowed);
// nullopt when either is not of that form.
std::optional<bool> is_newer_version(std::string_view candidate, std::string_view current);

// A build can install updates only with a signing key to check them
// against; without one there is nothing a check could lead to.
bool can_install_updates(const UpdaterConfig& config);

// Reads the manifest: nothing when it answers 204 or its version is not
// newer than `current_version`; an error text when it cannot be read or
// has no usable entry for this platform.
std::expected<std::optional<AvailableUpdate>, std::string> check_for_update(const UpdaterConfig& config,
                                                                            std::string_view current_version);

// Progress of one download: Started (with the size when the server says
// it), Progress for every piece, Finished once the body is complete.
struct UpdateProgress {
  enum class Kind { Started, Progress, Finished };
  Kind kind = Kind::Started;
  std::optional<std::uint64_t> content_length;  // Started
  std::uint64_t chunk_length = 0;               // Progress
};
using UpdateProgressFn = std::function<void(const UpdateProgress&)>;

// Downloads the update, checks its signature against the configured key
// and only then replaces `install_target` with it (a new file renamed into
// place). Any failure leaves `install_target` as it was.
std::expected<void, std::string> download_and_verify_update(const UpdaterConfig& config, const UpdateArtifact& artifact,
                                                            const std::filesystem::path& install_target,
                                                            util::CancelFlag cancel = nullptr,
                                                            const UpdateProgressFn& progress = nullptr);

}  // namespace pennorak::ipc
