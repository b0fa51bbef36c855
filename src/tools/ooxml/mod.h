#pragma once
// Registry entries of this module's tools.
#include "tools/tool_spec.h"

namespace pennorak::tools {

ToolSpec ooxml_unpack_spec();
ToolSpec ooxml_pack_spec();

}  // namespace pennorak::tools
