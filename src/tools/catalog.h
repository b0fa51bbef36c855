#pragma once
// Builds the registry of every tool this program offers, in the order the
// model sees them. Links every tool subsystem.
#include <memory>

#include "tools/registry.h"

namespace pennorak::tools {

std::shared_ptr<const ToolRegistry> build_tool_registry();

}  // namespace pennorak::tools
