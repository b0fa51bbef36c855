#include "tools/pdf_read.h"

namespace pennorak::tools {

nlohmann::json pdf_read_parameters() {
  // `pages` is declared a string, but the reader also takes an array of
  // page numbers, as its description tells the model.
  return nlohmann::json::parse(R"json({
    "type": "object",
    "properties": {
      "path": {"type": "string", "description": "Project-relative PDF path"},
      "pages": {
        "type": "string",
        "description": "Optional 1-based page range (default all); also accepts array e.g. [1,3]"
      },
      "dpi": {"type": "integer", "description": "Render DPI when vision runs (default 150, 72-300)"}
    },
    "required": ["path"]
  })json");
}

ToolResult pdf_read_sync_stub(const ToolContext&, nlohmann::json) {
  return std::unexpected(ToolError::not_implemented());
}

}  // namespace pennorak::tools
