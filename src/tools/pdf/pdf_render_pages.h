#pragma once
// Registry entries of this module's tools.
#include "tools/tool_spec.h"

namespace pennorak::tools {

ToolSpec pdf_render_pages_spec();
ToolResult pdf_render_pages(const ToolContext& ctx, nlohmann::json args);

}  // namespace pennorak::tools
