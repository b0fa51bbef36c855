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

// Tables in the order they start, a table nested in a cell after the one
// around it. A cell's text is its paragraphs joined with line feeds, each
// the text of its w:t elements as written and of its runs' tabs, breaks
// and hyphens as run_element_text reads them; a nested table's text is its
// own, not the cell's. Every row has one field per column of the table's
// grid (its w:gridCol count, or its widest row): a cell spanning columns
// (w:gridSpan) holds its text in the first and empty fields in the rest, a
// cell continuing a vertical merge (w:vMerge) is empty, and columns a row
// leaves out are empty. XML that breaks off keeps the tables finished
// before the break. Tables that come to more fields than a sheet reader
// makes (kMaxRangeCells, their padding counted) are refused: a few bytes
// of spans would otherwise ask for gigabytes of empty fields.
std::expected<std::vector<Table>, std::string> parse_docx_tables(std::string_view document_xml);

// Writes table_{n}.csv files into out_dir (created first); only table n
// when table_index is given. Returns the written paths. Both paths lie
// under root, beneath which every file is opened.
std::expected<std::vector<std::filesystem::path>, ToolError> extract_docx_tables(
    const std::filesystem::path& root, const std::filesystem::path& docx, const std::filesystem::path& out_dir, std::optional<std::size_t> table_index);

}  // namespace pennorak::tools::data
