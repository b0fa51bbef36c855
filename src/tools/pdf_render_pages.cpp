#include "tools/pdf_render_pages.h"

namespace pennorak::tools {

ToolSpec pdf_render_pages_spec() {
  // The dpi bounds are checked by the handler, not declared here.
  return {nlohmann::json::parse(R"json({
            "type": "object",
            "properties": {
              "path": {"type": "string", "description": "Project-relative PDF path"},
              "pages": {"type": "string", "description": "1-based pages: all, 1-4, or 1,3,5 (default all)"},
              "dpi": {"type": "integer", "description": "Render DPI (default 150)"}
            },
            "required": ["path"]
          })json"),
          "pdf_render_pages",
          "Render PDF pages to PNG in .cache/pdf/ (cached). Usually unnecessary — pdf_read renders internally when "
          "vision is needed. Use for manual image_read workflows.",
          handler_not_built};
}

}  // namespace pennorak::tools
