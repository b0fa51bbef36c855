#include "tools/pdf_render_pages.h"

namespace pennorak::tools {

ToolSpec pdf_render_pages_spec() { return {nlohmann::json::object(), "pdf_render_pages", "", handler_not_built}; }

}  // namespace pennorak::tools
