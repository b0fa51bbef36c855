#pragma once
// Registry entries of this module's tools.
#include "tools/registry.h"

namespace pennorak::tools {

ToolSpec image_read_spec();
ToolResult image_tools_stub(const ToolContext& ctx, nlohmann::json args);

}  // namespace pennorak::tools
