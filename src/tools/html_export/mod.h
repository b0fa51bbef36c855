#pragma once
// Registry entries of this module's tools.
#include "tools/registry.h"

namespace pennorak::tools {

ToolSpec html_to_pdf_spec();

}  // namespace pennorak::tools
