/*
 * Runs the PDF export from tool arguments to tool result and declares the specs of the three Typst
 * tools. An export resolves its paths, compiles into a temporary PDF under a deadline and a memory
 * limit, and only then publishes that file to the output path. The compile's outcome is a variant:
 * a stopped sidecar becomes a plain execution error, a document that does not compile becomes a
 * structured error with its diagnostics, and a finished PDF goes on to publishing.
 */
#include "tools/export/typst_export/mod.h"

#include <system_error>
#include <variant>

#include "core/sandbox.h"
#include "tools/changed_paths.h"
#include "tools/export/export_args.h"
#include "tools/io_plan.h"
#include "tools/export/typst_export/compile.h"
#include "tools/export/typst_export/templates.h"
#include "util/result.h"
#include "util/unicode.h"

namespace pennorak::tools {
namespace fs = std::filesystem;

namespace {

nlohmann::json warnings_json(const std::vector<TypstWarning>& warnings) {
  auto list = nlohmann::json::array();
  for (const auto& w : warnings) list.push_back(to_json(w));
  return list;
}

// Rounds towards zero, so 90500 ms is reported as 90.
long long whole_seconds(std::chrono::milliseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// Adapts the export to the two-argument handler signature, leaving the time and memory limits at
// their defaults.
ToolResult typst_to_pdf_handler(const ToolContext& ctx, nlohmann::json args) { return export_typst_to_pdf(ctx, args); }

}  // namespace

// Accepts a .typ file or a folder that directly holds main.typ, and returns the file to compile.
// Each other case gets its own error text, so the caller can tell a wrong extension from a missing
// main.typ or a missing path.
std::expected<fs::path, std::string> resolve_typst_entry(const fs::path& path) {
  std::error_code ec;
  // With an error code this call does not throw; a missing path gives a status that fails each
  // test below and ends at the last return.
  auto status = fs::status(path, ec);
  if (fs::is_regular_file(status)) {
    if (equals_ascii_ci(path.extension().native(), ".typ")) return path;
    return std::unexpected(std::string("path must be a .typ file or a directory containing main.typ"));
  }
  if (fs::is_directory(status)) {
    fs::path main = path / "main.typ";
    if (fs::is_regular_file(main, ec)) return main;
    return std::unexpected("目录缺少 main.typ: " + util::to_utf8_lossy(path.native()));
  }
  // A FIFO or a device is there, but is nothing to compile.
  if (fs::exists(status)) return std::unexpected(core::SandboxError::not_regular_file().text());
  return std::unexpected(std::string("path does not exist"));
}

// Checks the source before the output, and calls ensure_parent_dir last, so a request refused for
// its paths never gets as far as preparing an output folder.
std::expected<TypstExportArgs, ToolError> parse_typst_to_pdf_args(const ToolContext& ctx,
                                                                  const nlohmann::json& args) {
  auto paths = read_export_paths(ctx, args);
  if (!paths) return std::unexpected(paths.error());
  auto entry = resolve_typst_entry(paths->source);
  if (!entry) return std::unexpected(ToolError::execution(entry.error()));

  auto out = ctx.write_path(paths->out_path);
  if (!out) return std::unexpected(ToolError::sandbox(out.error()));
  PNK_TRY_VOID(ensure_parent_dir(ctx.project_root, *out));

  // Keeps the output path twice: the resolved one is written to, and the one from the arguments is
  // echoed in the result.
  return TypstExportArgs{*entry, *out, paths->out_path, ctx.project_root};
}

ToolResult export_typst_to_pdf(const ToolContext& ctx, const nlohmann::json& args, std::chrono::milliseconds limit,
                               std::uint64_t memory) {
  auto parsed = parse_typst_to_pdf_args(ctx, args);
  if (!parsed) return std::unexpected(parsed.error());
  // The clock starts after the arguments are resolved. The deadline is handed to the compile only,
  // so publishing is not limited by it, and a steady clock keeps system time changes from moving
  // it.
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto outcome = compile_typst_to_pdf(parsed->root, parsed->entry, deadline, ctx.cancel, memory);

  if (auto* stopped = std::get_if<SidecarFailure>(&outcome)) {
    switch (stopped->kind) {
      case SidecarFailure::Kind::TimedOut:
        return std::unexpected(
            ToolError::execution("typst_to_pdf 超时（" + std::to_string(whole_seconds(limit)) + "s）"));
      case SidecarFailure::Kind::Cancelled:
        return std::unexpected(ToolError::execution("typst_to_pdf 已取消"));
      case SidecarFailure::Kind::OutOfMemory:
        // The limit is in bytes, and the shift turns it into MiB: 536870912 >> 20 is 512.
        return std::unexpected(ToolError::execution("typst_to_pdf 内存超限（" + std::to_string(memory >> 20) +
                                                    " MiB）：文档所需内存超过上限，编译已停止"));
      // Leaves the switch for the general message below, which carries the sidecar's own text.
      case SidecarFailure::Kind::Failed:
        break;
    }
    return std::unexpected(ToolError::execution("typst 编译线程失败: " + stopped->text));
  }
  if (auto* failed = std::get_if<TypstExportFailure>(&outcome)) {
    auto diagnostics = nlohmann::json::array();
    for (const auto& d : failed->diagnostics) diagnostics.push_back(to_json(d));
    // The model gets this object as it is, and no file counts as changed.
    return std::unexpected(ToolError::structured({{"error", "typst 编译失败"},
                                                  {"diagnostics", std::move(diagnostics)},
                                                  {"warnings", warnings_json(failed->warnings)}}));
  }
  // The other two alternatives have returned by now, so this get cannot throw.
  auto& done = std::get<TypstExportOutput>(outcome);
  if (auto published = publish_export_pdf(parsed->root, done.temp_pdf, parsed->out); !published) {
    // Publishing removes the temporary file itself once it has opened it, so this matters when the
    // open failed. A second removal is harmless because errors are ignored.
    remove_file_quietly(done.temp_pdf);
    return std::unexpected(ToolError::execution(published.error()));
  }
  nlohmann::json result{{"path", parsed->out_path}, {"pages", done.pages}};
  // A success has the "warnings" key only when there are some, whereas the failure object above
  // carries it even when the list is empty.
  if (!done.warnings.empty()) result["warnings"] = warnings_json(done.warnings);
  return result;
}

// Unlike the two template specs, this one sets a plan and changed_paths, because it takes an
// output path and writes a file there.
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
          .handler = typst_to_pdf_handler,
          .plan = plan_read_path_write_out,
          .changed_paths = changed_arg_out_path};
}

// The empty properties object declares that the tool takes no arguments.
ToolSpec typst_list_templates_spec() {
  return {.name = "typst_list_templates",
          .label = "列出 Typst 模板",
          .description = "List built-in Typst syntax guide and scene templates (report/exam/paper/lecture × zh/en). New-document "
          "workflow step 2 (after syntax/typst-guide); pass ids to typst_read_template.",
          .parameters = nlohmann::json::parse(R"json({"type": "object", "properties": {}})json"),
          .handler = typst_list_templates};
}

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
          .handler = typst_read_template};
}

}  // namespace pennorak::tools
