#include "tools/image_read.h"

namespace pennorak::tools {

ToolSpec image_read_spec() { return {nlohmann::json::object(), "image_read", "", handler_not_built}; }
ToolResult image_tools_stub(const ToolContext&, nlohmann::json) { return std::unexpected(ToolError::not_implemented()); }

}  // namespace pennorak::tools
