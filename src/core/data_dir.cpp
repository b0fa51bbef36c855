/*
 * Works out where the program's data folder lies, from the environment and the account's passwd
 * entry. One function picks the single folder for this run, while the other ignores XDG_DATA_HOME
 * and gathers the usual places. Both only build paths; neither creates a folder nor checks that it
 * exists.
 */
#include "core/data_dir.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace pennorak::core {
namespace {

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  // The entry lives in storage the C library reuses, so the path is copied out at once.
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) {
    return std::filesystem::path(pw->pw_dir);
  }
  return std::nullopt;
}

// The data folder under a home folder when XDG_DATA_HOME names none.
std::filesystem::path data_dir_under(const std::filesystem::path& home) {
  return home / ".local" / "share" / kAppIdentifier;
}

}  // namespace

std::vector<std::filesystem::path> default_app_data_dirs() {
  std::vector<std::filesystem::path> out;
  auto add = [&](const char* home) {
    if (!home || *home != '/') return;
    auto dir = data_dir_under(home);
    // Paths are compared as written, so two spellings joined by a link both stay listed.
    if (std::find(out.begin(), out.end(), dir) == out.end()) out.push_back(std::move(dir));
  };
  add(std::getenv("HOME"));
  if (const passwd* pw = getpwuid(getuid())) add(pw->pw_dir);
  return out;
}

std::optional<std::filesystem::path> resolve_app_data_dir() {
  // A relative XDG_DATA_HOME is invalid and ignored, as the base-directory rules say.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
    std::filesystem::path p(xdg);
    if (p.is_absolute()) return p / kAppIdentifier;
  }
  auto home = home_dir();
  if (!home) return std::nullopt;
  return data_dir_under(*home);
}

}  // namespace pennorak::core
