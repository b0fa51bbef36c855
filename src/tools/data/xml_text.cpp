/*
 * Turns raw XML text into plain UTF-8 and back, and looks through raw bytes for references or
 * encoding declarations that must be refused. Element text goes through append_text, which settles
 * line ends and hands over to append_decoded; find_attribute sends attribute values straight to
 * append_decoded, and append_escaped is the way back. The _xHHHH_ escapes are a separate layer
 * that leaves entities alone, and both of its directions ask x_escape_at what counts as an escape.
 * No state is kept between calls.
 */
#include "tools/data/xml_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "util/unicode.h"
#include "util/xml.h"

namespace pennorak::tools::data {

bool xml_char(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

std::optional<std::string> char_reference_fault(std::string_view raw) {
  for (std::size_t amp = raw.find("&#"); amp != std::string_view::npos; amp = raw.find("&#", amp + 2)) {
    const std::size_t semi = raw.find(';', amp);
    // With no semicolon after this point, no later reference can be complete either, so the scan
    // ends here.
    if (semi == std::string_view::npos) return std::nullopt;
    const bool hex = amp + 2 < semi && raw[amp + 2] == 'x';
    // For &#x41; at amp 0, semi is 5 and the digits are the 2 characters from 3, "41". &#; and
    // &#x; give empty digits and are skipped.
    const std::string_view digits = raw.substr(amp + (hex ? 3 : 2), semi - amp - (hex ? 3 : 2));
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [&](char c) {
          return hex ? std::isxdigit(static_cast<unsigned char>(c)) != 0 : (c >= '0' && c <= '9');
        }))
      continue;
    std::uint32_t code = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code, hex ? 16 : 10);
    // The digits are already checked, so a failed conversion means overflow: &#99999999999; is
    // reported like any other character out of range.
    if (ec == std::errc() && p == digits.data() + digits.size() && xml_char(code)) continue;
    std::string_view ref = raw.substr(amp, semi - amp + 1);
    return fmt::format("the reference {}{} stands for a character XML does not allow", shown(ref.substr(0, 24)),
                       ref.size() > 24 ? "…" : "");
  }
  return std::nullopt;
}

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
    // In a&lt;b amp is 1 and semi 4, so ref is the 2 characters "lt" and the scan resumes at 5.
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
      // from_chars stops at the first character it cannot use, so the end pointer must be compared
      // too: &#12z; converts to 12 but is refused.
      if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size() || !xml_char(code)) return false;
      util::append_utf8(static_cast<char32_t>(code), out);
    } else {
      return false;
    }
    i = semi + 1;
  }
  return true;
}

bool append_text(std::string_view raw, std::string& out) {
  if (raw.find('\r') == std::string_view::npos) return append_decoded(raw, out);
  std::string lines;
  lines.reserve(raw.size());
  // Line ends are settled before decoding; the other way round, a CR written as &#13; would be
  // turned into LF as well.
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\r') {
      lines += raw[i];
      continue;
    }
    lines += '\n';
    // Only an LF directly after the CR is swallowed, so CR LF CR gives two line ends, not one or
    // three.
    if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
  }
  return append_decoded(lines, out);
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of an _xHHHH_ escape at i, or -1.
int x_escape_at(std::string_view s, std::size_t i) {
  // The length test comes first because the others read up to i + 6; a text too short for a whole
  // escape is simply no match.
  if (i + 7 > s.size() || s[i] != '_' || s[i + 1] != 'x' || s[i + 6] != '_') return -1;
  int v = 0;
  for (std::size_t k = 2; k < 6; ++k) {
    int h = hex_value(s[i + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

}  // namespace

std::string decode_x_escapes(std::string text) {
  if (text.find("_x") == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    int unit = x_escape_at(text, i);
    if (unit < 0) {
      // Output is never scanned again: _x005F_x0041_ gives an underscore, then x0041_ as plain
      // text, which together read _x0041_.
      out += text[i++];
      continue;
    }
    char32_t code = static_cast<char32_t>(unit);
    std::size_t used = 7;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      int low = x_escape_at(text, i + 7);
      if (low < 0xDC00 || low > 0xDFFF) {
        out += text[i++];  // half a pair stays as written
        continue;
      }
      // For _xD83D__xDE00_ the high half gives 0x3D << 10 = 0xF400 and the low half 0x200, so the
      // sum is 0x1F600.
      code = 0x10000 + ((code - 0xD800) << 10) + static_cast<char32_t>(low - 0xDC00);
      used = 14;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      // A low half with no high half before it stays as written, so append_utf8 is never given a
      // surrogate.
      out += text[i++];
      continue;
    }
    util::append_utf8(code, out);
    i += used;
  }
  return out;
}

std::string encode_x_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') out += fmt::format("_x{:04X}_", c);
    else if (c == '_' && x_escape_at(text, i) >= 0) out += "_x005F_";
    else out += static_cast<char>(c);
  }
  return out;
}

