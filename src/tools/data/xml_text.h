#pragma once
// Decoding of XML character data: the five predefined entities and
// character references, which the pull tokenizer leaves as written.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "util/charset.h"

namespace pennorak::tools::data {

// An element or attribute name without its namespace prefix.
inline std::string_view local_name(std::string_view qname) {
  auto colon = qname.find(':');
  return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

// Appends the decoded text to out; false (out partly appended) when a
// reference is undefined, malformed or stands for a character XML does not
// allow (as U+FFFF or a control).
bool append_decoded(std::string_view raw, std::string& out);

// Whether XML 1.0 allows the character, written or as a reference.
bool xml_char(char32_t c);
// The first character reference in raw text or an attribute value that
// stands for a character XML does not allow, as readers and the writer
// both refuse it; malformed references are left to the decoder.
std::optional<std::string> char_reference_fault(std::string_view raw);

// Character data of an element: line ends normalised as an XML reader
// does (CR LF and a lone CR become LF; a written &#13; stays CR), then
// decoded as append_decoded does.
bool append_text(std::string_view raw, std::string& out);

// Undoes the spreadsheet's _xHHHH_ escapes of characters XML cannot carry
// (_x005F_ escapes the underscore itself); UTF-16 pairs are joined.
std::string decode_x_escapes(std::string text);
// The other way: control characters as _xHHHH_, and the underscore of a
// text that reads as such an escape as _x005F_, so it reads back unchanged.
std::string encode_x_escapes(std::string_view text);


// Whether the encoding named by the XML declaration at the start of the
// bytes disagrees with their form, which other readers refuse: UTF-16
// named over 8-bit bytes, or an 8-bit encoding named over UTF-16.
std::optional<std::string> declared_encoding_error(std::string_view bytes);

// A text from a file shown in an error: NUL and other control bytes
// written as \0 and \u{..}.
std::string shown(std::string_view text);

// The value of the attribute with this qualified name in a start tag's
// attribute text, decoded; nothing when absent or undecodable.
bool find_attribute(std::string_view attrs, std::string_view name, std::string& out);


// Escapes &, <, > and, for attribute values, the double quote.
void append_escaped(std::string_view text, std::string& out, bool attribute = false);

}  // namespace pennorak::tools::data
