#pragma once
// Turning bytes from outside into UTF-8 text.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pennorak::util {

// Also declared in util/unicode.h; defined in charset.cpp.
bool is_valid_utf8(std::string_view bytes);

// Where to cut a large UTF-8 text into about count pieces to be read side
// by side: ascending offsets, the first 0, each at a byte that continues
// no character (moved back over at most three that do).
std::vector<std::size_t> utf8_piece_starts(std::string_view text, std::size_t count);

// Checks a UTF-8 text that arrives in pieces: a character cut by a
// piece's end is checked whole with the start of the next.
class Utf8Pieces {
 public:
  bool add(std::string_view piece);
  // Whether the text ended on a whole character.
  bool ended_whole() const { return unfinished_.empty(); }

 private:
  std::string unfinished_;
};

// The charset parameter of a Content-Type value, or none.
std::optional<std::string> charset_of_content_type(std::string_view content_type);

// Decodes bytes in the named charset to UTF-8; bytes that do not decode
// become U+FFFD. An unknown charset is read as UTF-8.
std::string decode_to_utf8(std::string_view bytes, std::string_view charset);

// The bytes of an XML part of a document package, as every reader and
// writer of parts takes them: UTF-16 (told by its byte-order mark, or by a
// '<' paired with a NUL) or else UTF-8. Bytes that are neither valid UTF-8
// nor whole UTF-16 are refused with kNotUtf8Text, never read with a
// character replaced.
inline constexpr std::string_view kNotUtf8Text = "stream did not contain valid UTF-8";

// The byte form of a part, so that a writer puts an edited text back as
// it found it.
struct PartForm {
  enum class Encoding { Utf8, Utf16Le, Utf16Be } encoding = Encoding::Utf8;
  bool bom = false;  // a UTF-16 byte-order mark leads the bytes
};
PartForm part_form(std::string_view bytes);

struct DecodedPart {
  std::string text;  // UTF-8
  PartForm form;
};
std::expected<DecodedPart, std::string> decode_part(std::string bytes);
// The text alone.
std::expected<std::string, std::string> part_as_utf8(std::string bytes);

// UTF-8 text in the given form: UTF-16 texts are encoded, with the
// byte-order mark when the form has one.
std::string encode_part(std::string utf8, PartForm form);

}  // namespace pennorak::util
