#pragma once
// image_read: one to four project images described by the session's model.
#include <string>
#include <vector>

#include "tools/tool_spec.h"

namespace pennorak::tools {

ToolSpec image_read_spec();

// The trimmed texts of the "paths" array: 1 to 4, each a non-blank string.
std::expected<std::vector<std::string>, ToolError> parse_image_paths(const nlohmann::json& args);

ToolResult run_image_read(const ToolContext& ctx, nlohmann::json args);

}  // namespace pennorak::tools
