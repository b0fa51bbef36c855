/*
 * Deletes pages from a PDF and saves the rest, either for a tool call with JSON arguments or for a
 * caller with resolved paths. Both entries take the output's rewrite lock, load the input, and
 * pass the document to delete_loaded_pages, which checks, removes and saves. The lock lives until
 * the entry returns, so it covers the save too.
 */
#include <algorithm>
#include <optional>

#include "core/sandbox.h"
#include "tools/pdf/pdf_ops/document.h"
#include "tools/pdf/pdf_ops/ops.h"
#include "util/result.h"

namespace pennorak::tools::pdf_ops {
namespace fs = std::filesystem;

ToolResult pdf_delete_pages(const ToolContext& ctx, nlohmann::json args) {
  PNK_TRY(std::string path_arg, required_str_arg(args, "path"));
  PNK_TRY(std::string out_arg, required_str_arg(args, "out_path"));
  auto pages = args.find("pages");
  if (pages == args.end() || !pages->is_array()) return std::unexpected(ToolError::invalid_args("pages required"));
  auto in = ctx.read_path(path_arg);
  if (!in) return std::unexpected(ToolError::sandbox(in.error()));
  auto out = ctx.write_path(out_arg);
  // The output's lock before the input is read, which it may be.
  std::optional<core::Rewrite> rewrite;
  if (out) {
    PNK_TRY(core::Rewrite taken, begin_page_rewrite(ctx.project_root, *out, ctx.cancel));
    rewrite.emplace(std::move(taken));
  }
  // Loaded once: the pages are checked against it and removed from it.
  PNK_TRY(PdfDocument doc, load_pdf_document(ctx.project_root, *in));
  PNK_TRY(std::uint32_t n, page_enumeration_count(doc));
  PNK_TRY(PageList list, parse_page_list(*pages, n));
  // Reported only now, so a load failure or a bad page list takes precedence over a refused output
  // path.
  if (!out) return std::unexpected(ToolError::sandbox(out.error()));
  PNK_TRY(std::uint32_t left,
          delete_loaded_pages(doc, ctx.project_root, *out, std::vector<std::uint64_t>(list.begin(), list.end())));
  return nlohmann::json{{"path", out->string()}, {"pages", left}};
}

std::expected<std::uint32_t, ToolError> delete_pdf_pages(const fs::path& root, const fs::path& in, const fs::path& out,
                                                         const std::vector<std::uint64_t>& pages,
                                                         const util::CancelFlag& cancel) {
  PNK_TRY(core::Rewrite rewrite, begin_page_rewrite(root, out, cancel));
  PNK_TRY(PdfDocument doc, load_pdf_document(root, in));
  return delete_loaded_pages(doc, root, out, pages);
}

// Changes `doc` in memory before saving, so after a failed save it still lacks the pages.
std::expected<std::uint32_t, ToolError> delete_loaded_pages(PdfDocument& doc, const fs::path& root, const fs::path& out,
                                                            const std::vector<std::uint64_t>& pages) {
  PNK_TRY(std::uint32_t m, pdf_page_count(doc));
  if (pages.empty()) return std::unexpected(ToolError::invalid_args("pages 不能为空"));
  // Checked at 64 bits, before narrowing: 4294967297 would otherwise become page 1.
  for (auto p : pages)
    if (p == 0 || p > m) return std::unexpected(page_out_of_range(p, m));
  PageList list(pages.begin(), pages.end());
  // remove_pages relies on distinct pages when it sizes the kept list. For 5 pages, {3, 1, 3}
  // becomes {1, 3} and leaves 3.
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  if (list.size() >= m) return std::unexpected(ToolError::invalid_args("不能删除所有页"));
  PNK_TRY_VOID(remove_pages(doc, list));
  const auto left = static_cast<std::uint32_t>(m - list.size());
  // The check runs on the temporary file, so a wrong page count fails before `out` is replaced.
  PNK_TRY_VOID(save_pdf_document(*doc.qpdf, root, out, {}, verify_written_pdf(out, left)));
  return left;
}

}  // namespace pennorak::tools::pdf_ops
