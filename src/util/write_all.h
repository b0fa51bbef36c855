#pragma once
// Writing all of a buffer to a descriptor, through short writes and signals.
#include <expected>
#include <string_view>

namespace pennorak::util {

// The errno of the failed write on failure (EIO when nothing could be
// written and the system gave no error).
std::expected<void, int> write_all(int fd, std::string_view bytes);

}  // namespace pennorak::util
