#include "core/file_read.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/sandbox.h"

namespace pennorak::core {

std::expected<std::string, std::string> read_fd_to_end(int fd) {
  std::string out;
  char buf[1 << 16];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(os_error_text(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  return read_fd_to_end(fd);
}

std::expected<std::string, std::string> read_project_file(const std::filesystem::path& root,
                                                          const std::filesystem::path& path) {
  auto opened = open_beneath(root, path, O_RDONLY);
  if (!opened) return std::unexpected(opened.error().text());
  return read_fd_to_end(opened->release());
}

std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace pennorak::core
