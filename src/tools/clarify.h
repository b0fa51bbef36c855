#pragma once
// Registry entries of this module's tools.
#include "tools/registry.h"

namespace pennorak::tools {

ToolSpec clarify_ask_spec();

}  // namespace pennorak::tools
