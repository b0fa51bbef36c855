#include "tools/data/query.h"

namespace pennorak::tools {

ToolSpec data_query_spec() { return {nlohmann::json::object(), "data_query", "", handler_not_built}; }

}  // namespace pennorak::tools
