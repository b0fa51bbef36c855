#pragma once
// Decoding of XML character data: the five predefined entities and
// character references, which the pull tokenizer leaves as written.
#include <string>
#include <string_view>

namespace pennorak::tools::data {

// Appends the decoded text to out; false (out partly appended) when a
// reference is undefined or malformed.
bool append_decoded(std::string_view raw, std::string& out);

// The value of the attribute with this qualified name in a start tag's
// attribute text, decoded; nothing when absent or undecodable.
bool find_attribute(std::string_view attrs, std::string_view name, std::string& out);

// Escapes &, <, > and, for attribute values, the double quote.
void append_escaped(std::string_view text, std::string& out, bool attribute = false);

}  // namespace pennorak::tools::data
