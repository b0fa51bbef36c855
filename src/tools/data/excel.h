#pragma once
// Registry entries of this module's tools.
#include "tools/tool_spec.h"

namespace pennorak::tools {

ToolSpec excel_read_spec();
ToolSpec excel_write_spec();

}  // namespace pennorak::tools
