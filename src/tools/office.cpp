/*
 * Works out which files an Office conversion will touch before it runs, and describes the reading
 * and converting tools to the registry. Reading needs only the shared rule that locks path for
 * reading. Converting has its own rule: it takes an explicit out_path as given, or else derives
 * the target from the source name, so that the derived file is locked as well.
 */
#include "tools/office.h"

#include "tools/changed_paths.h"

#include "tools/io_plan.h"
#include "util/result.h"
#include "util/unicode.h"

namespace pennorak::tools {
namespace {

using core::IoAccess;

// The source read is added first, and this also proves that path is a string, so the pointer
// fetched again further down can be dereferenced without a check.
PlanStep plan_office_convert(Planner& p) {
  PNK_TRY_VOID(p.required("path", IoAccess::Read));
  // An explicit out_path ends the rule here: its suffix is not compared with "-converted" and the
  // source extension is not looked at.
  if (const std::string* out_path = p.str("out_path")) return p.push(*out_path, IoAccess::Write);
  const std::string* path = p.str("path");
  std::string_view name = final_component(*path);
  auto ext = extension_of(name);
  auto mapped = ext ? legacy_ooxml_extension(*ext) : std::nullopt;
  if (!mapped) return {};  // the tool refuses such a source itself
  // Cuts the extension and its dot: "report.doc" has 10 characters, less 3 and 1 leaves "report".
  // The stem must be valid UTF-8 because it becomes part of a new path.
  std::string_view stem = name.substr(0, name.size() - ext->size() - 1);
  if (stem.empty() || !util::is_valid_utf8(stem))
    return std::unexpected(ToolError::invalid_args("source has no filename"));
  std::string output = std::string(stem) + "-converted." + std::string(*mapped);
  // Puts the result beside the source: "docs/report.doc" gives "docs/report-converted.docx". The
  // separator is dropped with the name and written back as "/", so a source with "\" before its
  // name also gets "/" there.
  if (name.size() < path->size()) {
    std::string_view folder = std::string_view(*path).substr(0, path->size() - name.size() - 1);
    output = std::string(folder) + "/" + output;
  }
  return p.push(output, IoAccess::Write);
}

}  // namespace

using nlohmann::json;

ToolSpec office_read_to_markdown_spec() {
  // json::array marks the list explicitly, because the library reads a brace list made only of
  // string-keyed pairs as an object.
  json parameters = {
      {"type", "object"},
      {"properties", {{"path", {{"type", "string"}}}}},
      {"required", json::array({"path"})},
  };
  return {.name = "office_read_to_markdown",
          .label = "读取文档",
          .description = "Read Office documents (docx/xlsx/pptx/doc/xls/ppt) or PDF as plain PDFium Markdown without vision "
          "judging. For PDF content, default to pdf_read; use this only when you explicitly need PDFium text without "
          "judge/vision overhead.",
          .parameters = std::move(parameters),
          .handler = handler_not_built,
          .plan = plan_read_path};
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
  return {.name = "office_convert",
          .label = "转换 Office 格式",
          .description = "Convert legacy Office (.doc/.xls/.ppt) to OOXML only when required (OOXML edit/unpack, "
          "excel_write/xlsx_recalc, user asks for .docx/.xlsx/.pptx output). Do NOT use for read-only analysis "
          "— use office_read_to_markdown or data_query on .xls instead. Conversion may lose formatting; "
          "output must use -converted suffix.",
          .parameters = std::move(parameters),
          .handler = handler_not_built,
          .plan = plan_office_convert,
          .changed_paths = changed_result_path};
}

}  // namespace pennorak::tools
