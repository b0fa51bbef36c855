#pragma once
// excel_describe: the raw shape of one sheet, before cleaning or querying.
#include <cstdint>
#include <optional>
#include <string>

#include "tools/tool_spec.h"

namespace pennorak::tools {

ToolSpec excel_describe_spec();

ToolResult describe_sheet(const ToolContext& ctx, const std::string& path, const std::optional<std::string>& sheet,
                          std::size_t preview_rows);
// A1 reference of a 0-based cell: (4, 27) -> "AB5".
std::string cell_ref(std::size_t row, std::size_t col);
std::string truncate_cell(std::string_view text, std::size_t limit);

}  // namespace pennorak::tools
