#include "tools/image_download.h"

namespace pennorak::tools {

ToolSpec image_download_spec() { return {nlohmann::json::object(), "image_download", "", handler_not_built}; }

}  // namespace pennorak::tools
