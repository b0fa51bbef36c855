#include <fmt/format.h>
#include <memory>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include "core/sandbox.h"
#include "tools/pdf/pdf_ops/document.h"
#include "tools/pdf/pdf_ops/ops.h"
#include "util/result.h"

namespace pennorak::tools::pdf_ops {
namespace fs = std::filesystem;

ToolResult pdf_merge(const ToolContext& ctx, nlohmann::json args) {
  auto inputs = args.is_object() ? args.find("inputs") : args.end();
  if (!args.is_object() || inputs == args.end() || !inputs->is_array())
    return std::unexpected(ToolError::invalid_args("inputs required"));
  if (inputs->empty()) return std::unexpected(ToolError::invalid_args("至少需要一个输入 PDF"));
  PNK_TRY(std::string out_arg, required_str_arg(args, "out_path"));
  std::vector<fs::path> paths;
  for (const auto& item : *inputs) {
    if (!item.is_string()) return std::unexpected(ToolError::invalid_args("inputs 须为字符串数组"));
    auto resolved = ctx.read_path(item.get_ref<const std::string&>());
    if (!resolved) return std::unexpected(ToolError::sandbox(resolved.error()));
    paths.push_back(std::move(*resolved));
  }
  auto out = ctx.write_path(out_arg);
  if (!out) return std::unexpected(ToolError::sandbox(out.error()));
  PNK_TRY(std::uint32_t pages, merge_pdfs(ctx.project_root, paths, *out, ctx.cancel));
  return nlohmann::json{{"path", out->string()}, {"pages", pages}};
}

std::expected<std::uint32_t, ToolError> merge_pdfs(const fs::path& root, const std::vector<fs::path>& inputs,
                                                   const fs::path& out, const util::CancelFlag& cancel) {
  if (inputs.empty()) return std::unexpected(ToolError::invalid_args("至少需要一个输入 PDF"));
  PNK_TRY(core::Rewrite rewrite, begin_page_rewrite(root, out, cancel));
  // Every input is in memory before anything is written, so the output may
  // name one of them. A path listed twice is loaded twice and its pages
  // come in twice as distinct objects.
  std::vector<PdfDocument> docs;
  docs.reserve(inputs.size());
  for (const auto& in : inputs) {
    PNK_TRY(PdfDocument doc, load_pdf_document(root, in));
    docs.push_back(std::move(doc));
  }

  auto owned = std::make_unique<QPDF>();
  QPDF& merged = *owned;
  std::string version = "1.5";
  try {
    merged.emptyPDF();
    merged.setSuppressWarnings(true);
    QPDFPageDocumentHelper target(merged);
    std::optional<std::size_t> last_with_catalog;
    for (std::size_t i = 0; i < docs.size(); ++i) {
      QPDF& in = *docs[i].qpdf;
      if (in.getPDFVersion() > version) version = in.getPDFVersion();
      // Rotation, boxes and resources that pages inherit from their tree
      // become their own, so the pages look the same in the flat tree.
      in.pushInheritedAttributesToPage();
      for (auto& page : QPDFPageDocumentHelper(in).getAllPages()) target.addPage(page, false);
      if (in.getRoot().isDictionary()) last_with_catalog = i;
    }
    if (!last_with_catalog) return std::unexpected(ToolError::execution("合并失败：未找到 Catalog"));
    // The catalog entries of the last input that has one survive, without
    // its page tree and bookmarks.
    QPDF& src = *docs[*last_with_catalog].qpdf;
    QPDFObjectHandle src_root = src.getRoot();
    QPDFObjectHandle catalog = merged.getRoot();
    for (const auto& key : src_root.getKeys()) {
      if (key == "/Type" || key == "/Pages" || key == "/Outlines") continue;
      QPDFObjectHandle value = src_root.getKey(key);
      // A direct value goes through a temporary indirect copy, so the
      // objects it refers to come along.
      catalog.replaceKey(key, value.isIndirect() ? merged.copyForeignObject(value)
                                                 : merged.copyForeignObject(src.makeIndirectObject(value)).shallowCopy());
    }
  } catch (const std::exception& e) {
    return std::unexpected(ToolError::execution(e.what()));
  }

  std::uint32_t count = 0;
  auto setup = [&](QPDFWriter& w) {
    w.setMinimumPDFVersion(version);
    w.setCompressStreams(true);
  };
  // The inputs and the merged document go before the written file is
  // loaded to be checked.
  auto let_go = [&] {
    owned.reset();
    docs.clear();
  };
  PNK_TRY_VOID(save_pdf_document(merged, root, out, setup, verify_written_pdf(out, std::nullopt, &count), let_go));
  return count;
}

}  // namespace pennorak::tools::pdf_ops
