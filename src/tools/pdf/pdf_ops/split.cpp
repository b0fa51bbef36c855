#include <fcntl.h>

#include <fmt/format.h>
#include <qpdf/QPDFWriter.hh>

#include "core/sandbox.h"
#include "tools/pdf/pdf_ops/document.h"
#include "tools/pdf/pdf_ops/ops.h"
#include "util/result.h"

namespace pennorak::tools::pdf_ops {
namespace fs = std::filesystem;

ToolResult pdf_split(const ToolContext& ctx, nlohmann::json args) {
  PNK_TRY(std::string path_arg, required_str_arg(args, "path"));
  auto in = ctx.read_path(path_arg);
  if (!in) return std::unexpected(ToolError::sandbox(in.error()));
  auto mode = args.find("mode");
  bool burst = mode != args.end() && mode->is_string() && mode->get_ref<const std::string&>() == "burst";
  if (burst) {
    PNK_TRY(std::string dir_arg, required_str_arg(args, "out_dir"));
    auto dir = ctx.write_path(dir_arg);
    if (!dir) return std::unexpected(ToolError::sandbox(dir.error()));
    PNK_TRY(std::vector<std::string> files, burst_pdf(ctx.project_root, *in, *dir, ctx.cancel));
    return nlohmann::json{{"files", files}};
  }
  PNK_TRY(std::string ranges, required_str_arg(args, "ranges"));
  PNK_TRY(std::string out_arg, required_str_arg(args, "out_path"));
  auto out = ctx.write_path(out_arg);
  if (!out) return std::unexpected(ToolError::sandbox(out.error()));
  PNK_TRY(std::uint32_t pages, extract_pdf_ranges(ctx.project_root, *in, ranges, *out));
  return nlohmann::json{{"path", out->string()}, {"pages", pages}};
}

std::expected<std::uint32_t, ToolError> extract_pdf_ranges(const fs::path& root, const fs::path& in, std::string_view ranges,
                                                           const fs::path& out) {
  PNK_TRY(PdfDocument doc, load_pdf_document(root, in));
  PNK_TRY(std::uint32_t n, pdf_page_count(doc));
  PNK_TRY(PageList keep, parse_page_ranges(ranges, n));
  PageList drop;
  for (std::uint32_t p = 1, k = 0; p <= n; ++p) {
    if (k < keep.size() && keep[k] == p)
      ++k;
    else
      drop.push_back(p);
  }
  PNK_TRY_VOID(remove_pages(doc, drop));
  const auto pages = static_cast<std::uint32_t>(keep.size());
  PNK_TRY_VOID(save_pdf_document(*doc.qpdf, root, out, {}, verify_written_pdf(out, pages)));
  return pages;
}

std::expected<std::vector<std::string>, ToolError> burst_pdf(const fs::path& root, const fs::path& in, const fs::path& out_dir,
                                                             const util::CancelFlag& cancel) {
  PNK_TRY(PdfDocument doc, load_pdf_document(root, in));
  PNK_TRY(std::uint32_t n, pdf_page_count(doc));
  if (auto made = core::create_project_dirs(root, out_dir); !made) return std::unexpected(write_failure(made.error()));
  auto folder = core::open_beneath(root, out_dir, O_RDONLY | O_DIRECTORY);
  if (!folder) return std::unexpected(write_failure(folder.error()));
  // One load for all pages: each file is the document with the other pages
  // removed, without parsing the file and deleting pages again for each.
  PNK_TRY(SinglePageView view, SinglePageView::open(doc));
  // A page's file holds its few objects plainly, as qpdf splits pages: to
  // keep the input's object streams the writer would look through every
  // object of the input for each page.
  const WriterSetup one_page_writer = [](QPDFWriter& w) { w.setObjectStreamMode(qpdf_o_disable); };
  std::vector<std::string> files;
  for (std::uint32_t p = 1; p <= n; ++p) {
    if (cancel && cancel->is_cancelled()) return std::unexpected(ToolError::execution("cancelled"));
    PNK_TRY_VOID(view.show(p));
    fs::path file = out_dir / fmt::format("page_{}.pdf", p);
    PNK_TRY_VOID(save_pdf_in_folder(*doc.qpdf, *folder, file, one_page_writer, verify_written_pdf(file, 1)));
    files.push_back(file.string());
  }
  return files;
}

}  // namespace pennorak::tools::pdf_ops
