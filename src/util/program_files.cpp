#include "util/program_files.h"

#include <system_error>

// Relative to the installed bin/ folder; set by the build from the install
// layout.
#ifndef PENNORAK_MODULES_FROM_BIN
#define PENNORAK_MODULES_FROM_BIN "../lib/pennorak"
#endif
#ifndef PENNORAK_DATA_FROM_BIN
#define PENNORAK_DATA_FROM_BIN "../share/pennorak"
#endif

namespace pennorak::util {

namespace fs = std::filesystem;

std::optional<fs::path> executable_dir() {
  std::error_code ec;
  // The kernel's link has every symbolic link resolved, so a program run
  // through a link in another bin/ still finds its own files.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

std::vector<fs::path> program_file_dirs(ProgramFiles kind) {
  auto dir = executable_dir();
  if (!dir) return {};
  const char* installed = kind == ProgramFiles::Modules ? PENNORAK_MODULES_FROM_BIN : PENNORAK_DATA_FROM_BIN;
  return {*dir, (*dir / installed).lexically_normal()};
}

std::optional<fs::path> find_program_file(ProgramFiles kind, const fs::path& name) {
  for (const auto& dir : program_file_dirs(kind)) {
    std::error_code ec;
    fs::path candidate = dir / name;
    if (fs::exists(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

fs::path program_file(ProgramFiles kind, const fs::path& name) {
  if (auto found = find_program_file(kind, name)) return *found;
  auto dir = executable_dir();
  return dir ? *dir / name : name;
}

}  // namespace pennorak::util
