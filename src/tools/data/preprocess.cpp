#include "tools/data/preprocess.h"

namespace pennorak::tools {

ToolSpec excel_normalize_spec() {
  return {nlohmann::json::parse(R"json({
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
          "excel_normalize",
          "Clean an irregular xlsx/xls sheet into a tidy CSV in the sandbox: fill merged cells with anchor value, take "
          "header from header_row, dedupe/auto-name columns. Output CSV is directly consumable by data_query.",
          handler_not_built};
}

}  // namespace pennorak::tools
