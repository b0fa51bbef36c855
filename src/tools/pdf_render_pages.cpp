/*
 * Declares the tool that renders PDF pages to PNG files, with its schema parsed inline on each
 * call. Its description steers the model towards pdf_read, and it shares that tool's plan
 * function, so both are planned as reads of `path`. Just `path` is required; the defaults for
 * `pages` and `dpi` are stated in prose.
 */
#include "tools/pdf_render_pages.h"

#include "tools/io_plan.h"

namespace pennorak::tools {

ToolSpec pdf_render_pages_spec() {
  // The dpi bounds are checked by the handler, not declared here.
  return {.name = "pdf_render_pages",
          .label = "渲染 PDF 页面",
          .description = "Render PDF pages to PNG in .cache/pdf/ (cached). Usually unnecessary — pdf_read renders internally when "
          "vision is needed. Use for manual image_read workflows.",
          .parameters = nlohmann::json::parse(R"json({
            "type": "object",
            "properties": {
              "path": {"type": "string", "description": "Project-relative PDF path"},
              "pages": {"type": "string", "description": "1-based pages: all, 1-4, or 1,3,5 (default all)"},
              "dpi": {"type": "integer", "description": "Render DPI (default 150)"}
            },
            "required": ["path"]
          })json"),
          .handler = handler_not_built,
          .plan = plan_read_path};
}

}  // namespace pennorak::tools
