/*
 * Sets the /Rotate entry of the chosen pages and saves the result. The tool handler and
 * rotate_pdf_pages both take the output's write lock, load the input and hand over to
 * rotate_loaded_pages, which changes the document and writes it. The lock has to come before the
 * load and last through the save, because the output may be the input.
 */
#include <fmt/format.h>
#include <limits>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include "core/sandbox.h"
#include "tools/pdf/pdf_ops/document.h"
#include "tools/pdf/pdf_ops/ops.h"
#include "util/result.h"

namespace pennorak::tools::pdf_ops {
namespace fs = std::filesystem;
namespace {

// The % operator keeps the sign of v, so -90 stays -90 and becomes 270 here, while 450 becomes 90.
std::int64_t euclid_mod_360(std::int64_t v) {
  std::int64_t r = v % 360;
  return r < 0 ? r + 360 : r;
}

// The rotation the page shows with: its own /Rotate, else the nearest one
// up its page tree; anything but an integer counts as none.
std::int64_t effective_rotation(QPDFPageObjectHelper& page) {
  QPDFObjectHandle r = page.getAttribute("/Rotate", false);
  if (r.isInteger()) return r.getIntValue();
  return 0;
}

}  // namespace

ToolResult pdf_rotate(const ToolContext& ctx, nlohmann::json args) {
  PNK_TRY(std::string path_arg, required_str_arg(args, "path"));
  PNK_TRY(std::string out_arg, required_str_arg(args, "out_path"));
  auto rot = args.find("rotation");
  std::int64_t angle = 0;
  // An unsigned value also counts as an integer for the JSON library, so it is excluded here and
  // gets its own limit check below, which keeps the cast from turning it negative.
  if (rot != args.end() && rot->is_number_integer() && !rot->is_number_unsigned())
    angle = rot->get<std::int64_t>();
  else if (rot != args.end() && rot->is_number_unsigned() &&
           rot->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    angle = static_cast<std::int64_t>(rot->get<std::uint64_t>());
  else
    return std::unexpected(ToolError::invalid_args("rotation required"));
  auto mode = args.find("mode");
  bool relative = mode != args.end() && mode->is_string() && mode->get_ref<const std::string&>() == "relative";

  auto in = ctx.read_path(path_arg);
  if (!in) return std::unexpected(ToolError::sandbox(in.error()));
  // A refused output path is reported only after the page list has been checked, so errors in
  // pages come first.
  auto out = ctx.write_path(out_arg);
  // The output's lock before the input is read, which it may be.
  std::optional<core::Rewrite> rewrite;
  // The lock moves into the outer optional so that it outlives this block and is held until the
  // handler returns, after the save.
  if (out) {
    PNK_TRY(core::Rewrite taken, begin_page_rewrite(ctx.project_root, *out, ctx.cancel));
    rewrite.emplace(std::move(taken));
  }
  // Loaded once: the pages are checked against it and rotated in it.
  std::optional<PageList> list;
  std::optional<PdfDocument> doc;
  auto pages = args.find("pages");
  if (pages != args.end() && pages->is_array()) {
    PNK_TRY(doc, load_pdf_document(ctx.project_root, *in));
    // A document without pages gives 0 here, so the first listed page is reported as out of range.
    PNK_TRY(std::uint32_t n, page_enumeration_count(*doc));
    PNK_TRY(list, parse_page_list(*pages, n));
  }
  if (!out) return std::unexpected(ToolError::sandbox(out.error()));
  if (angle % 90 != 0) return std::unexpected(ToolError::invalid_args("旋转角度必须为 90 的倍数"));
  if (!doc) {
    PNK_TRY(doc, load_pdf_document(ctx.project_root, *in));
  }
  PNK_TRY(std::uint32_t rotated, rotate_loaded_pages(*doc, ctx.project_root, *out, angle, relative, list));
  return nlohmann::json{{"path", out->string()}, {"rotated", rotated}};
}

std::expected<std::uint32_t, ToolError> rotate_pdf_pages(const fs::path& root, const fs::path& in, const fs::path& out, std::int64_t angle,
                                                         bool relative, const std::optional<PageList>& pages,
                                                         const util::CancelFlag& cancel) {
  // Checked first, so a bad angle neither waits for the lock nor loads the file.
  if (angle % 90 != 0) return std::unexpected(ToolError::invalid_args("旋转角度必须为 90 的倍数"));
  PNK_TRY(core::Rewrite rewrite, begin_page_rewrite(root, out, cancel));
  PNK_TRY(PdfDocument doc, load_pdf_document(root, in));
  return rotate_loaded_pages(doc, root, out, angle, relative, pages);
}

// The caller holds the output's lock. Pages must be distinct: in relative mode a page listed twice
// would be turned twice, as the second pass reads what the first wrote.
std::expected<std::uint32_t, ToolError> rotate_loaded_pages(PdfDocument& doc, const fs::path& root, const fs::path& out,
                                                            std::int64_t angle, bool relative,
                                                            const std::optional<PageList>& pages) {
  if (angle % 90 != 0) return std::unexpected(ToolError::invalid_args("旋转角度必须为 90 的倍数"));
  PNK_TRY(std::uint32_t n, pdf_page_count(doc));
  PageList list;
  if (pages) {
    for (auto p : *pages)
      if (p == 0 || p > n) return std::unexpected(page_out_of_range(p, n));
    list = *pages;
  } else {
    for (std::uint32_t p = 1; p <= n; ++p) list.push_back(p);
  }
  const std::int64_t absolute = euclid_mod_360(angle);
  try {
    auto all = QPDFPageDocumentHelper(*doc.qpdf).getAllPages();
    for (auto p : list) {
      if (p > all.size()) return std::unexpected(ToolError::execution(fmt::format("page {} not found", p)));
      QPDFPageObjectHelper& page = all[p - 1];
      QPDFObjectHandle dict = page.getObjectHandle();
      if (!dict.isDictionary()) return std::unexpected(ToolError::execution(fmt::format("page {} is not a dictionary", p)));
      // Both parts are reduced before they are added, so a huge angle cannot overflow the sum. A
      // page showing at 270 turned by a relative 180 gives 450, stored as 90; in absolute mode it
      // gets 180.
      std::int64_t value = relative ? euclid_mod_360(absolute + euclid_mod_360(effective_rotation(page))) : absolute;
      // The entry goes on the page itself and overrides an inherited one, leaving other pages
      // under the same tree node as they were.
      dict.replaceKey("/Rotate", QPDFObjectHandle::newInteger(value));
    }
  } catch (const std::exception& e) {
    return std::unexpected(ToolError::execution(e.what()));
  }
  // Rotation keeps the page count, so a written file without exactly n pages fails the check
  // before it can replace the target.
  PNK_TRY_VOID(save_pdf_document(*doc.qpdf, root, out, {}, verify_written_pdf(out, n)));
  return static_cast<std::uint32_t>(list.size());
}

}  // namespace pennorak::tools::pdf_ops
