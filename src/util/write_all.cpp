/*
 * Repeats write or pwrite, dropping the accepted bytes after each call, until none are left; an
 * empty buffer succeeds without a call.
 */
#include "util/write_all.h"

#include <unistd.h>

#include <cerrno>

namespace pennorak::util {

std::expected<void, int> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 also ends the loop, which might otherwise spin without progress.
    if (n <= 0) return std::unexpected(n < 0 ? errno : EIO);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, int> write_all_at(int fd, std::string_view bytes, std::uint64_t at) {
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(n < 0 ? errno : EIO);
    bytes.remove_prefix(static_cast<std::size_t>(n));
    at += static_cast<std::uint64_t>(n);
  }
  return {};
}

}  // namespace pennorak::util
