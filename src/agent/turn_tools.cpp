/*
 * Filters the registry's tools by their flags for one turn and copies the rest out in registry
 * order.
 */
#include "agent/turn_tools.h"

#include "tools/registry.h"

namespace pennorak::agent {

std::vector<ToolDefinition> build_turn_tools(const tools::ToolRegistry& registry, core::ModelId model,
                                             bool web_search_enabled) {
  bool vision = core::model_supports_vision(model);
  std::vector<ToolDefinition> out;
  out.reserve(registry.specs.size());
  for (const auto& spec : registry.specs) {
    if (spec.flags.web_search_only && !web_search_enabled) continue;
    if (spec.flags.vision_only && !vision) continue;
    std::string_view description = spec.description;
    // The description written for the model's kind, with or without vision, replaces the general
    // one; an empty one leaves the general text in place.
    std::string_view turn_description = vision ? spec.turn_description_vision : spec.turn_description_text;
    if (!turn_description.empty()) description = turn_description;
    out.push_back({std::string(spec.name), std::string(description), spec.parameters, spec.flags.strict});
  }
  return out;
}

}  // namespace pennorak::agent
