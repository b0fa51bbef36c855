#pragma once
// The pdf_read tool's entry and its parameter schema.
#include "tools/tool_spec.h"

namespace pennorak::tools {

ToolSpec pdf_read_spec();
nlohmann::json pdf_read_parameters();

}  // namespace pennorak::tools
