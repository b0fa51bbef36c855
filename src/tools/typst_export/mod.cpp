/*
 * Turns the arguments of a Typst export into resolved paths and describes the three Typst tools to
 * the registry. resolve_typst_entry settles which file is compiled, and parse_typst_to_pdf_args
 * joins it with an output path resolved against the project root. typst_to_pdf_stub runs the same
 * parsing but ends in an error even for good arguments.
 */
#include "tools/typst_export/mod.h"

#include "tools/io_plan.h"

#include "tools/changed_paths.h"

#include <system_error>

#include "core/sandbox.h"
#include "tools/export_args.h"
#include "util/unicode.h"

namespace pennorak::tools {
namespace fs = std::filesystem;

namespace {


}  // namespace

// Maps the named path to one source file: notes.typ gives itself, a folder gives its main.typ, and
// notes.txt is refused. Links are followed, since fs::status looks at their target.
std::expected<fs::path, std::string> resolve_typst_entry(const fs::path& path) {
  std::error_code ec;
  // The error_code overload keeps a failed lookup from throwing. The resulting status matches
  // neither test below, so a missing path and one that cannot be examined both end as "path does
  // not exist".
  auto status = fs::status(path, ec);
  if (fs::is_regular_file(status)) {
    // A file named just .typ is refused as well, because std::filesystem treats a lone leading dot
    // as part of the name and reports no extension.
    if (equals_ascii_ci(path.extension().native(), ".typ")) return path;
    return std::unexpected(std::string("path must be a .typ file or a directory containing main.typ"));
  }
  if (fs::is_directory(status)) {
    fs::path main = path / "main.typ";
    if (fs::is_regular_file(main, ec)) return main;
    return std::unexpected("目录缺少 main.typ: " + util::to_utf8_lossy(path.native()));
  }
  return std::unexpected(std::string("path does not exist"));
}

std::expected<TypstExportArgs, ToolError> parse_typst_to_pdf_args(const ToolContext& ctx,
                                                                  const nlohmann::json& args) {
  auto paths = read_export_paths(ctx, args);
  if (!paths) return std::unexpected(paths.error());
  // The source is settled before the output, so a wrong source fails without the output path being
  // looked at. Its plain text is wrapped as Execution, whereas a refused output path stays a
  // sandbox error.
  auto entry = resolve_typst_entry(paths->source);
  if (!entry) return std::unexpected(ToolError::execution(entry.error()));

  auto out = core::resolve_write_path(ctx.project_root, paths->out_path);
  if (!out) return std::unexpected(ToolError::sandbox(out.error()));
  if (auto made = ensure_parent_dir(*out); !made) return std::unexpected(made.error());

  // Holds the output twice, as the resolved path and in the form read_export_paths returned. The
  // values are positional, so their order must match the fields of TypstExportArgs.
  return TypstExportArgs{*entry, *out, paths->out_path, ctx.project_root};
}

// Argument errors come out first and unchanged; the closing error is reached only when parsing
// succeeded.
ToolResult typst_to_pdf_stub(const ToolContext& ctx, nlohmann::json args) {
  auto parsed = parse_typst_to_pdf_args(ctx, args);
  if (!parsed) return std::unexpected(parsed.error());
  return std::unexpected(ToolError::execution("typst_to_pdf requires async registry path"));
}

// The schema is parsed from text when the entry is built, so a JSON mistake in it throws at run
// time and does not stop compilation.
ToolSpec typst_to_pdf_spec() {
  return {.name = "typst_to_pdf",
          .label = "Typst 导出 PDF",
          .description = "Compile a Typst (.typ) file or directory with main.typ in the project sandbox to PDF. Prerequisite: "
          "typst_read_template syntax/typst-guide once per conversation. New or heavily rewritten documents: also "
          "typst_list_templates and typst_read_template (scene) before writing .typ. Recompile-only edits may skip "
          "list/scene. Import built-ins via #import \"/pennorak/typst/...\". On compile failure: read structured "
          "diagnostics (file/line/snippet/fix_guidance) and use fs_patch for minimal local fixes; do NOT rewrite the "
          "entire .typ.",
          .parameters = nlohmann::json::parse(R"json({
            "type": "object",
            "properties": {
              "path": {"type": "string", "description": "Project-relative .typ file or directory containing main.typ"},
              "out_path": {"type": "string", "description": "Output .pdf path in sandbox"}
            },
            "required": ["path", "out_path"]
          })json"),
          .handler = handler_not_built,
          .plan = plan_read_path_write_out,
          .changed_paths = changed_arg_out_path};
}

// Takes no arguments, hence the empty properties. Neither this entry nor the next sets a plan,
// since both deal in built-in texts.
ToolSpec typst_list_templates_spec() {
  return {.name = "typst_list_templates",
          .label = "列出 Typst 模板",
          .description = "List built-in Typst syntax guide and scene templates (report/exam/paper/lecture × zh/en). New-document "
          "workflow step 2 (after syntax/typst-guide); pass ids to typst_read_template.",
          .parameters = nlohmann::json::parse(R"json({"type": "object", "properties": {}})json"),
          .handler = handler_not_built};
}

// The syntax guide and the scene templates share the one template parameter, so syntax/typst-guide
// is an id like report/report-zh.
ToolSpec typst_read_template_spec() {
  return {.name = "typst_read_template",
          .label = "读取 Typst 模板",
          .description = "Read built-in Typst syntax guide (syntax/typst-guide) or scene template source (e.g. report/report-zh). "
          "Workflow: step 1 = guide (once per conversation); step 3 = one scene template before writing a new .typ.",
          .parameters = nlohmann::json::parse(R"json({
            "type": "object",
            "properties": {
              "template": {"type": "string", "description": "Template id, e.g. report/report-zh, exam/exam-en"}
            },
            "required": ["template"]
          })json"),
          .handler = handler_not_built};
}

}  // namespace pennorak::tools
