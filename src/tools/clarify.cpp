#include "tools/clarify.h"

namespace pennorak::tools {

ToolSpec clarify_ask_spec() { return {nlohmann::json::object(), "clarify_ask", "", handler_not_built}; }

}  // namespace pennorak::tools
