#pragma once
// Registry entries of this module's tools.
#include "tools/registry.h"

namespace pennorak::tools {

ToolSpec web_search_spec();
ToolSpec web_extract_spec();
ToolResult web_tools_stub(const ToolContext& ctx, nlohmann::json args);

}  // namespace pennorak::tools
