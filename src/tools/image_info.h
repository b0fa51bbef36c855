#pragma once
// Registry entries of this module's tools.
#include "tools/tool_spec.h"

namespace pennorak::tools {

ToolSpec image_info_spec();

}  // namespace pennorak::tools
