/*
 * Counts, cuts, trims, lower-cases, checks and escapes UTF-8 text. The counting and cutting
 * functions only tell continuation bytes from others, while trimming and lossy repair rest on
 * seq_len, which judges whole sequences. Lower-casing and quoting use ICU for character data, and
 * xml_char_fault has its own decoder with a fast path for plain ASCII. The functions that return
 * string views point into the caller's text, so that text must outlive the result.
 */
#include "util/unicode.h"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>
#include <unicode/utypes.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

namespace pennorak::util {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

// Length of the well-formed sequence at s[i] (0 when ill-formed) and, via
// `subpart`, how many bytes the maximal ill-formed subpart covers.
std::size_t seq_len(std::string_view s, std::size_t i, std::size_t* subpart = nullptr) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  auto fail = [&](std::size_t n) -> std::size_t {
    if (subpart) *subpart = n;
    return 0;
  };
  if (c < 0x80) return 1;
  std::size_t len;
  // lo and hi bound the second byte only. The raised lo after E0 and F0 shuts out overlong forms,
  // the lowered hi after ED shuts out surrogates, and the one after F4 shuts out values above
  // U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return fail(1);
  }
  if (i + 1 >= s.size() || b(i + 1) < lo || b(i + 1) > hi) return fail(1);
  // The k bytes before a misfit form the ill-formed part: E2 82 41 fails with 2, so the 41 is read
  // afresh as a letter.
  for (std::size_t k = 2; k < len; ++k)
    if (i + k >= s.size() || !is_cont(b(i + k))) return fail(k);
  return len;
}

// Decodes the character at s[i] of valid UTF-8; sets `len`.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  len = seq_len(s, i);
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  switch (len) {
    case 1: return b(i);
    case 2: return (char32_t(b(i) & 0x1F) << 6) | (b(i + 1) & 0x3F);
    case 3: return (char32_t(b(i) & 0x0F) << 12) | (char32_t(b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    case 4:
      return (char32_t(b(i) & 0x07) << 18) | (char32_t(b(i + 1) & 0x3F) << 12) |
             (char32_t(b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
    // Ill-formed input still gets length 1, so a caller's position stays in step, and U+FFFD is
    // not white space, so trimming stops there.
    default: len = 1; return 0xFFFD;
  }
}

}  // namespace

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  // Each character has exactly one byte that is not a continuation byte, so counting those counts
  // characters.
  for (char c : s)
    if (!is_cont(static_cast<unsigned char>(c))) ++n;
  return n;
}

std::string_view take_chars(std::string_view s, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (is_cont(static_cast<unsigned char>(s[i]))) continue;
    // The cut waits for the start of character n + 1, so the nth keeps its continuation bytes:
    // "é1" with n = 1 is cut at byte 2.
    if (seen == n) return s.substr(0, i);
    ++seen;
  }
  return s;
}

std::string truncate_chars(std::string_view s, std::size_t n) {
  auto head = take_chars(s, n);
  std::string out(head);
  // head is a prefix of s, so a shorter size means that characters were dropped.
  if (head.size() < s.size()) out += kEllipsis;
  return out;
}

std::size_t floor_char_boundary(std::string_view s, std::size_t n) {
  // Returning here also keeps the read of s[n] below inside the text. Otherwise n steps back to a
  // lead byte: 2 inside the three bytes of "€" gives 0.
  if (n >= s.size()) return s.size();
  while (n > 0 && is_cont(static_cast<unsigned char>(s[n]))) --n;
  return n;
}

bool is_unicode_ws(char32_t c) {
  static constexpr std::array<char32_t, 25> kWs = {
      0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680,
      0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
      0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t w : kWs)
    if (w == c) return true;
  return false;
}

std::string_view trim_start_ws(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len;
    char32_t c = decode_at(s, i, len);
    if (!is_unicode_ws(c)) break;
    i += len;
  }
  return s.substr(i);
}

std::string_view trim_end_ws(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    // Walks back from the last byte over at most three continuation bytes, the most a character
    // can have, to where its lead byte should be.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && is_cont(static_cast<unsigned char>(s[start]))) --start;
    std::size_t len;
    char32_t c = decode_at(s, start, len);
    // The character must end exactly at end. For the bytes 20 80 the walk reaches the space, but
    // its length of 1 leaves the 80 over, so nothing is trimmed.
    if (start + len != end || !is_unicode_ws(c)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim_ws(std::string_view s) { return trim_end_ws(trim_start_ws(s)); }

std::string to_lower_full(std::string_view s) {
  // Every failure below returns this repaired text with its case unchanged.
  std::string src = to_utf8_lossy(s);
  if (src.empty()) return src;
  UErrorCode err = U_ZERO_ERROR;
  // "" is the root locale: no language-specific (e.g. Turkish) rules.
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &err), ucasemap_close);
  if (U_FAILURE(err)) return src;
  // Lower-casing can lengthen a text, hence the spare room. On overflow ICU returns the length
  // needed, and the second pass runs with exactly that size; the missing room for a terminator is
  // only a warning, which U_FAILURE does not count.
  std::string out(src.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    err = U_ZERO_ERROR;
    int32_t n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), src.data(),
                                     static_cast<int32_t>(src.size()), &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<std::size_t>(n));
      continue;
    }
    if (U_FAILURE(err)) return src;
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return src;
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    // seq_len sets bad only when it returns 0, and then to at least 1, so the loop moves on in
    // either case.
    std::size_t bad = 1;
    std::size_t len = seq_len(bytes, i, &bad);
    if (len == 0) {
      out += kReplacement;
      i += bad;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

// c must be a scalar value, since surrogates are not turned away here. The lead byte takes the top
// bits and each further byte six more: U+20AC becomes E2 82 AC.
void append_utf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

namespace {
// Works on byte values without the locale, so the bytes of non-ASCII characters pass through
// untouched.
char lower_ascii_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower_ascii_char(a[i]) != lower_ascii_char(b[i])) return false;
  return true;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower_ascii_char(c);
  return out;
}

