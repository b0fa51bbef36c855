#pragma once
// The tool list one turn offers its model: the registry in order, as each
// entry's flags allow (web search on, a model that sees images), with the
// description an entry gives for the model.
#include <vector>

#include "agent/provider/chat.h"
#include "core/model_catalog.h"

namespace pennorak::tools {
struct ToolRegistry;
}

namespace pennorak::agent {

std::vector<ToolDefinition> build_turn_tools(const tools::ToolRegistry& registry, core::ModelId model,
                                             bool web_search_enabled);

}  // namespace pennorak::agent
