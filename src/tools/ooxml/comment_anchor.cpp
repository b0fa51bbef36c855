/*
 * Finds where a Word comment goes and splices its markers into the document text, working on byte
 * offsets so that the rest of the text is copied through untouched. One walk, scan_document,
 * yields the body paragraphs, whether the id is already anchored, and the header and footer
 * references. The paragraph ranges then feed anchor_comment_in_paragraph, which checks the
 * optional hint and builds a new string, while the other two results feed
 * package_has_comment_anchors. The ranges and any anchor result belong to the exact text and id
 * that were scanned, so a scan must be made again once the document changes.
 */
#include "tools/ooxml/comment_anchor.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <system_error>

#include "tools/ooxml/main_part.h"
#include "tools/ooxml/validate/comment_scan.h"
#include "tools/ooxml/validate/package_walk.h"
#include "tools/ooxml/validate/xml_scan.h"
#include "util/unicode.h"
#include "util/xml.h"

namespace pennorak::tools::ooxml {
namespace fs = std::filesystem;
namespace {

using util::xml::EventKind;

// The text with its entity and character references resolved; nothing
// when one of them cannot be.
std::optional<std::string> resolve_references(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  std::size_t i = 0;
  while (i < raw.size()) {
    std::size_t amp = raw.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(raw.substr(i));
      break;
    }
    out.append(raw.substr(i, amp - i));
    // The reference runs to the next semicolon, so a bare ampersand either finds none or yields a
    // name that matches nothing below; both make the whole text unresolvable.
    std::size_t semi = raw.find(';', amp + 1);
    if (semi == std::string_view::npos) return std::nullopt;
    std::string_view ref = raw.substr(amp + 1, semi - amp - 1);
    if (ref == "amp") out += '&';
    else if (ref == "lt") out += '<';
    else if (ref == "gt") out += '>';
    else if (ref == "quot") out += '"';
    else if (ref == "apos") out += '\'';
    else if (ref.size() >= 2 && ref[0] == '#') {
      bool hex = ref[1] == 'x';
      std::string_view digits = ref.substr(hex ? 2 : 1);
      // Eight digits leave room for leading zeros, while an empty number is refused rather than
      // read as zero.
      if (digits.empty() || digits.size() > 8) return std::nullopt;
      std::uint32_t cp = 0;
      for (char c : digits) {
        int d = (c >= '0' && c <= '9')                ? c - '0'
                : hex && (c >= 'a' && c <= 'f')       ? c - 'a' + 10
                : hex && (c >= 'A' && c <= 'F')       ? c - 'A' + 10
                                                      : -1;
        if (d < 0) return std::nullopt;
        // Digits accumulate from the left: hex 41 gives 4, then 4 * 16 + 1 = 65, the letter A. The
        // limit is checked after each digit, so the product stays far below the 32-bit range.
        cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
        if (cp > 0x10FFFF) return std::nullopt;
      }
      // The append macro below does no checking of its own, so zero and the surrogate range must
      // be turned away here. With the upper limit above, this also guarantees that four bytes are
      // enough for the buffer.
      if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
      char buf[4];
      std::int32_t n = 0;
      U8_APPEND_UNSAFE(buf, n, cp);
      out.append(buf, static_cast<std::size_t>(n));
    } else {
      return std::nullopt;
    }
    i = semi + 1;
  }
  return out;
}

// Every text node of the paragraph, references resolved, in order.
std::string paragraph_text(std::string_view paragraph) {
  // Trimming is off because spaces at the edges of a text node count: a hint may span two runs,
  // with the space between the words at the end of the first.
  util::xml::Reader reader(paragraph, {.trim_text = false});
  std::string text;
  while (true) {
    auto ev = reader.next();
    // A read error ends the walk like the end of input, and the text gathered so far is returned.
    if (!ev || ev->kind == EventKind::Eof) break;
    if (ev->kind != EventKind::Text) continue;
    // A node with an unresolvable reference is left out whole; the nodes around it still count.
    if (auto resolved = resolve_references(ev->content)) text += *resolved;
  }
  return text;
}

// The text the paragraph shows: its text elements and the tabs of its
// runs, without field instructions (instrText, and what stands between a
// field's begin and separate marks) and without the white space between
// elements.
std::string visible_text(std::string_view paragraph) {
  util::xml::Reader reader(paragraph, {.trim_text = false});
  std::vector<std::string_view> stack;
  std::vector<bool> fields;  // open fields; true while in their instructions
  // Counts the entries of `fields` that are true, so text shows only at zero. With a field nested
  // in another's instructions the count goes 1, 2, then 1 at the inner separate mark: the inner
  // result stays hidden because it is still part of the outer instruction.
  std::size_t in_instructions = 0;
  std::string text;
  while (true) {
    auto ev = reader.next();
    if (!ev || ev->kind == EventKind::Eof) break;
    switch (ev->kind) {
      case EventKind::Start:
      case EventKind::Empty: {
        std::string_view local = local_name(ev->name);
        if (local == "fldChar") {
          auto type = get_attribute(StartTag{ev->name, ev->attrs}, "fldCharType").value_or("");
          if (type == "begin") {
            fields.push_back(true);
            ++in_instructions;
          } else if (type == "separate" && !fields.empty() && fields.back()) {
            fields.back() = false;
            --in_instructions;
          } else if (type == "end" && !fields.empty()) {
            // A field may end without a separate mark; its instructions are then still open and
            // must be uncounted here, or all later text would stay hidden.
            if (fields.back()) --in_instructions;
            fields.pop_back();
          }
        } else if (local == "tab" && !stack.empty() && stack.back() == "r" && !in_instructions) {
          text += '\t';
        }
        // An empty element brings no End event, so pushing it would leave the stack one level too
        // deep from there on.
        if (ev->kind == EventKind::Start) stack.push_back(local);
        break;
      }
      case EventKind::End:
        if (!stack.empty()) stack.pop_back();
        break;
      case EventKind::Text:
        if (!stack.empty() && stack.back() == "t" && !in_instructions)
          if (auto resolved = resolve_references(ev->content)) text += *resolved;
        break;
      default:
        break;
    }
  }
  return text;
}

// The prefixes, colon included, for the elements and attributes spliced into a paragraph, and
// whether the paragraph's tag must also declare the w prefix.
struct Prefixes {
  std::string element;    // E
  std::string attribute;  // A
  bool declare_w = false;
};

// Takes the prefix from the paragraph's own tag, which is known to be bound at that place. A name
// of w:p has its colon at 1 and gives "w:" for both. The text must begin at the tag's opening
// bracket, which is skipped.
Prefixes prefixes_of(std::string_view paragraph) {
  std::size_t stop = 1;
  while (stop < paragraph.size() && paragraph[stop] != ' ' && paragraph[stop] != '\t' && paragraph[stop] != '\r' &&
         paragraph[stop] != '\n' && paragraph[stop] != '/' && paragraph[stop] != '>')
    ++stop;
  std::string_view name = paragraph.substr(1, stop - 1);
  std::size_t colon = name.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    std::string p = std::string(name.substr(0, colon)) + ":";
    return {p, p, false};
  }
  // An unprefixed paragraph relies on a default namespace, which covers elements but not
  // attributes. The attributes therefore need a prefix of their own, and it has to be declared.
  return {"", "w:", true};
}

}  // namespace

