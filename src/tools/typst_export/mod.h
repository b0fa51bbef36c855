#pragma once
// Registry entries of this module's tools.
#include "tools/registry.h"

namespace pennorak::tools {

ToolSpec typst_to_pdf_spec();
ToolSpec typst_list_templates_spec();
ToolSpec typst_read_template_spec();

}  // namespace pennorak::tools
