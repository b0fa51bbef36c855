/*
 * Opens an unnamed temporary file in the folder of an already open file, which it finds through
 * the descriptor's link.
 */
#include "core/nameless_file.h"

#include <fcntl.h>

#include <filesystem>

#include "core/file_read.h"

namespace pennorak::core {

std::optional<FileHandle> nameless_file_beside(int fd) {
  if (fd < 0) return std::nullopt;
  std::error_code ec;
  const auto file = std::filesystem::read_symlink(fd_path(fd), ec);
  // Without an absolute path there is no folder to open.
  if (ec || !file.is_absolute()) return std::nullopt;
  FileHandle out(::open(file.parent_path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (out.get() < 0) return std::nullopt;
  return out;
}

}  // namespace pennorak::core
