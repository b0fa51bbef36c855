#pragma once
// Typesetting warnings for Word documents that scripts wrote: long text
// without headings, Chinese text without an East Asian font, over-long
// paragraphs, hand-typed bullets and tables without widths. Reads the raw
// part text with substring searches; never changes the document.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/ooxml/zip_archive.h"
#include "tools/tool_error.h"

namespace pennorak::tools {

namespace ooxml {

struct ParagraphLintInfo {
  std::string text;  // the raw contents of its w:t elements, joined
  std::uint64_t chars = 0;
  std::uint64_t number = 0;  // 1-based, table-cell paragraphs included
  bool is_heading = false;
  bool has_numbering = false;
};

ParagraphLintInfo paragraph_lint_info(std::string_view paragraph_xml, std::uint64_t position);

// The entry's text; "{name}: {reader text}" when it is missing or cannot be opened.
std::expected<std::string, ToolError> read_zip_entry_text(const ZipReader& zip, std::string_view name);

// The warnings of the part texts; styles is read only when the font check needs it.
std::vector<std::string> lint_document_text(std::string_view document, const std::function<std::string()>& styles);

}  // namespace ooxml

// The warnings for one .docx file, empty when it is well typeset. The form
// skill_run calls (tools/ooxml/docx_style_lint.h) carries the error's text.
std::expected<std::vector<std::string>, ToolError> lint_docx_file(const std::filesystem::path& docx);

}  // namespace pennorak::tools
