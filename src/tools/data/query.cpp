#include "tools/data/query.h"

#include "tools/changed_paths.h"

#include "tools/io_plan.h"
#include "util/result.h"

namespace pennorak::tools {
namespace {

using core::IoAccess;

PlanStep plan_data_query(Planner& p) {
  const nlohmann::json* sources = p.value("sources");
  if (!sources || !sources->is_array()) return std::unexpected(ToolError::invalid_args("sources required"));
  for (const auto& source : *sources) {
    if (!source.is_object()) continue;
    auto it = source.find("path");
    if (it != source.end() && it->is_string()) PNK_TRY_VOID(p.push(it->get_ref<const std::string&>(), IoAccess::Read));
  }
  const std::string* out_path = p.str("out_path");
  return p.push(out_path ? std::string_view(*out_path) : std::string_view("query_result.csv"), IoAccess::Write);
}

}  // namespace

ToolSpec data_query_spec() {
  return {.name = "data_query",
          .label = "SQL 数据查询",
          .description = "Run SQL (DuckDB) over sandbox CSV/xlsx/xls sources. For .xls, reads in-memory without creating a converted "
          "project file. For irregular Excel (merged cells, header not on row 0, column name errors), use "
          "excel_describe then excel_normalize to produce a clean CSV first.",
          .parameters = nlohmann::json::parse(R"json({
            "type": "object",
            "properties": {
              "sources": {
                "type": "array",
                "items": {
                  "type": "object",
                  "properties": {
                    "name": {"type": "string"},
                    "path": {"type": "string"},
                    "sheet": {"type": "string"}
                  },
                  "required": ["name", "path"]
                }
              },
              "sql": {"type": "string"},
              "out_path": {"type": "string"}
            },
            "required": ["sources", "sql"]
          })json"),
          .handler = handler_not_built,
          .plan = plan_data_query,
          .changed_paths = changed_arg_out_path};
}

}  // namespace pennorak::tools
