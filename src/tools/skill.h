#pragma once
// Registry entries of this module's tools.
#include "tools/tool_spec.h"

namespace pennorak::tools {

ToolSpec skill_read_spec();
ToolSpec skill_run_spec();

}  // namespace pennorak::tools
