#include "tools/image_info.h"

namespace pennorak::tools {

ToolSpec image_info_spec() { return {nlohmann::json::object(), "image_info", "", handler_not_built}; }

}  // namespace pennorak::tools
