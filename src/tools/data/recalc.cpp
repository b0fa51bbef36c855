#include "tools/data/recalc.h"

namespace pennorak::tools {

ToolSpec xlsx_recalc_spec() { return {nlohmann::json::object(), "xlsx_recalc", "", handler_not_built}; }

}  // namespace pennorak::tools
