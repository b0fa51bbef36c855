#include "tools/data/mod.h"

#include "tools/changed_paths.h"

#include "tools/io_plan.h"
#include "util/result.h"

namespace pennorak::tools {
namespace {

using core::IoAccess;

PlanStep plan_docx_extract_table(Planner& p) {
  PNK_TRY_VOID(p.required("path", IoAccess::Read));
  return p.required("out_dir", IoAccess::WriteTree);
}

}  // namespace

ToolSpec docx_extract_table_spec() {
  return {.name = "docx_extract_table",
          .label = "提取 Word 表格",
          .description = "Extract tables from a docx file into CSV files in the sandbox",
          .parameters = nlohmann::json::parse(R"json({
            "type": "object",
            "properties": {
              "path": {"type": "string"},
              "out_dir": {"type": "string"},
              "table_index": {"type": "integer"}
            },
            "required": ["path", "out_dir"]
          })json"),
          .handler = handler_not_built,
          .plan = plan_docx_extract_table,
          .changed_paths = changed_arg_out_dir};
}

}  // namespace pennorak::tools
