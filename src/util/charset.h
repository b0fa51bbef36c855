#pragma once
// Turning bytes from outside into UTF-8 text.
#include <optional>
#include <string>
#include <string_view>

namespace pennorak::util {

// Also declared in util/unicode.h; defined in charset.cpp.
bool is_valid_utf8(std::string_view bytes);

// The charset parameter of a Content-Type value, or none.
std::optional<std::string> charset_of_content_type(std::string_view content_type);

// Decodes bytes in the named charset to UTF-8; bytes that do not decode
// become U+FFFD. An unknown charset is read as UTF-8.
std::string decode_to_utf8(std::string_view bytes, std::string_view charset);

}  // namespace pennorak::util
