#include "tools/data/describe.h"

namespace pennorak::tools {

ToolSpec excel_describe_spec() { return {nlohmann::json::object(), "excel_describe", "", handler_not_built}; }

}  // namespace pennorak::tools
