/*
 * Splits an XML text into events, one per call, without decoding references. Reader::next cuts out
 * the text runs and leaves everything that starts with '<' to read_markup; both advance pos_, and
 * read_markup keeps in open_ the names that end tags must match. Events hold views into the text,
 * so it must outlive them. A start tag's attributes come as one raw slice for AttributeIterator to
 * split, and check_references tests the references in a text separately.
 */
#include "util/xml.h"

#include <cstring>

namespace pennorak::util::xml {
namespace {

bool is_xml_ws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim_xml_ws(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && is_xml_ws(s[b])) ++b;
  while (e > b && is_xml_ws(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Offset of the '>' that closes a tag starting at `from`, skipping quoted
// attribute values; npos when the text ends first.
std::size_t find_tag_end(std::string_view text, std::size_t from) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  for (const char* p = begin + from; p < end; ++p) {
    const char c = *p;
    if (c == '>') return static_cast<std::size_t>(p - begin);
    if (c == '"' || c == '\'') {
      // A value is passed over in one search for its closing quote.
      const void* q = std::memchr(p + 1, c, static_cast<std::size_t>(end - p - 1));
      if (!q) return std::string_view::npos;
      p = static_cast<const char*>(q);
    }
  }
  return std::string_view::npos;
}

}  // namespace

Reader::Reader(std::string_view text, Options options) : text_(text), options_(options) {
  // Skips a byte order mark. Offsets still count from the start of the text, so the first event
  // can begin at 3.
  if (text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
}

std::expected<Event, Error> Reader::fail(std::string message, std::size_t offset) {
  // Ends the reading: after an error, further calls to next() return Eof.
  done_ = true;
  return std::unexpected(Error{std::move(message), offset});
}

std::expected<Event, Error> Reader::next() {
  if (done_) return Event{EventKind::Eof, text_.size(), text_.size(), {}, {}, {}};
  while (pos_ < text_.size()) {
    if (text_[pos_] == '<') return read_markup();
    std::size_t start = pos_;
    const void* lt = std::memchr(text_.data() + pos_, '<', text_.size() - pos_);
    std::size_t stop = lt ? static_cast<std::size_t>(static_cast<const char*>(lt) - text_.data()) : text_.size();
    // Moved before the returns and the continue below, so reading goes on at the '<' or at the
    // end.
    pos_ = stop;
    std::string_view run = text_.substr(start, stop - start);
    if (!options_.trim_text) return Event{EventKind::Text, start, stop, {}, {}, run};
    std::string_view trimmed = trim_xml_ws(run);
    // A run of white space alone gives no event when trimming; the loop goes on to the markup
    // after it.
    if (trimmed.empty()) continue;
    // trimmed still points into text_, so its offset is a pointer difference: " hi " at 5 to 9 is
    // reported as 6 to 8.
    std::size_t b = static_cast<std::size_t>(trimmed.data() - text_.data());
    return Event{EventKind::Text, b, b + trimmed.size(), {}, {}, trimmed};
  }
  if (!open_.empty())
    return fail("unexpected end of input: element <" + std::string(open_.back()) + "> is not closed", text_.size());
  done_ = true;
  return Event{EventKind::Eof, text_.size(), text_.size(), {}, {}, {}};
}

std::expected<Event, Error> Reader::read_markup() {
  const std::size_t start = pos_;
  std::string_view rest = text_.substr(start);
  auto delimited = [&](EventKind kind, std::string_view open, std::string_view close,
                       const char* what) -> std::expected<Event, Error> {
    // Searching after the opening mark keeps the two from overlapping: "<!-->" opens a comment but
    // does not close it.
    std::size_t stop = rest.find(close, open.size());
    if (stop == std::string_view::npos) return fail(std::string("unexpected end of input inside ") + what, start);
    pos_ = start + stop + close.size();
    return Event{kind, start, pos_, {}, {}, rest.substr(open.size(), stop - open.size())};
  };
  if (rest.starts_with("<!--")) return delimited(EventKind::Comment, "<!--", "-->", "comment");
  if (rest.starts_with("<![CDATA[")) return delimited(EventKind::CData, "<![CDATA[", "]]>", "CDATA section");
  if (rest.starts_with("<?")) {
    auto ev = delimited(EventKind::PI, "<?", "?>", "processing instruction");
    if (ev) {
      std::string_view c = ev->content;
      // The target must be exactly "xml", so "xml-stylesheet" stays a processing instruction.
      if (c.starts_with("xml") && (c.size() == 3 || is_xml_ws(c[3]))) ev->kind = EventKind::Decl;
    }
    return ev;
  }
  if (rest.starts_with("<!DOCTYPE")) {
    // The internal subset may hold '>' inside brackets and quotes.
    int brackets = 0;
    char quote = 0;
    // Starts after the nine characters of "<!DOCTYPE". In "<!DOCTYPE a [<!ELEMENT b ANY>]>" the
    // first '>' is passed over because brackets is 1, and the last one ends the declaration.
    for (std::size_t i = 9; i < rest.size(); ++i) {
      char c = rest[i];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '[') {
        ++brackets;
      } else if (c == ']') {
        --brackets;
      } else if (c == '>' && brackets <= 0) {
        pos_ = start + i + 1;
        return Event{EventKind::DocType, start, pos_, {}, {}, rest.substr(9, i - 9)};
      }
    }
    return fail("unexpected end of input inside document type declaration", start);
  }
  // Must come after the comment, CDATA and DOCTYPE tests, which begin with the same two
  // characters.
  if (rest.starts_with("<!")) return fail("unknown markup declaration", start);
  if (rest.starts_with("</")) {
    std::size_t close = rest.find('>', 2);
    if (close == std::string_view::npos) return fail("unexpected end of input inside end tag", start);
    // White space is dropped only before the '>', so "</a >" closes a, while "</ a>" keeps its
    // space and does not match.
    std::string_view name = rest.substr(2, close - 2);
    while (!name.empty() && is_xml_ws(name.back())) name.remove_suffix(1);
    if (open_.empty()) return fail("unexpected end tag </" + std::string(name) + ">", start);
    if (open_.back() != name)
      return fail("mismatched end tag: expected </" + std::string(open_.back()) + ">, found </" + std::string(name) + ">",
                  start);
    open_.pop_back();
    pos_ = start + close + 1;
    return Event{EventKind::End, start, pos_, name, {}, {}};
  }
  std::size_t close = find_tag_end(text_, start + 1);
  if (close == std::string_view::npos) return fail("unexpected end of input inside start tag", start);
  std::string_view inner = text_.substr(start + 1, close - start - 1);
  // find_tag_end skipped quoted values, so a last '/' here stands right before the closing '>'. It
  // is removed so that it ends up in neither the name nor the attributes.
  bool empty = !inner.empty() && inner.back() == '/';
  if (empty) inner.remove_suffix(1);
  std::size_t name_end = 0;
  while (name_end < inner.size() && !is_xml_ws(inner[name_end])) ++name_end;
  std::string_view name = inner.substr(0, name_end);
  if (name.empty()) return fail("element without a name", start);
  pos_ = close + 1;
  Event ev{empty ? EventKind::Empty : EventKind::Start, start, pos_, name, inner.substr(name_end), {}};
  // Only a Start waits for an end tag; an Empty event gets no End event after it.
  if (!empty) open_.push_back(name);
  return ev;
}

// Tells whether a name is new and remembers it. Names fill the array few_ first and are compared
// one by one; once it is full, further names go to many_, whose insert reports a repeat.
bool AttributeIterator::first_sight(std::string_view name) {
  for (std::size_t i = 0; i < few_count_; ++i)
    if (few_[i] == name) return false;
  if (few_count_ < few_.size() && many_.empty()) {
    few_[few_count_++] = name;
    return true;
  }
  return many_.insert(name).second;
}

// Gives nothing at the end of the attributes, an error text for a malformed one, or the attribute.
// pos_ moves on in each error case, so a caller may continue after an error.
std::optional<std::expected<Attribute, std::string>> AttributeIterator::next() {
  auto skip_ws = [&] {
    while (pos_ < attrs_.size() && is_xml_ws(attrs_[pos_])) ++pos_;
  };
  while (true) {
    skip_ws();
    if (pos_ >= attrs_.size()) return std::nullopt;
    std::size_t name_start = pos_;
    while (pos_ < attrs_.size() && !is_xml_ws(attrs_[pos_]) && attrs_[pos_] != '=' && attrs_[pos_] != '"' &&
           attrs_[pos_] != '\'')
      ++pos_;
    std::string_view name = attrs_.substr(name_start, pos_ - name_start);
    if (name.empty()) {
      // A stray quote: nothing sensible follows.
      pos_ = attrs_.size();
      return std::unexpected(std::string("attribute without a name"));
    }
    skip_ws();
    if (pos_ >= attrs_.size() || attrs_[pos_] != '=')
      return std::unexpected("attribute " + std::string(name) + " has no value");
    ++pos_;
    skip_ws();
    // An unquoted value is skipped up to the next white space, so the following call starts at the
    // next attribute.
    if (pos_ >= attrs_.size() || (attrs_[pos_] != '"' && attrs_[pos_] != '\'')) {
      while (pos_ < attrs_.size() && !is_xml_ws(attrs_[pos_])) ++pos_;
      return std::unexpected("value of attribute " + std::string(name) + " is not quoted");
    }
    char quote = attrs_[pos_++];
    std::size_t value_start = pos_;
    std::size_t stop = attrs_.find(quote, pos_);
    if (stop == std::string_view::npos) {
      pos_ = attrs_.size();
      return std::unexpected("value of attribute " + std::string(name) + " is not closed");
    }
    pos_ = stop + 1;
    // Checked once pos_ is past the value, so the next call does not read the duplicate again.
    if (!first_sight(name)) return std::unexpected("duplicate attribute " + std::string(name));
    // For a="1"b="2" this error takes the place of a, and the next call returns b.
    if (pos_ < attrs_.size() && !is_xml_ws(attrs_[pos_]))
      return std::unexpected("no space after the value of attribute " + std::string(name));
    // The value is raw, with references undecoded, and its offset counts from the start of the
    // attribute slice, not of the document.
    return Attribute{name, attrs_.substr(value_start, stop - value_start), value_start};
  }
}

// Returns a message for the first fault, or nothing when the text has none. Each round jumps to
// the next '&' or '<' and, after a good reference, goes on behind its ';'.
std::optional<std::string> check_references(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t amp = i;
    while (amp < text.size() && text[amp] != '&' && text[amp] != '<') ++amp;
    if (amp == text.size()) return std::nullopt;
    if (text[amp] == '<') return std::string("'<' must be written as &lt;");
    std::size_t semi = text.find(';', amp + 1);
    // Without a ';' ref stays empty and fails both tests below, so semi + 1 is only used with a
    // real position.
    std::string_view ref = semi == std::string_view::npos ? std::string_view{} : text.substr(amp + 1, semi - amp - 1);
    bool ok = false;
    if (ref == "amp" || ref == "lt" || ref == "gt" || ref == "quot" || ref == "apos") {
      ok = true;
    } else if (ref.size() >= 2 && ref[0] == '#') {
      // Only a small x marks hexadecimal: "#x41" passes, but "#X41" is read as decimal and fails
      // at the X.
      bool hex = ref[1] == 'x';
      std::string_view digits = ref.substr(hex ? 2 : 1);
      ok = !digits.empty() && digits.size() <= 8;
      for (char c : digits) {
        bool digit = (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
        if (!digit) ok = false;
      }
    }
    if (!ok) {
      // Quotes at most 12 bytes from the '&' on, to keep the message short.
      std::string shown(text.substr(amp, std::min<std::size_t>(12, text.size() - amp)));
      return "'&' must start an entity or character reference (&amp;, &lt;, &#...;), got \"" + shown + "\"";
    }
    i = semi + 1;
  }
  return std::nullopt;
}

}  // namespace pennorak::util::xml
