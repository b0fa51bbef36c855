#pragma once
// Registry entries of this module's tools.
#include "tools/registry.h"

namespace pennorak::tools {

ToolSpec data_query_spec();

}  // namespace pennorak::tools
