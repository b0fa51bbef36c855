#pragma once
// Registry entries of this module's tools.
#include "tools/tool_spec.h"

namespace pennorak::tools {

ToolSpec office_read_to_markdown_spec();
ToolSpec office_convert_spec();

}  // namespace pennorak::tools
