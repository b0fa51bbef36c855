#pragma once
// Registry entries of this module's tools.
#include "tools/tool_spec.h"

namespace pennorak::tools {

ToolSpec image_info_spec();

// Size, type and pixel dimensions of 1 to 20 project images, from their headers.
ToolResult run_image_info(const ToolContext& ctx, nlohmann::json args);

}  // namespace pennorak::tools
