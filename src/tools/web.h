#pragma once
// Registry entries of this module's tools.
#include "tools/tool_spec.h"

namespace pennorak::tools {

ToolSpec web_search_spec();
ToolSpec web_extract_spec();

}  // namespace pennorak::tools
