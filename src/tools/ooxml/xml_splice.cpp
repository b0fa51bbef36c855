/*
 * Edits package XML as text: a pull reader only supplies offsets, and the result is assembled from
 * slices of the input around the new element. Registering a part looks it up in a fixed table,
 * searches each document for an existing entry, then builds one with the root's own prefix and
 * splices it in. Inserted elements are neither parsed nor escaped, so they must arrive well
 * formed. No state is kept between calls, and failures come back as error text.
 */
#include "tools/ooxml/xml_splice.h"

#include <array>

#include "tools/ooxml/validate/comment_scan.h"
#include "util/unicode.h"
#include "util/xml.h"

namespace pennorak::tools::ooxml {
namespace {

using util::xml::EventKind;

struct CommentPart {
  std::string_view name;
  std::string_view content_type;
  std::string_view rel_type;
};

constexpr std::array<CommentPart, 3> kCommentParts{{
    {"comments.xml", "application/vnd.openxmlformats-officedocument.wordprocessingml.comments+xml",
     "http://schemas.openxmlformats.org/officeDocument/2006/relationships/comments"},
    {"commentsExtended.xml", "application/vnd.openxmlformats-officedocument.wordprocessingml.commentsExtended+xml",
     "http://schemas.microsoft.com/office/2011/relationships/commentsExtended"},
    {"people.xml", "application/vnd.openxmlformats-officedocument.wordprocessingml.people+xml",
     "http://schemas.microsoft.com/office/2011/relationships/people"},
}};

std::string root_error(const util::xml::Error& e) { return "parse xml root: " + e.message; }

}  // namespace

// Works byte by byte, which suits UTF-8 because bytes of multi-byte characters never equal these
// ASCII marks. Text already escaped is escaped again: "&lt;" becomes "&amp;lt;".
std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&apos;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

TextResult<std::string> insert_first_child(std::string_view xml, std::string_view element) {
  util::xml::Reader reader(xml);
  while (true) {
    auto ev = reader.next();
    if (!ev) return std::unexpected(root_error(ev.error()));
    if (ev->kind == EventKind::Eof) return std::unexpected(std::string("xml has no root element"));
    if (ev->kind == EventKind::Empty) {
      // An empty root has to be opened up to hold a child: "<a/>" loses ">" and then "/", giving
      // "<a" + ">" + element + "</a>".
      std::string_view head = xml.substr(0, ev->end - 1);
      if (head.ends_with('/')) head.remove_suffix(1);
      return std::string(head) + ">" + std::string(element) + "</" + std::string(ev->name) + ">";
    }
    // Whatever precedes the root is passed over here, yet stays in the output because the slices
    // start at offset 0.
    if (ev->kind != EventKind::Start) continue;
    const std::string name(ev->name);
    const std::size_t k = ev->end;
    // Joins the text up to k, the element, the old content from k to v and a fresh closing tag; v
    // is where the old content ends.
    auto close = [&](std::size_t v) {
      std::string out;
      out.reserve(xml.size() + element.size() + name.size() + 3);
      out.append(xml.substr(0, k)).append(element).append(xml.substr(k, v - k));
      out += "</" + name + ">";
      return out;
    };
    std::size_t depth = 1;
    while (true) {
      auto inner = reader.next();
      if (!inner) {
        // The text ended with the root still open: close it at the end.
        if (inner.error().offset == xml.size() && reader.depth() > 0) return close(xml.size());
        return std::unexpected(root_error(inner.error()));
      }
      if (inner->kind == EventKind::Start) ++depth;
      // Depth drops only on end tags, and empty elements leave it alone: in "<a><b/></a>" it stays
      // 1 until "</a>" makes it 0.
      if (inner->kind == EventKind::End && --depth == 0) return close(inner->begin);
      if (inner->kind == EventKind::Eof) return close(xml.size());
    }
  }
}

TextResult<std::string> root_element_prefix(std::string_view xml) {
  util::xml::Reader reader(xml);
  while (true) {
    auto ev = reader.next();
    if (!ev) return std::unexpected(root_error(ev.error()));
    if (ev->kind == EventKind::Eof) return std::unexpected(std::string("xml has no root element"));
    if (ev->kind != EventKind::Start && ev->kind != EventKind::Empty) continue;
    // A name that is not valid UTF-8 counts as having no prefix rather than as an error.
    std::string_view name = util::is_valid_utf8(ev->name) ? ev->name : std::string_view{};
    std::size_t colon = name.find(':');
    if (colon == std::string_view::npos) return std::string();
    return std::string(name.substr(0, colon)) + ":";
  }
}

TextResult<std::pair<std::string, std::string>> register_comment_parts(std::string content_types, std::string rels,
                                                                        std::string_view part_name,
                                                                        std::string_view part_folder) {
  const CommentPart* part = nullptr;
  for (const auto& p : kCommentParts)
    if (p.name == part_name) part = &p;
  // An unknown part name is no error: both texts go back unchanged.
  if (!part) return std::pair{std::move(content_types), std::move(rels)};
  const std::string name(part->name);
  // Content types name parts by absolute path: folder "word" gives "/word/comments.xml", an empty
  // folder "/comments.xml". The entry below reuses this exact text, so a repeated call finds it
  // and adds nothing.
  const std::string part_name_attr =
      "PartName=\"/" + (part_folder.empty() ? name : std::string(part_folder) + "/" + name) + "\"";
  if (!content_types.empty() && content_types.find(part_name_attr) == std::string::npos) {
    PNK_TRY(std::string prefix, root_element_prefix(content_types));
    std::string entry = "<" + prefix + "Override ContentType=\"" + std::string(part->content_type) +
                        "\" " + part_name_attr + "/>";
    PNK_TRY(content_types, insert_first_child(content_types, entry));
  }
  // The target is the bare name, as relationship targets resolve against the document's own
  // folder. Unlike the content types, empty rels are not skipped and end in an error.
  if (rels.find("Target=\"" + name + "\"") == std::string::npos) {
    // Widened before adding 1, so a narrower result cannot overflow; a highest number of 7 gives
    // "rId8".
    std::uint64_t n = static_cast<std::uint64_t>(max_relationship_number(rels)) + 1;
    PNK_TRY(std::string prefix, root_element_prefix(rels));
    std::string entry = "<" + prefix + "Relationship Id=\"rId" + std::to_string(n) + "\" Type=\"" +
                        std::string(part->rel_type) + "\" Target=\"" + name + "\"/>";
    PNK_TRY(rels, insert_first_child(rels, entry));
  }
  return std::pair{std::move(content_types), std::move(rels)};
}

}  // namespace pennorak::tools::ooxml
