#include "tools/data/recalc.h"

namespace pennorak::tools {

ToolSpec xlsx_recalc_spec() {
  return {nlohmann::json::parse(R"json({
            "type": "object",
            "properties": {"path": {"type": "string"}},
            "required": ["path"]
          })json"),
          "xlsx_recalc", "Recalculate formulas with LibreOffice and report errors", handler_not_built};
}

}  // namespace pennorak::tools
