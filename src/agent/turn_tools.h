#pragma once
// The tool list one turn offers its model: the registry in order, the web
// tools only with web search on, image_read only for a model that sees
// images, and a pdf_read description fitting the model.
#include <vector>

#include "agent/provider/chat.h"
#include "agent/types.h"

namespace pennorak::tools {
struct ToolRegistry;
}

namespace pennorak::agent {

std::vector<ToolDefinition> build_turn_tools(const tools::ToolRegistry& registry, ModelId model,
                                             bool web_search_enabled);

}  // namespace pennorak::agent