std::string_view trim_ascii(std::string_view s, std::string_view chars) {
  auto b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  // A character outside the set was found above, so the search from the end finds one too and
  // cannot give npos.
  return s.substr(b, s.find_last_not_of(chars) - b + 1);
}

std::optional<std::string> utf16_to_utf8(std::u16string_view units, bool strict) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
      // Joins a high and a low surrogate, ten bits from each, and steps over the low one: D83D
      // DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
    } else if (c >= 0xD800 && c < 0xE000) {
      // Reached by a high surrogate with no low one after it, or by a low one on its own.
      if (strict) return std::nullopt;
      c = 0xFFFD;
    }
    append_utf8(c, out);
  }
  return out;
}

std::string XmlCharFault::what() const {
  if (!code) return "invalid UTF-8";
  char text[32];
  std::snprintf(text, sizeof text, "the character U+%04X", static_cast<unsigned>(*code));
  return text;
}

std::optional<XmlCharFault> xml_char_fault(std::string_view text, bool controls) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  std::size_t i = 0;
  while (i < n) {
    // Most of a sheet is ASCII without controls: eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      // Copied because p + i need not be aligned for a 64-bit read.
      std::memcpy(&w, p + i, sizeof w);
      // The first test finds a byte of 80 or more, the second a byte below 20, whose subtraction
      // borrows into its top bit. Tabs and line breaks stop the run too; the code below then
      // judges one character, and the outer loop goes back to whole words.
      if ((w & kHigh) || ((w - kOnes * 0x20) & ~w & kHigh)) break;
      i += 8;
    }
    if (i >= n) break;
    const unsigned char c = p[i];
    if (c < 0x80) {
      if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && controls) return XmlCharFault{i, c};
      ++i;
      continue;
    }
    // Tests the bounds before reading, so a sequence cut off by the end of the text counts as
    // ill-formed.
    auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
      return i + k < n && p[i + k] >= lo && p[i + k] <= hi;
    };
    std::size_t len = 0;
    char32_t code = 0;
    if (c >= 0xC2 && c <= 0xDF && cont(1)) {
      len = 2, code = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF &&
               cont(1, c == 0xE0 ? 0xA0 : 0x80, c == 0xED ? 0x9F : 0xBF) && cont(2)) {
      len = 3, code = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4 && cont(1, c == 0xF0 ? 0x90 : 0x80, c == 0xF4 ? 0x8F : 0xBF) && cont(2) &&
               cont(3)) {
      len = 4, code = c & 0x07;
    } else {
      return XmlCharFault{i, std::nullopt};
    }
    for (std::size_t k = 1; k < len; ++k) code = code << 6 | (p[i + k] & 0x3F);
    if (code == 0xFFFE || code == 0xFFFF) return XmlCharFault{i, code};
    i += len;
  }
  return std::nullopt;
}

Utf8Char next_utf8_char(std::string_view text, std::size_t at) {
  auto i = static_cast<std::int32_t>(at);
  UChar32 c;
  U8_NEXT(text.data(), i, static_cast<std::int32_t>(text.size()), c);
  // U8_NEXT moves i past the character or the ill-formed part and makes c negative for the latter,
  // so bytes is not empty while at is inside the text.
  return {text.substr(at, static_cast<std::size_t>(i) - at), c};
}

std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const auto [bytes, c] = next_utf8_char(text, i);
    i += bytes.size();
    if (c < 0) {
      out += "\\u{fffd}";
      continue;
    }
    // The continue in these cases goes on with the for loop, so an escaped character skips the
    // appending below.
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    std::int8_t type = u_charType(c);
    bool hidden = type == U_CONTROL_CHAR || type == U_FORMAT_CHAR || type == U_SURROGATE || type == U_PRIVATE_USE_CHAR ||
                  type == U_UNASSIGNED || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR ||
                  (type == U_SPACE_SEPARATOR && c != ' ');
    if (hidden || u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
      out += buf;
    } else {
      out.append(bytes);
    }
  }
  out += '"';
  return out;
}

}  // namespace pennorak::util
