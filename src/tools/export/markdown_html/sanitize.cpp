/*
 * Rewrites author HTML in a single left-to-right pass, so that only checked markup reaches the
 * output. sanitize_author_html copies text, drops comments and script elements, and hands other
 * tags to read_tag, which fills a Tag; write_tag then prints it anew with the attributes that
 * keep_attribute accepts. For link-like attributes that check rests on script_url, which decodes a
 * copy of the value and leaves the raw text to be written. inert_style_text is separate and serves
 * CSS placed inside a style element. Parsing and writing have to agree: what read_tag takes for a
 * name or value must be what a browser reads back.
 */
#include "tools/export/markdown_html/sanitize.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <vector>

#include "util/unicode.h"

namespace pennorak::tools::markdown {
namespace {

// The whitespace set of HTML, without the vertical tab. These helpers are ASCII-only by design of
// their ranges, so the process locale cannot change how a tag is split.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = lower(c);
  return out;
}

// Names written back as they came; anything else a browser would read as a
// name of its own making is not written at all.
bool plain_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return is_alpha(c) || is_digit(c) || c == '-' || c == '_' || c == ':' || c == '.';
  });
}

// has_value separates a bare attribute such as "disabled" from one with an empty value such as
// alt="", and write_tag prints each in its own form.
struct Attribute {
  std::string name;
  std::string value;  // raw, character references undecoded
  bool has_value = false;
};

struct Tag {
  std::string name;
  std::vector<Attribute> attributes;
  bool end = false;
  bool self_closing = false;
};

// Reads a tag's name and attributes as the HTML tokenizer does, from just
// after '<' or '</'. Returns the position after '>', or npos when the input
// ends inside the tag (a browser drops such a tag).
std::size_t read_tag(std::string_view s, std::size_t i, Tag& tag) {
  std::size_t n = s.size();
  std::size_t start = i;
  while (i < n && !is_space(s[i]) && s[i] != '/' && s[i] != '>') ++i;
  tag.name = std::string(s.substr(start, i - start));
  for (;;) {
    // The flag follows the last character skipped, so it stays set only when '/' stands directly
    // before '>': "<br/>" sets it, "<br / >" does not.
    while (i < n && (is_space(s[i]) || s[i] == '/')) {
      tag.self_closing = s[i] == '/';
      ++i;
    }
    if (i >= n) return std::string_view::npos;
    if (s[i] == '>') return i + 1;
    tag.self_closing = false;
    Attribute a;
    // Stepping over one character unconditionally also guarantees progress on each round of the
    // outer loop.
    std::size_t name_start = i++;  // a leading '=' belongs to the name
    while (i < n && !is_space(s[i]) && s[i] != '/' && s[i] != '>' && s[i] != '=') ++i;
    a.name = std::string(s.substr(name_start, i - name_start));
    // Looks past spaces without moving i, because `href = "x"` is one attribute while `disabled
    // href` is two. Only a '=' commits the move.
    std::size_t after = i;
    while (after < n && is_space(s[after])) ++after;
    if (after < n && s[after] == '=') {
      i = after + 1;
      while (i < n && is_space(s[i])) ++i;
      if (i >= n) return std::string_view::npos;
      a.has_value = true;
      if (s[i] == '"' || s[i] == '\'') {
        char quote = s[i++];
        // A '>' between quotes is part of the value. If the closing quote never comes, the tag
        // never ends, and the caller drops the rest of the input.
        std::size_t close = s.find(quote, i);
        if (close == std::string_view::npos) return std::string_view::npos;
        a.value = std::string(s.substr(i, close - i));
        i = close + 1;
      } else if (s[i] != '>') {
        // An unquoted value runs to a space or '>', so a slash belongs to it: in "<a href=x/>" the
        // value is "x/" and the tag is not self-closing.
        std::size_t v = i;
        while (i < n && !is_space(s[i]) && s[i] != '>') ++i;
        a.value = std::string(s.substr(v, i - v));
      }
    }
    tag.attributes.push_back(std::move(a));
  }
}

