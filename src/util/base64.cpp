#include "util/base64.h"

#include <array>
#include <string>

namespace pennorak::util {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;
constexpr char kPad = '=';

constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}
constexpr auto kDecode = make_decode_table();

std::string invalid_symbol(std::uint8_t byte, std::size_t offset) {
  return "Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t n = std::uint32_t{bytes[i]} << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  return base64_encode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Checks run in one fixed order, so every input has one answer:
//  1. bytes, left to right: the first byte outside the alphabet is
//     reported at its offset; a misplaced "=" (in the first two places of a
//     group, or followed by a symbol) is reported at the first "=";
//  2. a lone symbol in the last group: "Invalid input length";
//  3. the group not completed by padding: "Invalid padding";
//  4. non-zero spare bits in the last symbol: "Invalid last symbol".
// The symbol scan comes first on purpose: an input whose length is off by
// one must still name its first bad byte, not a later one.
std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text) {
  std::size_t symbols = 0;
  std::size_t pads = 0;
  std::size_t first_pad = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto b = static_cast<std::uint8_t>(text[i]);
    if (b == static_cast<std::uint8_t>(kPad)) {
      if (pads == 0) first_pad = i;
      // Padding only completes a group that already holds two or three symbols.
      if (i % 4 < 2) return std::unexpected(invalid_symbol(b, pads == 0 ? i : first_pad));
      ++pads;
      continue;
    }
    if (kDecode[b] == kInvalid) return std::unexpected(invalid_symbol(b, i));
    if (pads > 0) return std::unexpected(invalid_symbol(static_cast<std::uint8_t>(kPad), first_pad));
    ++symbols;
  }

  const std::size_t tail = symbols % 4;
  if (tail == 1) return std::unexpected("Invalid input length: " + std::to_string(symbols));
  if ((symbols + pads) % 4 != 0) return std::unexpected(std::string("Invalid padding"));

  if (tail != 0) {
    // Two symbols carry one byte (4 spare bits), three carry two (2 spare).
    std::size_t last = symbols - 1;
    auto last_byte = static_cast<std::uint8_t>(text[last]);
    std::uint8_t spare_mask = tail == 2 ? 0x0F : 0x03;
    if ((kDecode[last_byte] & spare_mask) != 0)
      return std::unexpected("Invalid last symbol " + std::to_string(last_byte) + ", offset " +
                             std::to_string(last) + ".");
  }

  std::vector<std::uint8_t> out;
  out.reserve(symbols / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    acc = (acc << 6) | kDecode[static_cast<std::uint8_t>(text[i])];
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace pennorak::util
