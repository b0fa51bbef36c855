#pragma once
// Registry entries of this module's tools.
#include "tools/tool_spec.h"

namespace pennorak::tools {

ToolSpec xlsx_recalc_spec();

}  // namespace pennorak::tools
