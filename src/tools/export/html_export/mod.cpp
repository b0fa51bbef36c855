/*
 * Checks the arguments of an HTML to PDF export and describes the tool to the registry. The
 * handler passes its arguments on to export_html_to_pdf; parse_html_to_pdf_args turns such
 * arguments into an HtmlToPdfArgs. It settles the source page first, then the output path and its
 * parent folder, and last the page options, stopping at the first error.
 */
#include "tools/export/html_export/mod.h"

#include "tools/io_plan.h"

#include "tools/changed_paths.h"

#include <system_error>

#include "core/sandbox.h"
#include "tools/export/export_args.h"
#include "tools/export/html_export/print.h"
#include "util/result.h"
#include "util/unicode.h"

namespace pennorak::tools {
namespace fs = std::filesystem;

namespace {

// Native path bytes need not be valid UTF-8, and the messages built from them must be.
std::string display(const fs::path& p) { return util::to_utf8_lossy(p.native()); }

ToolResult html_to_pdf_handler(const ToolContext& ctx, nlohmann::json args) { return export_html_to_pdf(ctx, args); }

}  // namespace

std::expected<fs::path, std::string> resolve_html_input(const fs::path& resolved) {
  std::error_code ec;
  // Folders are tested first, so a folder named site.html is searched for its index.html and not
  // taken as a page. The error_code overloads do not throw; a failed query counts as no.
  if (fs::is_directory(resolved, ec)) {
    fs::path index = resolved / "index.html";
    if (fs::is_regular_file(index, ec)) return index;
    return std::unexpected("目录 " + display(resolved) + " 下未找到 index.html");
  }
  // The comparison is case-sensitive: page.html is accepted, page.HTML and page.htm are not.
  if (resolved.extension() == ".html") return resolved;
  return std::unexpected("不支持的输入类型: " + display(resolved) + "（需要 .html 文件或含 index.html 的目录）");
}

std::expected<HtmlToPdfArgs, ToolError> parse_html_to_pdf_args(const ToolContext& ctx,
                                                               const nlohmann::json& args) {
  auto paths = read_export_paths(ctx, args);
  if (!paths) return std::unexpected(paths.error());
  auto input = resolve_html_input(paths->source);
  if (!input) return std::unexpected(ToolError::execution(input.error()));
  // The two differ only when a folder was replaced by its index.html; a page named directly was
  // already resolved by read_export_paths.
  if (*input != paths->source) {
    // index.html was not resolved by the sandbox: a link there must not let
    // the print read a page from outside the project.
    auto inside = core::canonicalize_within_root(ctx.project_root, *input);
    if (!inside) return std::unexpected(ToolError::sandbox(inside.error()));
  }

  auto output = ctx.write_path(paths->out_path);
  if (!output) return std::unexpected(ToolError::sandbox(output.error()));
  // Comes after the source checks, so a missing or unsupported page is refused before the output
  // folder is dealt with.
  PNK_TRY_VOID(ensure_parent_dir(ctx.project_root, *output));

  // Starts from the same defaults the schema names: A4, 15 mm, portrait. The options below
  // overwrite them only when present.
  HtmlToPdfArgs parsed{*input, *output, paths->out_path, "A4", 15, false};
  if (args.is_object()) {
    // A value of the wrong type is ignored and the default stays, so page_size 5 means A4, while
    // the string "A5" is an error.
    if (auto it = args.find("page_size"); it != args.end() && it->is_string()) {
      const auto& size = it->get_ref<const std::string&>();
      if (size != "A4" && size != "Letter")
        return std::unexpected(ToolError::invalid_args("page_size must be A4 or Letter"));
      parsed.page_size = size;
    }
    if (auto it = args.find("margin_mm"); it != args.end() && it->is_number()) parsed.margin_mm = it->get<double>();
    if (auto it = args.find("landscape"); it != args.end() && it->is_boolean()) parsed.landscape = it->get<bool>();
  }
  // Written as a negated range so that NaN, which fails both comparisons, is refused too. 0 and
  // 100 themselves are accepted.
  if (!(parsed.margin_mm >= 0 && parsed.margin_mm <= 100))
    return std::unexpected(ToolError::invalid_args("margin_mm must be between 0 and 100"));
  return parsed;
}

// The schema repeats the defaults and page sizes that parse_html_to_pdf_args applies on its own,
// so a change to one needs the same change in the other. The 0 to 100 margin limit is enforced
// only there.
ToolSpec html_to_pdf_spec() {
  return {.name = "html_to_pdf",
          .label = "HTML 导出 PDF",
          .description = "Export an existing HTML file (or directory with index.html) in the project sandbox to PDF via system "
          "WebView. Independent of html-report generation — input HTML may come from any source. Does not require "
          "skill_read.",
          .parameters = nlohmann::json::parse(R"json({
            "type": "object",
            "properties": {
              "path": {
                "type": "string",
                "description": "Project-relative .html file or directory containing index.html"
              },
              "out_path": {"type": "string", "description": "Output .pdf path in sandbox"},
              "page_size": {"type": "string", "enum": ["A4", "Letter"], "default": "A4"},
              "landscape": {"type": "boolean", "default": false},
              "margin_mm": {"type": "number", "default": 15, "description": "Page margin in millimeters"}
            },
            "required": ["path", "out_path"]
          })json"),
          .handler = html_to_pdf_handler,
          .plan = plan_read_path_write_out,
          .changed_paths = changed_arg_out_path};
}

}  // namespace pennorak::tools
