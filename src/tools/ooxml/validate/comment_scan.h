#pragma once
// Read-only scanners over the parts a Word comment touches. Each is one
// walk; a parse error ends it early and the answer holds what was found
// before it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace pennorak::tools::ooxml {

// "7" and "+7" parse, "07" too (as 7); anything else, or more than 32 bits, does not.
std::optional<std::uint32_t> parse_u32(std::string_view text);

// Ids of the comment elements of a comments part that parse as numbers.
std::unordered_set<std::uint32_t> collect_comment_ids(std::string_view comments);
// The first non-empty paraId of a paragraph inside a comment whose id is written `id`.
std::optional<std::string> scan_comment_para_id(std::string_view comments, std::string_view id);
// Whether a comment range mark or reference with the id written `id` stands in the part.
bool scan_comment_anchors(std::string_view part, std::string_view id);
// The relationship ids of the header and footer references of a document part.
std::unordered_set<std::string> collect_section_reference_ids(std::string_view document);
// File names of the footnotes and endnotes parts and of the headers and
// footers whose relationship id is in `referenced`; lower-cased with fold_case.
std::unordered_set<std::string> collect_anchor_parts(std::string_view rels,
                                                     const std::unordered_set<std::string>& referenced,
                                                     bool fold_case = true);
// The largest N of the relationship ids written "rId" N; 0 without one.
std::uint32_t max_relationship_number(std::string_view rels);

}  // namespace pennorak::tools::ooxml
