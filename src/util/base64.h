#pragma once
// Base64 of the standard alphabet with "=" padding, as file content crosses
// the command boundary. The decoder is strict: no white space, padding
// required, spare bits of the last symbol zero.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pennorak::util {

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

// The decoded bytes, or one of the decoder's texts:
// "Invalid symbol {}, offset {}.", "Invalid input length: {}",
// "Invalid last symbol {}, offset {}." and "Invalid padding".
std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text);

}  // namespace pennorak::util
