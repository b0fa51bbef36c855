#include "tools/web.h"

namespace pennorak::tools {

ToolSpec web_search_spec() { return {nlohmann::json::object(), "web_search", "", handler_not_built}; }
ToolSpec web_extract_spec() { return {nlohmann::json::object(), "web_extract", "", handler_not_built}; }
ToolResult web_tools_stub(const ToolContext&, nlohmann::json) { return std::unexpected(ToolError::not_implemented()); }

}  // namespace pennorak::tools
