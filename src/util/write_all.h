#pragma once
// Writing all of a buffer to a descriptor, through short writes and signals.
#include <cstdint>
#include <expected>
#include <string_view>

namespace pennorak::util {

// The errno of the failed write on failure (EIO when nothing could be
// written and the system gave no error).
std::expected<void, int> write_all(int fd, std::string_view bytes);
// The same at an offset of the file, leaving the descriptor's own where it is.
std::expected<void, int> write_all_at(int fd, std::string_view bytes, std::uint64_t at);

}  // namespace pennorak::util
