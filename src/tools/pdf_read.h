#pragma once
// The pdf_read tool: its parameter schema and the registry stub (the
// dispatcher runs pdf_read itself).
#include "tools/registry.h"

namespace pennorak::tools {

nlohmann::json pdf_read_parameters();
ToolResult pdf_read_sync_stub(const ToolContext& ctx, nlohmann::json args);

}  // namespace pennorak::tools
