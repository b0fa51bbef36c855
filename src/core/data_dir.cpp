#include "core/data_dir.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace pennorak::core {
namespace {

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) {
    return std::filesystem::path(pw->pw_dir);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> resolve_app_data_dir() {
  // A relative XDG_DATA_HOME is invalid and ignored, as the base-directory rules say.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
    std::filesystem::path p(xdg);
    if (p.is_absolute()) return p / kAppIdentifier;
  }
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".local" / "share" / kAppIdentifier;
}

}  // namespace pennorak::core
