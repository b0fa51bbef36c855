#pragma once
// xlsx_recalc: recalculates a workbook's formulas with LibreOffice and lists
// the cells that show a spreadsheet error.
#include <filesystem>

#include "tools/ooxml/office_convert_legacy.h"
#include "tools/tool_spec.h"

namespace pennorak::tools {

ToolSpec xlsx_recalc_spec();

ToolResult recalc_check_workbook(const std::filesystem::path& path, const OfficeRunOptions& options = {});

}  // namespace pennorak::tools
