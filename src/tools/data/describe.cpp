#include "tools/data/describe.h"

#include "tools/io_plan.h"

namespace pennorak::tools {

ToolSpec excel_describe_spec() {
  // No "minimum" on preview_rows: the handler clamps 0 to 1 itself.
  return {.name = "excel_describe",
          .label = "侦察 Excel 结构",
          .description = "Inspect the raw structure of an xlsx/xls sheet: dimensions, merged regions, first rows preview, suggested "
          "header row, and structural warnings (empty/duplicate headers). Use BEFORE excel_normalize / data_query on "
          "irregular files.",
          .parameters = nlohmann::json::parse(R"json({
            "type": "object",
            "properties": {
              "path": {"type": "string"},
              "sheet": {"type": "string", "description": "Sheet name, default first sheet"},
              "preview_rows": {"type": "integer", "default": 15, "maximum": 50}
            },
            "required": ["path"]
          })json"),
          .handler = handler_not_built,
          .plan = plan_read_path};
}

}  // namespace pennorak::tools