DocumentScan scan_document(std::string_view document, std::uint32_t id) {
  const std::string id_text = std::to_string(id);
  util::xml::Reader reader(document);
  std::vector<std::string_view> stack;
  std::vector<ByteRange> paragraphs;
  DocumentScan out;
  bool tracking = false;
  std::size_t start = 0, depth = 0;
  auto look_at = [&](std::string_view local, const util::xml::Event& ev) {
    if (local == "commentRangeStart" || local == "commentRangeEnd" || local == "commentReference") {
      if (!out.anchored) {
        auto v = get_attribute(StartTag{ev.name, ev.attrs}, "id");
        // Compared as text, so only the plain decimal spelling matches: "7" is id 7, "07" is not.
        out.anchored = v && *v == id_text;
      }
    } else if (local == "headerReference" || local == "footerReference") {
      if (auto v = get_attribute(StartTag{ev.name, ev.attrs}, "id")) out.section_references.insert(std::move(*v));
    }
  };
  while (true) {
    auto ev = reader.next();
    if (!ev) {
      // Only the paragraphs become an error; the anchor flag and references found before the break
      // stay in the result.
      out.paragraphs = std::unexpected("parse document.xml: " + ev.error().message);
      return out;
    }
    switch (ev->kind) {
      case EventKind::Start: {
        std::string_view local = local_name(ev->name);
        look_at(local, *ev);
        if (!tracking && !stack.empty() && stack.back() == "body" && local == "p") {
          tracking = true;
          start = ev->begin;
          // The stack's size once this paragraph is pushed. With document and body open it is 2,
          // so depth is 3; a paragraph inside a text box closes at a greater size and cannot end
          // the range early.
          depth = stack.size() + 1;
        }
        stack.push_back(local);
        break;
      }
      case EventKind::End: {
        std::string_view local = local_name(ev->name);
        // Tested before the pop below, while the closing paragraph is still on the stack; popping
        // first would make the sizes differ by one.
        if (tracking && stack.size() == depth && local == "p") {
          paragraphs.push_back({start, ev->end});
          tracking = false;
        }
        if (!stack.empty() && stack.back() == local) stack.pop_back();
        break;
      }
      case EventKind::Empty: {
        std::string_view local = local_name(ev->name);
        look_at(local, *ev);
        if (!stack.empty() && stack.back() == "body" && local == "p") paragraphs.push_back({ev->begin, ev->end});
        break;
      }
      case EventKind::Eof:
        out.paragraphs = std::move(paragraphs);
        return out;
      default:
        break;
    }
  }
}

