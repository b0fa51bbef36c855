#include "tools/ooxml/comment.h"

namespace pennorak::tools {

ToolSpec docx_comment_spec() { return {nlohmann::json::object(), "docx_comment", "", handler_not_built}; }

}  // namespace pennorak::tools
