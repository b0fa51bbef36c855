/*
 * A file reaches memory by two routes, by name or beneath a project root, and both end in
 * read_fd_to_end, which owns the descriptor from then on. The same limit is applied twice: to the
 * size the system reports before reading, and to the running total while reading.
 */
#include "core/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace pennorak::core {

std::string file_too_large_text(std::uint64_t size, std::uint64_t limit) {
  return "file is too large: " + std::to_string(size) + " bytes (limit " + std::to_string(limit) + " bytes)";
}

std::expected<std::uint64_t, std::string> checked_file_size(int fd, std::uint64_t limit) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(os_error_text(errno));
  auto size = static_cast<std::uint64_t>(st.st_size);
  // The limit itself is allowed: with limit 10, a 10-byte file passes and an 11-byte one is
  // refused.
  if (size > limit) return std::unexpected(file_too_large_text(size, limit));
  return size;
}

std::expected<FileHandle, std::string> open_regular_file(const std::filesystem::path& path) {
  // O_NONBLOCK lets the open of a FIFO with no writer return, so the check below gets to refuse
  // it. O_NOCTTY keeps a terminal from becoming the controlling one.
  FileHandle fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return std::unexpected(os_error_text(errno));
  if (auto regular = keep_regular_file(fd.get()); !regular) return std::unexpected(regular.error().text());
  return fd;
}

std::expected<std::string, std::string> read_fd_to_end(int fd, std::uint64_t limit) {
  // Takes ownership before anything can fail, so the early returns close fd too and callers must
  // not.
  FileHandle owned(fd);
  auto size = checked_file_size(fd, limit);
  if (!size) return std::unexpected(size.error());
  std::string out;
  // Only saves reallocations; the loop trusts end of file, not this size.
  out.reserve(*size);
  char buf[1 << 16];
  while (true) {
    // With limit 100000, reads of 65536 and 34464 bytes pass; one byte more is refused before it
    // is appended.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    if (n == 0) break;
    // A file that grows while it is read stops at the limit too.
    if (out.size() + static_cast<std::size_t>(n) > limit)
      return std::unexpected(file_too_large_text(out.size() + static_cast<std::size_t>(n), limit));
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path, std::uint64_t limit) {
  auto opened = open_regular_file(path);
  if (!opened) return std::unexpected(opened.error());
  // Passing get() instead of release() would close the descriptor twice.
  return read_fd_to_end(opened->release(), limit);
}

std::expected<std::string, std::string> read_project_file(const std::filesystem::path& root,
                                                          const std::filesystem::path& path, std::uint64_t limit) {
  auto opened = open_beneath(root, path, O_RDONLY);
  if (!opened) return std::unexpected(opened.error().text());
  return read_fd_to_end(opened->release(), limit);
}

std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace pennorak::core
