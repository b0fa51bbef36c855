#pragma once
// Reading a range of a file whole, through short reads and signals,
// leaving the descriptor's offset where it is.
#include <cstddef>
#include <cstdint>
#include <expected>

namespace pennorak::util {

// The bytes read into out from `at` on: len, or fewer where the file ends
// first; the errno of a failed read.
std::expected<std::size_t, int> read_all_at(int fd, char* out, std::size_t len, std::uint64_t at);

}  // namespace pennorak::util
