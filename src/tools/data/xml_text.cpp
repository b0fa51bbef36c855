#include "tools/data/xml_text.h"

#include <charconv>

#include "util/unicode.h"
#include "util/xml.h"

namespace pennorak::tools::data {

bool append_decoded(std::string_view raw, std::string& out) {
  std::size_t i = 0;
  while (i < raw.size()) {
    std::size_t amp = raw.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(raw.substr(i));
      return true;
    }
    out.append(raw.substr(i, amp - i));
    std::size_t semi = raw.find(';', amp);
    if (semi == std::string_view::npos) return false;
    std::string_view ref = raw.substr(amp + 1, semi - amp - 1);
    if (ref == "lt") out += '<';
    else if (ref == "gt") out += '>';
    else if (ref == "amp") out += '&';
    else if (ref == "quot") out += '"';
    else if (ref == "apos") out += '\'';
    else if (ref.size() > 1 && ref[0] == '#') {
      bool hex = ref[1] == 'x';
      std::string_view digits = ref.substr(hex ? 2 : 1);
      std::uint32_t code = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code, hex ? 16 : 10);
      if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size() || code == 0 || code > 0x10FFFF ||
          (code >= 0xD800 && code <= 0xDFFF))
        return false;
      util::append_utf8(static_cast<char32_t>(code), out);
    } else {
      return false;
    }
    i = semi + 1;
  }
  return true;
}

bool find_attribute(std::string_view attrs, std::string_view name, std::string& out) {
  util::xml::AttributeIterator it(attrs);
  while (auto a = it.next()) {
    if (!*a) continue;
    if ((*a)->name == name) {
      out.clear();
      return append_decoded((*a)->value, out);
    }
  }
  return false;
}

void append_escaped(std::string_view text, std::string& out, bool attribute) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"':
        if (attribute) out += "&quot;";
        else out += c;
        break;
      case '\r': out += attribute ? "&#13;" : "&#13;"; break;
      case '\n':
        if (attribute) out += "&#10;";
        else out += c;
        break;
      case '\t':
        if (attribute) out += "&#9;";
        else out += c;
        break;
      default: out += c;
    }
  }
}

}  // namespace pennorak::tools::data
