/*
 * Repeats pread from where the last call stopped until the range is full or the file ends.
 */
#include "util/read_all_at.h"

#include <unistd.h>

#include <cerrno>

namespace pennorak::util {

std::expected<std::size_t, int> read_all_at(int fd, char* out, std::size_t len, std::uint64_t at) {
  std::size_t got = 0;
  while (got < len) {
    const ssize_t n = ::pread(fd, out + got, len - got, static_cast<off_t>(at + got));
    if (n < 0 && errno == EINTR) continue;
    // The count so far is dropped; out may already be partly filled.
    if (n < 0) return std::unexpected(errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

}  // namespace pennorak::util
