#include "tools/typst_export/mod.h"

namespace pennorak::tools {

ToolSpec typst_to_pdf_spec() { return {nlohmann::json::object(), "typst_to_pdf", "", handler_not_built}; }
ToolSpec typst_list_templates_spec() { return {nlohmann::json::object(), "typst_list_templates", "", handler_not_built}; }
ToolSpec typst_read_template_spec() { return {nlohmann::json::object(), "typst_read_template", "", handler_not_built}; }

}  // namespace pennorak::tools