TextResult<std::vector<ByteRange>> top_level_paragraphs(std::string_view document) {
  // Any id serves here, because the anchor flag is dropped.
  return scan_document(document, 0).paragraphs;
}

// Counts every open element, not just pPr, so a pPr nested in a recorded property change does not
// end the search. Text before the first element is passed over; any other first element means
// there are no leading properties. The offset is relative to `content`.
std::optional<std::size_t> leading_ppr_end(std::string_view content) {
  util::xml::Reader reader(content);
  bool inside = false;
  std::size_t depth = 0;
  while (true) {
    auto ev = reader.next();
    if (!ev || ev->kind == EventKind::Eof) return std::nullopt;
    switch (ev->kind) {
      case EventKind::Start:
        if (!inside) {
          if (local_name(ev->name) != "pPr") return std::nullopt;
          inside = true;
        }
        ++depth;
        break;
      case EventKind::End:
        if (!inside) return std::nullopt;
        if (--depth == 0) return ev->end;
        break;
      case EventKind::Empty:
        if (!inside) return local_name(ev->name) == "pPr" ? std::optional(ev->end) : std::nullopt;
        break;
      default:
        break;
    }
  }
}

std::string add_w_namespace_declaration(std::string_view tag) {
  if (tag.find("xmlns:w=\"") != std::string_view::npos) return std::string(tag);
  if (tag.ends_with("/>"))
    return std::string(tag.substr(0, tag.size() - 2)) + " xmlns:w=\"" + std::string(kWordNs) + "\"/>";
  if (tag.ends_with(">"))
    return std::string(tag.substr(0, tag.size() - 1)) + " xmlns:w=\"" + std::string(kWordNs) + "\">";
  return std::string(tag);
}

TextResult<std::string> anchor_comment_in_paragraph(std::string_view document, std::uint32_t id,
                                                    std::uint64_t paragraph_index,
                                                    const std::optional<std::string>& hint) {
  return anchor_comment_in_paragraph(document, top_level_paragraphs(document), id, paragraph_index, hint);
}

