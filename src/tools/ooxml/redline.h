#pragma once
// Registry entries of this module's tools.
#include "tools/tool_spec.h"

namespace pennorak::tools {

ToolSpec docx_accept_changes_spec();

}  // namespace pennorak::tools
