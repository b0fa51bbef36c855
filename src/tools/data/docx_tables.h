#pragma once
// The tables of a Word document's main part, each as rows of cell texts.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tool_error.h"

namespace pennorak::tools::data {

using Table = std::vector<std::vector<std::string>>;

// Tables in document order (an enclosing table before the tables nested in
// it). Run text is kept as written; paragraphs of one cell are joined with
// a line feed; a nested table's text stays out of the enclosing cell. A
// document that is not well-formed is an error, never a partial result.
std::expected<std::vector<Table>, std::string> parse_docx_tables(std::string_view document_xml);

// Writes table_{n}.csv files into out_dir (created first); only table n
// when table_index is given. Returns the written paths. Both paths lie
// under root, beneath which every file is opened.
std::expected<std::vector<std::filesystem::path>, ToolError> extract_docx_tables(
    const std::filesystem::path& root, const std::filesystem::path& docx, const std::filesystem::path& out_dir, std::optional<std::size_t> table_index);

}  // namespace pennorak::tools::data
