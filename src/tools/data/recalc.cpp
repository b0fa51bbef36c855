#include "tools/data/recalc.h"

#include "tools/io_plan.h"

namespace pennorak::tools {

ToolSpec xlsx_recalc_spec() {
  return {.name = "xlsx_recalc",
          .label = "重算公式",
          .description = "Recalculate formulas with LibreOffice and report errors",
          .parameters = nlohmann::json::parse(R"json({
            "type": "object",
            "properties": {"path": {"type": "string"}},
            "required": ["path"]
          })json"),
          .handler = handler_not_built,
          .plan = plan_read_path};
}

}  // namespace pennorak::tools