// The character references that can spell a URL's scheme and its colon;
// a scheme still holding '&' after this is refused.
std::string decode_references(std::string_view v) {
  static constexpr std::array<std::pair<std::string_view, char>, 8> kNamed{{{"colon", ':'},
                                                                            {"Tab", '\t'},
                                                                            {"NewLine", '\n'},
                                                                            {"amp", '&'},
                                                                            {"lt", '<'},
                                                                            {"gt", '>'},
                                                                            {"quot", '"'},
                                                                            {"apos", '\''}}};
  std::string out;
  for (std::size_t i = 0; i < v.size();) {
    if (v[i] != '&') {
      out += v[i++];
      continue;
    }
    std::size_t j = i + 1;
    if (j < v.size() && v[j] == '#') {
      ++j;
      bool hex = j < v.size() && (v[j] == 'x' || v[j] == 'X');
      if (hex) ++j;
      std::uint32_t cp = 0;
      std::size_t digits = j;
      while (j < v.size() && (is_digit(v[j]) || (hex && std::isxdigit(static_cast<unsigned char>(v[j]))))) {
        // Clamping at each digit keeps long numbers from wrapping around to a harmless-looking
        // character: the largest step, 0x110000 * 16 + 15, still fits in 32 bits. For example
        // "&#x3a;" runs 3, then 3 * 16 + 10 = 58, which is ':'.
        cp = std::min<std::uint32_t>(0x110000, cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(
                                                   is_digit(v[j]) ? v[j] - '0' : lower(v[j]) - 'a' + 10));
        ++j;
      }
      if (j > digits) {
        // The semicolon is optional for numeric references, as in browsers, so "&#58" also decodes
        // to ':'.
        if (j < v.size() && v[j] == ';') ++j;
        // Zero, surrogates and values beyond Unicode become the replacement character, so
        // append_utf8 gets only valid code points.
        if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
        util::append_utf8(static_cast<char32_t>(cp), out);
        i = j;
        continue;
      }
    } else {
      bool done = false;
      for (const auto& [name, c] : kNamed) {
        // The order of the two tests matters: the second substr could start past the end and throw
        // if the name had not matched first.
        if (v.substr(j, name.size()) == name && v.substr(j + name.size(), 1) == ";") {
          out += c;
          i = j + name.size() + 1;
          done = true;
          break;
        }
      }
      if (done) continue;
    }
    // An '&' that starts no known reference is kept as a plain character, and scanning resumes
    // right after it.
    out += v[i++];
  }
  return out;
}

// A URL that would run script where it is used: javascript: and vbscript:
// anywhere, data: unless it holds an image (an SVG one only on <img>,
// where it cannot run its scripts).
bool script_url(std::string_view element, std::string_view raw) {
  std::string url;
  // Browsers remove tabs and line breaks anywhere in a URL and ignore leading control characters
  // and spaces. Doing the same, then lowercasing, makes "Java&#10;Script:x" compare as
  // "javascript:x".
  for (char c : decode_references(raw))
    if (c != '\t' && c != '\n' && c != '\r') url += c;
  std::size_t start = 0;
  while (start < url.size() && static_cast<unsigned char>(url[start]) <= 0x20) ++start;
  url = lowered(std::string_view(url).substr(start));
  // A colon counts as the end of a scheme only if no '/', '?' or '#' comes earlier: "img/a:b.png"
  // is a relative path and passes.
  std::size_t colon = url.find_first_of(":/?#");
  if (colon == std::string::npos || url[colon] != ':') return false;
  std::string_view scheme = std::string_view(url).substr(0, colon);
  if (scheme.find('&') != std::string_view::npos) return true;
  if (scheme == "javascript" || scheme == "vbscript" || scheme == "livescript") return true;
  if (scheme != "data") return false;
  std::string_view type = std::string_view(url).substr(colon + 1);
  while (!type.empty() && type.front() == ' ') type.remove_prefix(1);
  if (!type.starts_with("image/")) return true;
  // element must arrive in lower case, as write_tag passes it; "IMG" would not match here.
  return type.starts_with("image/svg") && element != "img";
}

