/*
 * Prints an HTML page to PDF through the application handle and publishes the result. Control runs
 * from parsed arguments to a print into a temporary file, then through checks on that file's size
 * and page count, and last to publishing it at the requested output. Each failure after the print
 * starts removes the temporary file before its error is returned.
 */
#include "tools/export/html_export/print.h"

#include <limits>
#include <system_error>

#include "core/atomic_write.h"
#include "core/sandbox.h"
#include "tools/export/typst_export/compile.h"

namespace pennorak::tools {
namespace fs = std::filesystem;

core::HtmlPrintRequest html_print_request(const ToolContext& ctx, const HtmlToPdfArgs& args, const fs::path& temp,
                                          const HtmlExportTiming& timing) {
  core::HtmlPrintRequest r;
  std::error_code ec;
  // Root and page are resolved separately, and each falls back to the path as given, so building
  // the request cannot fail.
  r.root = fs::canonical(ctx.project_root, ec);
  if (ec) r.root = ctx.project_root;
  r.page = fs::canonical(args.input, ec);
  if (ec) r.page = args.input;
  r.output = temp;
  r.letter = args.page_size == "Letter";
  r.landscape = args.landscape;
  r.margin_mm = args.margin_mm;
  r.limit = timing.limit;
  r.settle = timing.settle;
  r.cancel = ctx.cancel;
  return r;
}

ToolResult export_html_to_pdf(const ToolContext& ctx, const nlohmann::json& args, const HtmlExportTiming& timing) {
  auto parsed = parse_html_to_pdf_args(ctx, args);
  if (!parsed) return std::unexpected(parsed.error());
  if (!ctx.app) return std::unexpected(ToolError::execution("html_to_pdf requires AppHandle; use async registry path"));

  // An input that cannot be resolved is refused here, before a temporary path is made;
  // html_print_request would carry on with the unresolved path.
  std::error_code ec;
  fs::path page = fs::canonical(parsed->input, ec);
  if (ec) return std::unexpected(ToolError::execution("无法解析 HTML 路径: " + ec.message()));

  // The print writes a temporary file; a failed or stopped print leaves
  // neither it nor a half-written output behind.
  auto made = typst_temp_pdf_path();
  if (!made) return std::unexpected(ToolError::execution("无法写入暂存 PDF: " + made.error()));
  const fs::path temp = *made;
  auto printed = ctx.app->print_html_to_pdf(html_print_request(ctx, *parsed, temp, timing));
  if (!printed) {
    remove_file_quietly(temp);
    if (printed.error().kind == core::HtmlPrintFailure::Kind::TimedOut) {
      // Whole seconds, rounded toward zero: the default 30000 ms reads as 30, 1500 ms would read
      // as 1.
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(timing.limit).count();
      return std::unexpected(ToolError::execution("html_to_pdf 超时（" + std::to_string(secs) + "s）"));
    }
    return std::unexpected(ToolError::execution(printed.error().text));
  }
  // A print that reports success may still have left no file or an empty one, so both end in the
  // same error.
  if (auto size = fs::file_size(temp, ec); ec || size == 0) {
    remove_file_quietly(temp);
    return std::unexpected(ToolError::execution("PDF 文件未生成"));
  }
  auto pages = count_written_pdf_pages(temp);
  if (!pages) {
    remove_file_quietly(temp);
    return std::unexpected(ToolError::execution("读取 PDF 失败: " + pages.error()));
  }
  if (*pages == 0 || *pages > std::numeric_limits<std::uint32_t>::max()) {
    remove_file_quietly(temp);
    return std::unexpected(ToolError::execution("导出的 PDF 无页面"));
  }
  // Publishing comes last, so an existing output is not touched by a print that failed a check
  // above.
  if (auto published = publish_export_pdf(ctx.project_root, temp, parsed->output); !published) {
    remove_file_quietly(temp);
    return std::unexpected(ToolError::execution(published.error()));
  }
  return nlohmann::json{{"path", parsed->out_path}, {"pages", *pages}};
}

}  // namespace pennorak::tools
