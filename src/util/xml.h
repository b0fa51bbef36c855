#pragma once
// A small XML pull tokenizer over an in-memory text. Events carry views
// into the text and their byte offsets, so a caller can splice new markup
// into a part while every other byte stays as it was. Nothing is
// unescaped: attribute values and text come as written. End tags must
// match their start tags; attributes are parsed only when asked for.
#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace pennorak::util::xml {

enum class EventKind { Start, End, Empty, Text, CData, Comment, Decl, PI, DocType, Eof };

struct Event {
  EventKind kind = EventKind::Eof;
  std::size_t begin = 0;  // offset of the event's first byte ('<' or the text)
  std::size_t end = 0;    // offset just past its last byte
  std::string_view name;  // Start, End, Empty: the qualified name
  std::string_view attrs;  // Start, Empty: the text between the name and ">" or "/>"
  // Text: the text (trimmed of space, tab, CR and LF in trimming mode);
  // CData, Comment, PI, Decl, DocType: what stands between the delimiters.
  std::string_view content;
};

struct Error {
  std::string message;
  std::size_t offset = 0;
};

struct Options {
  // Drop leading and trailing whitespace of text runs and skip runs made
  // only of whitespace. Off: every run between tags arrives whole.
  bool trim_text = true;
};

class Reader {
 public:
  explicit Reader(std::string_view text, Options options = {});
  // Goes on with a text that continues one read before: reading at pos,
  // with these elements open (their names must outlive the reader).
  Reader(std::string_view text, std::size_t pos, std::vector<std::string_view> open, Options options = {})
      : text_(text), options_(options), pos_(pos), open_(std::move(open)) {}

  // The next event; after an error or Eof nothing more is read.
  std::expected<Event, Error> next();

  // Number of elements open after the last event.
  std::size_t depth() const { return open_.size(); }
  // Where the next event starts to be read, and the names of the open elements.
  std::size_t position() const { return pos_; }
  const std::vector<std::string_view>& open_elements() const { return open_; }

  // Goes on reading at offset (from the end of the last event onwards) as
  // if what lies between had been read: for a caller that has read that
  // span itself and found it content whose elements all close within it.
  void skip_to(std::size_t offset) {
    if (offset > pos_ && offset <= text_.size()) pos_ = offset;
  }

 private:
  std::expected<Event, Error> fail(std::string message, std::size_t offset);
  std::expected<Event, Error> read_markup();

  std::string_view text_;
  Options options_;
  std::size_t pos_ = 0;
  bool done_ = false;
  std::vector<std::string_view> open_;
};

struct Attribute {
  std::string_view name;   // qualified name
  std::string_view value;  // as written between the quotes
  std::size_t value_offset = 0;  // offset of the value inside the attrs text
};

// Walks the attrs text of a start tag in the order written. A malformed
// attribute or a repeated name gives an error item; iteration then goes on
// with the next attribute where it can, and ends where it cannot.
class AttributeIterator {
 public:
  explicit AttributeIterator(std::string_view attrs) : attrs_(attrs) {}
  // Nothing at the end.
  std::optional<std::expected<Attribute, std::string>> next();

 private:
  // False when the name was seen before on this tag.
  bool first_sight(std::string_view name);

  std::string_view attrs_;
  std::size_t pos_ = 0;
  // Most tags have a few attributes: those are checked without allocating;
  // a tag with very many has them in a set, so the check stays linear.
  std::array<std::string_view, 8> few_{};
  std::size_t few_count_ = 0;
  std::unordered_set<std::string_view> many_;
};

// Whether every '&' of a text or attribute value starts a well-formed
// reference (&name; or &#N; or &#xH;) and no '<' stands in it; the error
// names the first fault.
std::optional<std::string> check_references(std::string_view text);

}  // namespace pennorak::util::xml
