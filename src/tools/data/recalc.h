#pragma once
// Registry entries of this module's tools.
#include "tools/registry.h"

namespace pennorak::tools {

ToolSpec xlsx_recalc_spec();

}  // namespace pennorak::tools
