#include "tools/data/preprocess.h"

#include "tools/io_plan.h"

#include "tools/changed_paths.h"

namespace pennorak::tools {

ToolSpec excel_normalize_spec() {
  return {.name = "excel_normalize",
          .label = "清洗 Excel",
          .description = "Clean an irregular xlsx/xls sheet into a tidy CSV in the sandbox: fill merged cells with anchor value, take "
          "header from header_row, dedupe/auto-name columns. Output CSV is directly consumable by data_query.",
          .parameters = nlohmann::json::parse(R"json({
            "type": "object",
            "properties": {
              "path": {"type": "string"},
              "sheet": {"type": "string"},
              "header_row": {
                "type": "integer",
                "description": "0-based header row index; default = describe suggestion heuristic"
              },
              "fill_merged": {"type": "boolean", "default": true},
              "out_path": {"type": "string", "description": "Output CSV path in sandbox, e.g. normalized/指标.csv"}
            },
            "required": ["path", "out_path"]
          })json"),
          .handler = handler_not_built,
          .plan = plan_read_path_write_out,
          .changed_paths = changed_arg_out_path};
}

}  // namespace pennorak::tools
