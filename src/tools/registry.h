#pragma once
// The catalogue of the 39 tools, built once at start-up, and the dispatcher
// that runs one call: seven tools by inline steps of their own, every other
// tool by its registry handler.
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/types.h"
#include "core/app_handle.h"
#include "tools/context.h"
#include "tools/tool_error.h"

namespace pennorak::tools {

using ToolHandler = ToolResult (*)(const ToolContext& ctx, nlohmann::json args);

struct ToolSpec {
  nlohmann::json parameters;
  std::string_view name;
  std::string_view description;
  ToolHandler handler = nullptr;
};

struct ToolRegistry {
  std::vector<ToolSpec> specs;
};

inline constexpr std::size_t kToolCount = 39;

// The handler of a tool whose work is not in this build yet.
ToolResult handler_not_built(const ToolContext& ctx, nlohmann::json args);

std::shared_ptr<const ToolRegistry> build_tool_registry();

// The first entry with exactly this name, or null.
const ToolSpec* find_tool(const ToolRegistry& registry, std::string_view name);

// Runs one call to its end on the calling thread; a throwing handler answers
// Execution "tool {} panicked".
ToolResult dispatch_tool(nlohmann::json args, const ToolRegistry& registry, const ToolContext& ctx,
                         core::AppHandle* app, std::string_view name, agent::ModelId model);

}  // namespace pennorak::tools
