#pragma once
// Registry entries of this module's tools.
#include "tools/tool_spec.h"

namespace pennorak::tools {

ToolSpec docx_extract_table_spec();

}  // namespace pennorak::tools
