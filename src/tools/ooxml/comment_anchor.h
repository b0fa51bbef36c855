#pragma once
// Where a new Word comment goes: the top-level body paragraph it covers,
// the range markers and reference run spliced into that paragraph, and
// whether an id is already anchored anywhere in the document's stories.
// Everything here reads and returns texts; nothing is written.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "util/result.h"

namespace pennorak::tools::ooxml {

inline constexpr std::string_view kWordNs = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

struct ByteRange {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// Byte ranges of the paragraphs that are direct children of the body, in
// document order; "parse document.xml: ..." when the part is not XML.
TextResult<std::vector<ByteRange>> top_level_paragraphs(std::string_view document);

// All a comment needs of the document part, from one walk of it: the
// top-level paragraphs, whether the id is anchored in it, and the ids of
// its header and footer references (those two as far as the part reads).
struct DocumentScan {
  TextResult<std::vector<ByteRange>> paragraphs;
  bool anchored = false;
  std::unordered_set<std::string> section_references;
};
DocumentScan scan_document(std::string_view document, std::uint32_t id);

// The document with the comment's range start after the paragraph's
// properties and its range end and reference run last in the paragraph.
TextResult<std::string> anchor_comment_in_paragraph(std::string_view document, std::uint32_t id,
                                                    std::uint64_t paragraph_index,
                                                    const std::optional<std::string>& hint);
// The same with the paragraphs of the document's scan.
TextResult<std::string> anchor_comment_in_paragraph(std::string_view document,
                                                    const TextResult<std::vector<ByteRange>>& paragraphs,
                                                    std::uint32_t id, std::uint64_t paragraph_index,
                                                    const std::optional<std::string>& hint);

// Offset just after a leading pPr element of a paragraph's content.
std::optional<std::size_t> leading_ppr_end(std::string_view content);

// The start tag with an xmlns:w declaration added unless it has one.
std::string add_w_namespace_declaration(std::string_view tag);

bool part_has_comment_anchors(std::string_view part, std::uint32_t id);

// The document itself, then the story parts its relationships name, in its folder.
TextResult<bool> package_has_comment_anchors(const std::filesystem::path& folder, std::string_view document,
                                             std::uint32_t id);
// The same with the document's scan for this id.
TextResult<bool> package_has_comment_anchors(const std::filesystem::path& folder, const DocumentScan& document,
                                             std::uint32_t id);

}  // namespace pennorak::tools::ooxml
