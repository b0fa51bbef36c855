#include "tools/data/mod.h"

namespace pennorak::tools {

ToolSpec docx_extract_table_spec() { return {nlohmann::json::object(), "docx_extract_table", "", handler_not_built}; }

}  // namespace pennorak::tools
