#pragma once
// UTF-8 and Unicode helpers. "Character" means a Unicode scalar value;
// texts are UTF-8 unless a function says it accepts arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pennorak::util {

// Number of characters (scalar values) in a UTF-8 text.
std::size_t char_count(std::string_view s);

// The first n characters of s (all of s when it is shorter).
std::string_view take_chars(std::string_view s, std::size_t n);

// s when it has at most n characters, else its first n characters
// followed by "…".
std::string truncate_chars(std::string_view s, std::size_t n);

// The largest character boundary of s that is at most n bytes
// (s.size() when n is past the end).
std::size_t floor_char_boundary(std::string_view s, std::size_t n);

// Whether the code point has the Unicode White_Space property.
bool is_unicode_ws(char32_t c);

// Trimming of White_Space characters (U+3000 and U+00A0 included).
std::string_view trim_ws(std::string_view s);
std::string_view trim_start_ws(std::string_view s);
std::string_view trim_end_ws(std::string_view s);

// Full Unicode lower-casing, locale-independent: multi-character
// mappings ("İ" -> "i̇") and final sigma apply. Invalid UTF-8 is first
// replaced as by to_utf8_lossy.
std::string to_lower_full(std::string_view s);

// One definition serves this header and util/charset.h.
bool is_valid_utf8(std::string_view bytes);

// Equal when ASCII letters are compared without regard to case.
bool ascii_iequal(std::string_view a, std::string_view b);

// Whether c is an ASCII letter or digit.
inline bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// s with its ASCII letters lower-cased; every other byte as it is.
std::string ascii_lower(std::string_view s);

// s without the given ASCII characters at either end; by default the
// C locale's white space.
std::string_view trim_ascii(std::string_view s, std::string_view chars = " \t\r\n\f\v");

// Replaces each maximal ill-formed subpart with U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

// The text in double quotes with backslash escapes for quotes, backslashes,
// control characters, characters that show nothing (format, separators
// other than the space, private and unassigned ones) and combining marks,
// and \u{fffd} for bytes that are not UTF-8; other characters as they are.
std::string quoted_text(std::string_view text);

// The character of UTF-8 text that starts at a byte: its bytes, and its
// scalar value or -1 where the bytes are ill-formed (then the maximal
// ill-formed subpart, at least one byte). `at` must be inside the text.
struct Utf8Char {
  std::string_view bytes;
  std::int32_t value;
};
Utf8Char next_utf8_char(std::string_view text, std::size_t at);

// Appends the UTF-8 form of one scalar value.
void append_utf8(char32_t c, std::string& out);

// The UTF-8 form of UTF-16 code units. An unpaired surrogate becomes U+FFFD,
// or, when strict, fails the whole text (nothing returned).
std::optional<std::string> utf16_to_utf8(std::u16string_view units, bool strict = false);

// The first character of a text that an XML 1.0 document cannot hold:
// bytes that are not UTF-8, U+FFFE, U+FFFF and, with controls set, the C0
// controls other than tab, line feed and carriage return. `code` is the
// character, nothing for bytes that are not UTF-8.
struct XmlCharFault {
  std::size_t offset = 0;
  std::optional<char32_t> code;
  // "invalid UTF-8" or "the character U+FFFF".
  std::string what() const;
};
std::optional<XmlCharFault> xml_char_fault(std::string_view text, bool controls = true);

}  // namespace pennorak::util
