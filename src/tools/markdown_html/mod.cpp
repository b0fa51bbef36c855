#include "tools/markdown_html/mod.h"

namespace pennorak::tools {

ToolSpec markdown_to_html_spec() { return {nlohmann::json::object(), "markdown_to_html", "", handler_not_built}; }
ToolSpec markdown_list_templates_spec() { return {nlohmann::json::object(), "markdown_list_templates", "", handler_not_built}; }
ToolSpec markdown_read_template_spec() { return {nlohmann::json::object(), "markdown_read_template", "", handler_not_built}; }

}  // namespace pennorak::tools
