#include "tools/ooxml/redline.h"

namespace pennorak::tools {

ToolSpec docx_accept_changes_spec() { return {nlohmann::json::object(), "docx_accept_changes", "", handler_not_built}; }

}  // namespace pennorak::tools
