/*
 * Answers lookups about Word comments, their anchors and package relationships straight from part
 * text. Apart from parse_u32, each function runs walk_xml once with a callback that filters events
 * by element name and gathers its answer in captured locals, so no state outlives a call. The set
 * from collect_section_reference_ids has the form collect_anchor_parts takes as `referenced`,
 * which ties a document's section references to file names in its relationships.
 */
#include "tools/ooxml/validate/comment_scan.h"

#include "tools/ooxml/validate/xml_scan.h"

namespace pennorak::tools::ooxml {
namespace {

constexpr std::string_view kRelBase = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

}  // namespace

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  // Only one sign is dropped: "++7" fails at the second plus, and a lone "+" is left empty and
  // refused below.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Testing after each digit keeps v within 32 bits before the next multiplication, so the
    // 64-bit sum cannot overflow however long the text is: 4294967295 passes, 4294967296 does not.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

std::unordered_set<std::uint32_t> collect_comment_ids(std::string_view comments) {
  std::unordered_set<std::uint32_t> ids;
  walk_xml(comments, [&](const ElementEvent& e) {
    if (e.kind != ElementEvent::Kind::Start || e.local_name != "comment") return;
    if (auto id = get_attribute(*e.tag, "id"))
      if (auto n = parse_u32(*id)) ids.insert(*n);
  });
  return ids;
}

std::optional<std::string> scan_comment_para_id(std::string_view comments, std::string_view id) {
  bool inside = false;
  std::optional<std::string> result;
  walk_xml(comments, [&](const ElementEvent& e) {
    if (e.local_name == "comment") {
      if (e.kind == ElementEvent::Kind::Start) {
        auto v = get_attribute(*e.tag, "id");
        // Ids are compared as text here, so "07" does not match "7", although collect_comment_ids
        // reads both as 7.
        inside = v && *v == id;
      } else {
        inside = false;
      }
    } else if (e.kind == ElementEvent::Kind::Start && e.local_name == "p" && inside && !result) {
      auto para = get_attribute(*e.tag, "paraId");
      if (para && !para->empty()) result = std::move(*para);
    }
  });
  return result;
}

bool scan_comment_anchors(std::string_view part, std::string_view id) {
  bool found = false;
  walk_xml(part, [&](const ElementEvent& e) {
    if (e.kind != ElementEvent::Kind::Start) return;
    if (e.local_name != "commentRangeStart" && e.local_name != "commentRangeEnd" && e.local_name != "commentReference")
      return;
    auto v = get_attribute(*e.tag, "id");
    // The flag is only ever set, so a later mark with another id cannot undo a match.
    if (v && *v == id) found = true;
  });
  return found;
}

std::unordered_set<std::string> collect_section_reference_ids(std::string_view document) {
  std::unordered_set<std::string> ids;
  walk_xml(document, [&](const ElementEvent& e) {
    if (e.kind != ElementEvent::Kind::Start) return;
    if (e.local_name != "headerReference" && e.local_name != "footerReference") return;
    if (auto v = get_attribute(*e.tag, "id")) ids.insert(std::move(*v));
  });
  return ids;
}

std::unordered_set<std::string> collect_anchor_parts(std::string_view rels,
                                                     const std::unordered_set<std::string>& referenced,
                                                     bool fold_case) {
  std::unordered_set<std::string> names;
  walk_xml(rels, [&](const ElementEvent& e) {
    if (e.kind != ElementEvent::Kind::Start || e.local_name != "Relationship") return;
    auto type = get_attribute(*e.tag, "Type");
    if (!type || !type->starts_with(kRelBase)) return;
    std::string_view kind = std::string_view(*type).substr(kRelBase.size());
    bool section = kind == "header" || kind == "footer";
    if (!section && kind != "footnotes" && kind != "endnotes") return;
    // Footnotes and endnotes skip this test because section references name only headers and
    // footers.
    if (section) {
      auto id = get_attribute(*e.tag, "Id");
      if (!id || !referenced.contains(*id)) return;
    }
    auto target = get_attribute(*e.tag, "Target");
    if (!target) return;
    // Folders are dropped: "/word/header1.xml" and "header1.xml" both give "header1.xml".
    std::size_t slash = target->rfind('/');
    std::string name = slash == std::string::npos ? *target : target->substr(slash + 1);
    // Only ASCII letters are folded, so names looked up in the set must be lower-cased the same
    // way.
    if (fold_case)
      for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    names.insert(std::move(name));
  });
  return names;
}

std::uint32_t max_relationship_number(std::string_view rels) {
  std::uint32_t best = 0;
  walk_xml(rels, [&](const ElementEvent& e) {
    if (e.kind != ElementEvent::Kind::Start || e.local_name != "Relationship") return;
    auto id = get_attribute(*e.tag, "Id");
    if (!id || !id->starts_with("rId") || id->size() < 4) return;
    // Compared as numbers, so "rId10" beats "rId9"; an id such as "rIdA" is passed over.
    if (auto n = parse_u32(std::string_view(*id).substr(3))) best = std::max(best, *n);
  });
  return best;
}

}  // namespace pennorak::tools::ooxml
