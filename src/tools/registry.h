#pragma once
// The catalogue of tools in the order the model is offered them, and the
// dispatcher that runs one call on the calling thread.
#include <memory>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/context.h"
#include "tools/tool_error.h"
#include "tools/tool_spec.h"

namespace pennorak::tools {

struct ToolRegistry {
  std::vector<ToolSpec> specs;
};

// The first entry with exactly this name, or null.
const ToolSpec* find_tool(const ToolRegistry& registry, std::string_view name);

// Runs one call to its end on the calling thread; a throwing handler answers
// Execution "tool {} panicked".
ToolResult dispatch_tool(const ToolSpec& spec, const ToolContext& ctx, nlohmann::json args);
// The same by name; Execution "unknown tool: {}" for a name not in the registry.
ToolResult dispatch_tool(nlohmann::json args, const ToolRegistry& registry, const ToolContext& ctx,
                         std::string_view name);

}  // namespace pennorak::tools
