#pragma once
// The names the program would give its own entries in a folder, for tests
// that plant what a run left there.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "util/own_names.h"

namespace pennorak::testing {

inline util::FolderId folder_of(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  auto id = fd >= 0 ? util::folder_id(fd) : std::nullopt;
  if (fd >= 0) ::close(fd);
  if (!id) throw std::runtime_error("no folder " + dir.string());
  return *id;
}

// A temporary's name for target in dir, of a file or a folder.
inline std::string pending_name_in(const std::filesystem::path& dir, std::string_view owner, std::string_view target,
                                   util::EntryKind kind = util::EntryKind::File) {
  return util::pending_name(folder_of(dir), kind, owner, target).value();
}

inline std::string aside_name_in(const std::filesystem::path& dir, std::string_view owner, std::string_view own) {
  return util::aside_name(folder_of(dir), owner, own).value();
}

}  // namespace pennorak::testing
