#pragma once
// data_query: SQL over the project's CSV files and workbook sheets.
#include <chrono>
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

// How long the model's SQL may run before it is interrupted.
inline constexpr std::chrono::milliseconds kQueryTimeLimit = std::chrono::seconds(8);

ToolResult run_data_query(const ToolContext& ctx, const std::vector<nlohmann::json>& sources, const std::string& sql,
                          const std::optional<std::string>& out_path,
                          std::chrono::milliseconds time_limit = kQueryTimeLimit);
std::vector<std::string> format_query_tables(const std::vector<QueryTable>& tables);
ToolError query_error_with_schemas(const std::vector<QueryTable>& tables, std::string_view engine_error);

}  // namespace pennorak::tools
