#pragma once
// The arguments of a call that its tool's schema does not name. A tool that
// writes would go on without them and write something else than was asked
// (a cell of another sheet, say), so such a call is refused before it runs.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tools/tool_spec.h"

namespace pennorak::tools {

// The refusal of the first argument, at any depth, that the schema of a
// tool that writes does not name where it allows no others; nothing for a
// call whose arguments are all known or a tool that writes nothing.
std::optional<std::string> unknown_argument(const ToolSpec& spec, const nlohmann::json& args);

}  // namespace pennorak::tools