std::optional<std::string> declared_encoding_error(std::string_view bytes) {
  const util::PartForm form = util::part_form(bytes);
  const bool wide = form.encoding != util::PartForm::Encoding::Utf8;
  // The declaration is ASCII: its first bytes, one of each UTF-16 pair.
  std::string head;
  const std::size_t step = wide ? 2 : 1, lead = wide ? (form.encoding == util::PartForm::Encoding::Utf16Le ? 0 : 1) : 0;
  // In UTF-16 only the low byte of each pair is taken, at offset 0 for little endian and 1 for big
  // endian, after the 2-byte mark if there is one. The 256 limit bounds the search when no ?>
  // turns up.
  for (std::size_t i = (form.bom ? 2 : 0) + lead; i < bytes.size() && head.size() < 256; i += step) {
    head += bytes[i];
    if (head.ends_with("?>")) break;
  }
  if (head.starts_with("\xEF\xBB\xBF")) head.erase(0, 3);
  // The space after the name tells a declaration from other instructions such as <?xml-stylesheet.
  if (!head.starts_with("<?xml") || head.size() < 6 || !std::isspace(static_cast<unsigned char>(head[5])))
    return std::nullopt;
  auto end = head.find("?>");
  std::string_view decl = std::string_view(head).substr(0, end);
  auto at = decl.find("encoding");
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t i = at + 8;
  while (i < decl.size() && std::isspace(static_cast<unsigned char>(decl[i]))) ++i;
  if (i >= decl.size() || decl[i] != '=') return std::nullopt;
  ++i;
  while (i < decl.size() && std::isspace(static_cast<unsigned char>(decl[i]))) ++i;
  if (i >= decl.size() || (decl[i] != '"' && decl[i] != '\'')) return std::nullopt;
  auto close = decl.find(decl[i], i + 1);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string name = util::ascii_lower(decl.substr(i + 1, close - i - 1));
  // Prefixes are compared so that utf-16le and utf-16be count as well. Only the width is judged:
  // any 8-bit name over 8-bit bytes passes.
  const bool named_wide = name.starts_with("utf-16") || name.starts_with("ucs-2") || name.starts_with("iso-10646-ucs-2");
  if (named_wide && !wide) return fmt::format("the part declares {} but its bytes are 8-bit", decl.substr(i + 1, close - i - 1));
  if (!named_wide && wide) return fmt::format("the part declares {} but its bytes are UTF-16", decl.substr(i + 1, close - i - 1));
  return std::nullopt;
}

std::string shown(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == 0) out += "\\0";
    else if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') out += fmt::format("\\u{{{:x}}}", c);
    else out += static_cast<char>(c);
  }
  return out;
}

bool find_attribute(std::string_view attrs, std::string_view name, std::string& out) {
  util::xml::AttributeIterator it(attrs);
  while (auto a = it.next()) {
    if (!*a) continue;
    if ((*a)->name == name) {
      // Cleared only on a match, so out keeps its old content when the attribute is absent. The
      // first match decides, even if its value fails to decode.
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
      // A bare CR would be read back as LF, so it is written as a reference in element text too.
      case '\r': out += attribute ? "&#13;" : "&#13;"; break;
      case '\n':
        // Readers turn a bare line end or tab in an attribute value into a space; the references
        // keep them.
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
