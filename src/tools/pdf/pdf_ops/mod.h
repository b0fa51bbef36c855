#pragma once
// Registry entries of this module's tools.
#include "tools/tool_spec.h"

namespace pennorak::tools {

ToolSpec pdf_merge_spec();
ToolSpec pdf_split_spec();
ToolSpec pdf_rotate_spec();
ToolSpec pdf_delete_pages_spec();

}  // namespace pennorak::tools
