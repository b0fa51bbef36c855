#pragma once
// One tool's entry: everything the registry, the I/O planner, the
// changed-path pass, the per-turn tool list and the page's labels know of
// it. Each subsystem folder defines the entries of its own tools.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/context.h"
#include "tools/tool_error.h"

namespace pennorak::tools {

class Planner;

// Every tool runs through this one signature; what a call needs of the
// session comes through the context.
using ToolHandler = ToolResult (*)(const ToolContext& ctx, nlohmann::json args);

// Adds the project paths a call will read or write to the planner's plan,
// from the raw arguments, before anything runs.
using PlanRule = std::expected<void, ToolError> (*)(Planner& p);

// Appends the project paths a successful call created or changed, read from
// its arguments and result only.
using ChangedPathsRule = void (*)(const nlohmann::json& args, const nlohmann::json& result,
                                  std::vector<std::string>& out);

struct ToolFlags {
  bool strict = false;           // offered to the model with strict argument checking
  bool web_search_only = false;  // offered only while web search is on
  bool vision_only = false;      // offered only to a model that sees images
  bool runs_in_batch = false;    // consecutive calls run together, a few at a time
};

struct ToolSpec {
  std::string_view name = {};
  std::string_view label = {};  // the page's Chinese name of the tool
  std::string_view description = {};
  nlohmann::json parameters = nlohmann::json::object();
  ToolHandler handler = nullptr;
  PlanRule plan = nullptr;                   // null: the call touches no project path
  ChangedPathsRule changed_paths = nullptr;  // null: the call changes no file
  ToolFlags flags = {};
  // When set, a turn offers these instead of `description`, by whether its
  // model sees images.
  std::string_view turn_description_vision = {};
  std::string_view turn_description_text = {};
  // Arguments a caller may expect of this tool (its neighbours take them),
  // each name with what the tool does instead, said when one is given.
  nlohmann::json absent_args = nlohmann::json::object();
};

}  // namespace pennorak::tools
