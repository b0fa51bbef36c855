/*
 * Declares the tool that reads a PDF, with the schema in a function of its own that the spec
 * function calls to fill `parameters`. The spec carries a general description and two more, one
 * worded for turns with vision and one for text-only turns. Both functions build their result anew
 * on each call and keep no state.
 */
#include "tools/pdf_read.h"

#include "tools/io_plan.h"

namespace pennorak::tools {

nlohmann::json pdf_read_parameters() {
  // `pages` is declared a string, but the reader also takes an array of
  // page numbers, as its description tells the model.
  return nlohmann::json::parse(R"json({
    "type": "object",
    "properties": {
      "path": {"type": "string", "description": "Project-relative PDF path"},
      "pages": {
        "type": "string",
        "description": "Optional 1-based page range (default all); also accepts array e.g. [1,3]"
      },
      "dpi": {"type": "integer", "description": "Render DPI when vision runs (default 150, 72-300)"}
    },
    "required": ["path"]
  })json");
}

// The page limits in the vision text are prose for the model: up to 4, 5 to 20, and over 20 cover
// every count without a gap. A changed limit has to be changed in this wording too.
ToolSpec pdf_read_spec() {
  return {.name = "pdf_read",
          .label = "读取 PDF",
          .description = "Read PDF intelligently: extracts text first; on vision models judges whether full page "
                         "vision is needed. Pass path only.",
          .parameters = pdf_read_parameters(),
          .handler = handler_not_built,
          .plan = plan_read_path,
          .flags = {.runs_in_batch = true},
          .turn_description_vision =
              "Read PDF intelligently. Pass path only — extracts text first. PDFs with ≤4 pages go directly to full "
              "vision (no judge). PDFs over 20 pages return PDFium text only (no vision) to save tokens. PDFs with "
              "5–20 pages may judge whether full page vision is needed. For PDFium-only without judging, use "
              "office_read_to_markdown.",
          .turn_description_text = "Read PDF via PDFium text extraction. Pass path only. Scan PDFs with no text "
                                   "layer require a vision-capable model (e.g. Kimi K2.6)."};
}

}  // namespace pennorak::tools
