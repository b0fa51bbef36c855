#pragma once
// Registry entries of this module's tools.
#include "tools/registry.h"

namespace pennorak::tools {

ToolSpec fs_list_spec();
ToolSpec fs_read_spec();
ToolSpec fs_write_spec();
ToolSpec fs_patch_spec();
ToolSpec fs_search_spec();

}  // namespace pennorak::tools