TextResult<std::string> anchor_comment_in_paragraph(std::string_view document,
                                                    const TextResult<std::vector<ByteRange>>& paragraphs,
                                                    std::uint32_t id, std::uint64_t paragraph_index,
                                                    const std::optional<std::string>& hint) {
  if (!paragraphs) return std::unexpected(paragraphs.error());
  const std::vector<ByteRange>& ranges = *paragraphs;
  if (paragraph_index >= ranges.size())
    return std::unexpected("paragraph_index " + std::to_string(paragraph_index) + " out of range (document has " +
                           std::to_string(ranges.size()) + " top-level paragraphs)");
  // Offsets into the document as passed in. Splicing shifts everything behind the paragraph, so
  // the ranges must not be used on the returned text.
  const auto [s, t] = ranges[paragraph_index];
  std::string_view paragraph = document.substr(s, t - s);
  // The hint is looked for in the text the paragraph shows, and, as
  // before, in all of its text nodes.
  if (hint) {
    std::string shown = visible_text(paragraph);
    if (shown.find(*hint) == std::string::npos && paragraph_text(paragraph).find(*hint) == std::string::npos)
      return std::unexpected("text_hint " + util::quoted_text(*hint) + " not found in paragraph " +
                             std::to_string(paragraph_index) + " (text: " + util::quoted_text(shown) + ")");
  }
  Prefixes px = prefixes_of(paragraph);
  const std::string ids = std::to_string(id);
  const std::string& e = px.element;
  const std::string& a = px.attribute;
  std::string range_start = "<" + e + "commentRangeStart " + a + "id=\"" + ids + "\"/>";
  std::string range_end = "<" + e + "commentRangeEnd " + a + "id=\"" + ids + "\"/><" + e + "r><" + e + "rPr><" + e +
                          "rStyle " + a + "val=\"CommentReference\"/></" + e + "rPr><" + e + "commentReference " + a +
                          "id=\"" + ids + "\"/></" + e + "r>";
  std::string closing = "</" + e + "p>";

  std::string out;
  out.reserve(document.size() + range_start.size() + range_end.size() + 128);
  // The range ends with the paragraph's last tag, so this ending can only mean a self-closed
  // paragraph; one with content ends in a close tag.
  if (!paragraph.ends_with("/>")) {
    std::size_t open_end = std::string_view::npos;
    // A closing bracket is legal inside an attribute value, so those within double quotes do not
    // end the tag.
    bool quoted = false;
    for (std::size_t i = s; i < t; ++i) {
      char c = document[i];
      if (c == '"') quoted = !quoted;
      else if (c == '>' && !quoted && !(i > s && document[i - 1] == '/')) {
        open_end = i + 1;
        break;
      }
    }
    if (open_end == std::string_view::npos) return std::unexpected(std::string("malformed <w:p> open tag"));
    // Searched from the back, since paragraphs nested in a text box have close tags of the same
    // name and the outer one comes last.
    std::size_t c = document.substr(open_end, t - open_end).rfind(closing);
    if (c == std::string_view::npos) return std::unexpected(std::string("malformed <w:p>: missing close tag"));
    c += open_end;
    std::string_view content = document.substr(open_end, c - open_end);
    // The properties must remain the paragraph's first child, so the range start goes behind them,
    // or directly behind the open tag at 0 when there are none.
    std::size_t p = leading_ppr_end(content).value_or(0);
    std::string_view start_tag = document.substr(s, open_end - s);
    out.append(document.substr(0, s));
    out += px.declare_w ? add_w_namespace_declaration(start_tag) : std::string(start_tag);
    out.append(content.substr(0, p));
    out += range_start;
    out.append(content.substr(p));
    out += range_end;
    out.append(document.substr(c));
  } else {
    // A self-closed paragraph has to be opened to hold the markers: its last two characters give
    // way to a plain bracket, and the close tag is added after the markers.
    std::string start_tag = std::string(paragraph.substr(0, paragraph.size() - 2)) + ">";
    out.append(document.substr(0, s));
    out += px.declare_w ? add_w_namespace_declaration(start_tag) : start_tag;
    out += range_start;
    out += range_end;
    out += closing;
    out.append(document.substr(t));
  }
  return out;
}

bool part_has_comment_anchors(std::string_view part, std::uint32_t id) {
  return scan_comment_anchors(part, std::to_string(id));
}

TextResult<bool> package_has_comment_anchors(const fs::path& folder, std::string_view document, std::uint32_t id) {
  return package_has_comment_anchors(folder, scan_document(document, id), id);
}

TextResult<bool> package_has_comment_anchors(const fs::path& folder, const DocumentScan& document, std::uint32_t id) {
  // A hit in the document part answers without touching the disk.
  if (document.anchored) return true;
  PNK_TRY(const std::string main, locate_main_part(folder, "word/document.xml"));
  // Without readable relationships there are no further parts to look through, so the answer rests
  // on the document alone.
  auto rels = read_utf8_file(folder / relationships_part(main));
  if (!rels) return false;
  for (const std::string& name : collect_anchor_parts(*rels, document.section_references, /*fold_case=*/false)) {
    fs::path path = folder / std::string(part_folder(main)) / name;
    std::error_code ec;
    // A relationship may name a part that is not in the folder; it is skipped, whereas a part that
    // exists but cannot be read fails the call, as its anchors would be unknown.
    if (!fs::is_regular_file(path, ec)) continue;
    PNK_TRY(std::string text, read_utf8_file(path));
    if (part_has_comment_anchors(text, id)) return true;
  }
  return false;
}

}  // namespace pennorak::tools::ooxml
