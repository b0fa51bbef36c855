#include "tools/office.h"

namespace pennorak::tools {

using nlohmann::json;

ToolSpec office_read_to_markdown_spec() {
  json parameters = {
      {"type", "object"},
      {"properties", {{"path", {{"type", "string"}}}}},
      {"required", json::array({"path"})},
  };
  return {std::move(parameters), "office_read_to_markdown",
          "Read Office documents (docx/xlsx/pptx/doc/xls/ppt) or PDF as plain PDFium Markdown without vision "
          "judging. For PDF content, default to pdf_read; use this only when you explicitly need PDFium text without "
          "judge/vision overhead.",
          handler_not_built};
}

ToolSpec office_convert_spec() {
  json parameters = {
      {"type", "object"},
      {"properties",
       {
           {"path", {{"type", "string"}, {"description", "Source legacy file path"}}},
           {"out_path",
            {{"type", "string"}, {"description", "Optional output path; must end with -converted.{docx|xlsx|pptx}"}}},
       }},
      {"required", json::array({"path"})},
  };
  return {std::move(parameters), "office_convert",
          "Convert legacy Office (.doc/.xls/.ppt) to OOXML only when required (OOXML edit/unpack, "
          "excel_write/xlsx_recalc, user asks for .docx/.xlsx/.pptx output). Do NOT use for read-only analysis "
          "— use office_read_to_markdown or data_query on .xls instead. Conversion may lose formatting; "
          "output must use -converted suffix.",
          handler_not_built};
}

}  // namespace pennorak::tools