bool url_attribute(std::string_view name) {
  static constexpr std::array<std::string_view, 15> kNames{
      "href", "src",     "action",   "formaction", "xlink:href", "data",  "poster", "background",
      "cite", "longdesc", "codebase", "classid",    "lowsrc",     "dynsrc", "ping"};
  return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

// SVG animation values are lists: any item may be set as a link.
bool animation_value(std::string_view name) { return name == "to" || name == "from" || name == "by" || name == "values"; }

bool keep_attribute(std::string_view element, const Attribute& a) {
  if (!plain_name(a.name)) return false;
  std::string name = lowered(a.name);
  // These go whatever their value, so the test comes before the one that lets bare attributes
  // through. The prefix test covers any name beginning with "on", not a list of known events.
  if (name.starts_with("on") || name == "srcdoc" || name == "http-equiv") return false;
  if (!a.has_value) return true;
  if (url_attribute(name)) return !script_url(element, a.value);
  if (animation_value(name)) {
    std::string_view rest = a.value;
    for (;;) {
      std::size_t semi = rest.find(';');
      if (script_url(element, rest.substr(0, semi))) return false;
      if (semi == std::string_view::npos) return true;
      rest.remove_prefix(semi + 1);
    }
  }
  return true;
}

// '&' is left alone because the value is still raw: escaping it would turn "&amp;" into
// "&amp;amp;". The double quote must be escaped since a value that came in single quotes may
// contain it: title='say "hi"' is written as title="say &quot;hi&quot;".
void write_escaped_value(std::string_view v, std::string& out) {
  for (char c : v) {
    if (c == '"') out += "&quot;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
}

void write_tag(const Tag& tag, std::string& out) {
  // The lowercase copy serves the checks; the tag is written in its original case. End tags lose
  // any attributes.
  std::string element = lowered(tag.name);
  out += tag.end ? "</" : "<";
  out += tag.name;
  if (!tag.end) {
    for (const auto& a : tag.attributes) {
      if (!keep_attribute(element, a)) continue;
      out += ' ';
      out += a.name;
      if (a.has_value) {
        out += "=\"";
        write_escaped_value(a.value, out);
        out += '"';
      }
    }
    if (tag.self_closing) out += " /";
  }
  out += '>';
}

// Where a script element's content ends: after its end tag, or at the end.
std::size_t after_script(std::string_view s, std::size_t i) {
  for (;;) {
    std::size_t at = s.find("</", i);
    if (at == std::string_view::npos) return s.size();
    // Script content is not parsed as tags, so only "</script" followed by a space, '/', '>' or
    // the end of input closes it. "</scripts>" does not, and the search goes on from there.
    if (lowered(s.substr(at + 2, 6)) == "script") {
      std::size_t k = at + 8;
      if (k >= s.size() || is_space(s[k]) || s[k] == '/' || s[k] == '>') {
        Tag end;
        std::size_t past = read_tag(s, at + 2, end);
        return past == std::string_view::npos ? s.size() : past;
      }
    }
    i = at + 2;
  }
}

}  // namespace

std::string sanitize_author_html(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c != '<') {
      out += c;
      ++i;
      continue;
    }
    char next = i + 1 < s.size() ? s[i + 1] : '\0';
    if (next == '!' || next == '?') {
      // Comments, declarations and processing instructions: dropped, to at
      // least as far as a browser reads them.
      std::size_t end = s.substr(i + 2, 2) == "--" ? s.find("-->", i + 2) : s.find('>', i + 2);
      i = end == std::string_view::npos ? s.size() : end + (s[end] == '>' ? 1 : 3);
      continue;
    }
    bool end_tag = next == '/';
    std::size_t name_at = i + (end_tag ? 2 : 1);
    if (name_at >= s.size() || !is_alpha(s[name_at])) {
      if (end_tag) {
        // "</>" and "</ ...>" are not tags: dropped as a browser does.
        std::size_t end = s.find('>', name_at);
        i = end == std::string_view::npos ? s.size() : end + 1;
      } else {
        // A '<' with no letter after it is text: "a < b" comes out as "a &lt; b".
        out += "&lt;";
        ++i;
      }
      continue;
    }
    Tag tag;
    tag.end = end_tag;
    std::size_t past = read_tag(s, name_at, tag);
    // Nothing of the unfinished tag is written: "ok <b" yields "ok ".
    if (past == std::string_view::npos) break;
    std::string element = lowered(tag.name);
    if (element == "script") {
      // A start tag takes its content with it; a stray end tag is dropped alone.
      i = end_tag ? past : after_script(s, past);
      continue;
    }
    i = past;
    // Only the tag itself is dropped here. Since i has already moved past it, the content that
    // follows is processed as usual.
    if (element == "base" || !plain_name(tag.name)) continue;
    write_tag(tag, out);
  }
  return out;
}

std::string inert_style_text(std::string_view css) {
  std::string out;
  out.reserve(css.size());
  for (std::size_t i = 0; i < css.size(); ++i) {
    // "\/" is the same '/' to CSS, and ends no element.
    if (css[i] == '<' && i + 1 < css.size() && css[i + 1] == '/' && lowered(css.substr(i + 2, 5)) == "style") {
      out += "<\\/";
      ++i;
      continue;
    }
    out += css[i];
  }
  return out;
}

}  // namespace pennorak::tools::markdown
