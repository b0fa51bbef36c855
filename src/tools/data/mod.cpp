#include "tools/data/mod.h"

namespace pennorak::tools {

ToolSpec docx_extract_table_spec() {
  return {nlohmann::json::parse(R"json({
            "type": "object",
            "properties": {
              "path": {"type": "string"},
              "out_dir": {"type": "string"},
              "table_index": {"type": "integer"}
            },
            "required": ["path", "out_dir"]
          })json"),
          "docx_extract_table", "Extract tables from a docx file into CSV files in the sandbox", handler_not_built};
}

}  // namespace pennorak::tools
