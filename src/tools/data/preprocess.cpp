#include "tools/data/preprocess.h"

namespace pennorak::tools {

ToolSpec excel_normalize_spec() { return {nlohmann::json::object(), "excel_normalize", "", handler_not_built}; }

}  // namespace pennorak::tools
