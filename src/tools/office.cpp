#include "tools/office.h"

namespace pennorak::tools {

ToolSpec office_read_to_markdown_spec() { return {nlohmann::json::object(), "office_read_to_markdown", "", handler_not_built}; }
ToolSpec office_convert_spec() { return {nlohmann::json::object(), "office_convert", "", handler_not_built}; }

}  // namespace pennorak::tools
