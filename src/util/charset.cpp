/*
 * Validates UTF-8 and converts bytes in other encodings to it. Two policies live side by side:
 * decode_to_utf8 is lossy and puts U+FFFD where input does not decode, while decode_part refuses
 * bad input with an error. For document parts, part_form detects the byte form, decode_part
 * returns it along with the text, and encode_part uses it to write the text back the same way.
 * Utf8Pieces applies is_valid_utf8 to a stream by holding back a character cut at a piece's end.
 */
#include "util/charset.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "util/unicode.h"

namespace pennorak::util {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence starting at i, or 0 when invalid.
std::size_t utf8_sequence_len(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  std::uint8_t c = b(i);
  if (c < 0x80) return 1;
  std::size_t n;
  // Bounds for the second byte only. The narrowed ones below shut out overlong forms after E0 and
  // F0, surrogates after ED, and values above U+10FFFF after F4; C0 and C1 are refused as leads
  // because they could only begin overlong forms.
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as invalid, and this check also keeps the
  // reads below in range.
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  }
  return n;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
  const std::size_t size = bytes.size();
  for (std::size_t i = 0; i < size;) {
    // Most stored text is ASCII: 32 bytes at a time (four words the
    // compiler reads as one), then eight, while no high bit is set.
    while (i + 32 <= size) {
      std::uint64_t words[4];
      // memcpy because i may be at an unaligned offset after a multi-byte character.
      std::memcpy(words, bytes.data() + i, sizeof words);
      if ((words[0] | words[1] | words[2] | words[3]) & kHighBits) break;
      i += 32;
    }
    while (i + 8 <= size) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i, sizeof word);
      if (word & kHighBits) break;
      i += 8;
    }
    // The word loops can stop exactly at the end, for instance after 40 ASCII bytes (32 and then
    // 8), where no lead byte is left to read.
    if (i >= size) break;
    std::size_t n = utf8_sequence_len(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::vector<std::size_t> utf8_piece_starts(std::string_view text, std::size_t count) {
  std::vector<std::size_t> starts{0};
  for (std::size_t k = 1; k < count; ++k) {
    // Ten bytes in four pieces step by 2 and give 0, 2, 4 and 6, the last piece taking the
    // remainder. A text shorter than count steps by 0 and keeps the single start 0.
    std::size_t at = k * (text.size() / count);
    for (int back = 0; back < 3 && at > starts.back() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80; ++back)
      --at;
    if (at > starts.back()) starts.push_back(at);
  }
  return starts;
}

namespace {

// The bytes a character takes, told by its first byte; 1 for a byte that
// begins none (the check refuses it).
std::size_t sequence_bytes(unsigned char lead) {
  return lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF8 ? 4 : 1;
}

}  // namespace

// A true result does not yet vouch for the bytes held in unfinished_, so the caller must also ask
// ended_whole after the last piece. With E2 82 held, a piece AC 41 completes E2 82 AC, which is
// checked and dropped, and then 41 is checked by itself.
bool Utf8Pieces::add(std::string_view piece) {
  if (!unfinished_.empty()) {
    const std::size_t need = sequence_bytes(static_cast<unsigned char>(unfinished_[0]));
    const std::size_t take = std::min(need - unfinished_.size(), piece.size());
    unfinished_.append(piece.substr(0, take));
    piece.remove_prefix(take);
    if (unfinished_.size() < need) return true;
    if (!is_valid_utf8(unfinished_)) return false;
    unfinished_.clear();
  }
  // A character begun in the last three bytes and not finished there waits
  // for the next piece.
  std::size_t cut = piece.size();
  // Looks backwards for the last lead byte. A piece ending in E2 82 skips 82, finds E2 two bytes
  // from the end needing three, and cuts there. Three bytes are enough, as a four-byte character
  // lacks at least one when it is unfinished.
  for (std::size_t back = 1; back <= 3 && back <= piece.size(); ++back) {
    const auto c = static_cast<unsigned char>(piece[piece.size() - back]);
    if ((c & 0xC0) == 0x80) continue;
    if (sequence_bytes(c) > back) cut = piece.size() - back;
    break;
  }
  if (!is_valid_utf8(piece.substr(0, cut))) return false;
  unfinished_.assign(piece.substr(cut));
  return true;
}

std::optional<std::string> charset_of_content_type(std::string_view content_type) {
  std::size_t semi = content_type.find(';');
  while (semi != std::string_view::npos) {
    std::string_view rest = content_type.substr(semi + 1);
    std::size_t next = rest.find(';');
    std::string_view param = trim_ows(rest.substr(0, next));
    std::size_t eq = param.find('=');
    // The parameter name matches in any case, while the value keeps its own; the first charset
    // parameter decides, even when its value is empty.
    if (eq != std::string_view::npos && ascii_lower(trim_ows(param.substr(0, eq))) == "charset") {
      std::string_view value = trim_ows(param.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      if (value.empty()) return std::nullopt;
      return std::string(value);
    }
    // next counts from the byte after semi, hence the shift back to an offset in the whole value.
    semi = next == std::string_view::npos ? next : semi + 1 + next;
  }
  return std::nullopt;
}

std::string decode_to_utf8(std::string_view bytes, std::string_view charset) {
  std::string name = ascii_lower(charset);
  if (name.empty() || name == "utf-8" || name == "utf8") return to_utf8_lossy(bytes);
  iconv_t cd = iconv_open("UTF-8", name.c_str());
  // No converter for this name, so the bytes are read as UTF-8.
  if (cd == reinterpret_cast<iconv_t>(-1)) return to_utf8_lossy(bytes);

  std::string out;
  out.reserve(bytes.size() * 2);
  char buf[4096];
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  while (in_left > 0) {
    char* o = buf;
    std::size_t o_left = sizeof buf;
    std::size_t r = iconv(cd, &in, &in_left, &o, &o_left);
    out.append(buf, sizeof buf - o_left);
    if (r != static_cast<std::size_t>(-1)) continue;
    // The output buffer was full; what it held is already appended, so the next round goes on from
    // where in now stands.
    if (errno == E2BIG) continue;
    out += kReplacement;
    if (errno == EINVAL) break;  // cut short at the end
    ++in;                        // EILSEQ: skip one byte and go on
    --in_left;
    // Puts the converter back in its initial state before it reads on after the skipped byte.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  // Flush any shift state.
  char* o = buf;
  std::size_t o_left = sizeof buf;
  iconv(cd, nullptr, nullptr, &o, &o_left);
  out.append(buf, sizeof buf - o_left);
  iconv_close(cd);
  return out;
}

// UTF-8 bytes pass through unchanged. UTF-16 loses its byte-order mark here, but form remembers it
// for encode_part.
std::expected<DecodedPart, std::string> decode_part(std::string bytes) {
  const PartForm form = part_form(bytes);
  // Every reader of a part refuses what is not text with the one text the
  // file readers give, whatever form the bytes take.
  const auto not_text = [] { return std::unexpected(std::string(kNotUtf8Text)); };
  if (form.encoding == PartForm::Encoding::Utf8) {
    if (!is_valid_utf8(bytes)) return not_text();
    return DecodedPart{std::move(bytes), form};
  }
  const bool little = form.encoding == PartForm::Encoding::Utf16Le;
  const std::size_t start = form.bom ? 2 : 0;
  // The subtraction cannot wrap, since part_form reports UTF-16 only for two bytes or more. An odd
  // count means half a unit is left over.
  if ((bytes.size() - start) % 2) return not_text();
  std::u16string units;
  units.reserve((bytes.size() - start) / 2);
  for (std::size_t i = start; i < bytes.size(); i += 2) {
    auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
    // 3C 00 read as little-endian and 00 3C read as big-endian both give 0x003C.
    units.push_back(static_cast<char16_t>(little ? (b << 8 | a) : (a << 8 | b)));
  }
  auto text = utf16_to_utf8(units, true);
  if (!text) return not_text();
  return DecodedPart{std::move(*text), form};
}

// Drops the form, so a caller that means to write the part back needs decode_part instead.
std::expected<std::string, std::string> part_as_utf8(std::string bytes) {
  auto decoded = decode_part(std::move(bytes));
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return std::move(decoded->text);
}

PartForm part_form(std::string_view bytes) {
  PartForm form;
  // Too short to show a mark or a paired '<', so it stays UTF-8 without a mark.
  if (bytes.size() < 2) return form;
  const auto a = static_cast<unsigned char>(bytes[0]), b = static_cast<unsigned char>(bytes[1]);
  if (a == 0xFF && b == 0xFE) form = {PartForm::Encoding::Utf16Le, true};
  else if (a == 0xFE && b == 0xFF) form = {PartForm::Encoding::Utf16Be, true};
  else if (a == '<' && b == 0) form.encoding = PartForm::Encoding::Utf16Le;
  else if (a == 0 && b == '<') form.encoding = PartForm::Encoding::Utf16Be;
  return form;
}

std::string encode_part(std::string utf8, PartForm form) {
  if (form.encoding == PartForm::Encoding::Utf8) return utf8;
  const bool little = form.encoding == PartForm::Encoding::Utf16Le;
  std::string out;
  out.reserve(utf8.size() * 2 + 2);
  auto unit = [&](char16_t u) {
    const char lo = static_cast<char>(u & 0xFF), hi = static_cast<char>(u >> 8);
    out += little ? lo : hi;
    out += little ? hi : lo;
  };
  // Written through unit so that it follows the byte order: FF FE for little-endian, FE FF for
  // big-endian.
  if (form.bom) unit(0xFEFF);
  for (std::size_t i = 0; i < utf8.size();) {
    const auto [bytes, value] = next_utf8_char(utf8, i);
    i += bytes.size();
    // Never met in the texts edited here (they were read as UTF-8); a stray
    // byte is kept visible.
    if (value < 0) {
      unit(0xFFFD);
      continue;
    }
    auto code = static_cast<char32_t>(value);
    if (code >= 0x10000) {
      // Splits into a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose upper ten bits give
      // D83D and lower ten DE00.
      code -= 0x10000;
      unit(static_cast<char16_t>(0xD800 + (code >> 10)));
      unit(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
    } else {
      unit(static_cast<char16_t>(code));
    }
  }
  return out;
}

}  // namespace pennorak::util
