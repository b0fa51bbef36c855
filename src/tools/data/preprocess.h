#pragma once
// excel_normalize: one irregular sheet into a tidy CSV file.
#include <optional>
#include <string>

#include "tools/tool_spec.h"

namespace pennorak::tools {

ToolSpec excel_normalize_spec();

ToolResult preprocess_sheet_to_csv(const ToolContext& ctx, const std::string& path,
                                   const std::optional<std::string>& sheet, std::optional<std::size_t> header_row,
                                   bool fill_merged, const std::string& out_path);

}  // namespace pennorak::tools
