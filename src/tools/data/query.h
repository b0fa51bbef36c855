#pragma once
// data_query: SQL over the project's CSV files and workbook sheets.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tool_spec.h"

namespace pennorak::tools {

struct QueryTable {
  std::string name;
  std::vector<std::string> columns;
};

ToolSpec data_query_spec();

ToolResult run_data_query(const ToolContext& ctx, const std::vector<nlohmann::json>& sources, const std::string& sql,
                          const std::optional<std::string>& out_path);
std::vector<std::string> format_query_tables(const std::vector<QueryTable>& tables);
ToolError query_error_with_schemas(const std::vector<QueryTable>& tables, std::string_view engine_error);

}  // namespace pennorak::tools
