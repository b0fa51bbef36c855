#pragma once
// Registry entries of this module's tools.
#include "tools/tool_spec.h"

namespace pennorak::tools {

ToolSpec markdown_to_html_spec();
ToolSpec markdown_list_templates_spec();
ToolSpec markdown_read_template_spec();

}  // namespace pennorak::tools
