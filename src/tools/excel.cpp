#include "tools/excel.h"

namespace pennorak::tools {

ToolSpec excel_read_spec() { return {nlohmann::json::object(), "excel_read", "", handler_not_built}; }
ToolSpec excel_write_spec() { return {nlohmann::json::object(), "excel_write", "", handler_not_built}; }

}  // namespace pennorak::tools
