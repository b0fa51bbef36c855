/*
 * Renders the selected pages to images, has the model read them batch by batch, and builds the
 * JSON result from its answers. The loop in read_pdf_pages_by_vision labels each batch with
 * page_batch_label, and that label serves both in the prompt and in the Markdown heading. Batches
 * run one after another in page-entry order, and the first failure ends the call.
 */
#include "tools/pdf/pdf_vision.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tools/vision_subcall.h"

namespace pennorak::tools {
namespace {

constexpr const char* kReadInstruction = "按图片顺序逐页提取全部可见文字、公式与题号，保留数学符号，用 Markdown 输出。";

}  // namespace

std::vector<std::string> page_numbers_to_strings(const std::vector<std::uint32_t>& pages) {
  std::vector<std::string> out;
  out.reserve(pages.size());
  for (std::uint32_t p : pages) out.push_back(std::to_string(p));
  return out;
}

std::string page_batch_label(const std::vector<PageEntry>& batch) {
  std::vector<std::uint32_t> pages;
  for (const auto& e : batch) pages.push_back(e.index);
  bool consecutive = pages.size() >= 2;
  // The loop stops at the first gap: 1,2,4 fails at 4 and is listed in full as "1,2,4". A single
  // page never counts as a run, or it would read "7-7".
  for (std::size_t i = 1; consecutive && i < pages.size(); ++i) consecutive = pages[i] == pages[i - 1] + 1;
  if (consecutive) return fmt::format("{}-{}", pages.front(), pages.back());
  return fmt::format("{}", fmt::join(page_numbers_to_strings(pages), ","));
}

std::expected<nlohmann::json, ToolError> read_pdf_pages_by_vision(const ToolContext& ctx, core::ModelId model,
                                                                  const VisionReadRequest& request,
                                                                  nlohmann::json judge,
                                                                  std::optional<std::string> text_layer) {
  auto rendered = render_pdf_pages_cached(ctx.project_root, request.source_path, request.resolved, request.dpi,
                                          request.pages_spec, ctx.cancel);
  if (!rendered) return std::unexpected(ToolError::execution(std::move(rendered).error()));

  const auto& entries = rendered->manifest.pages;
  std::string markdown;
  // Ten entries give batches of 4, 4 and 2; the min keeps the last one within the list.
  for (std::size_t start = 0; start < entries.size(); start += kVisionPagesPerBatch) {
    // A stopped turn asks the model nothing more.
    if (ctx.cancelled()) return std::unexpected(ToolError::execution("cancelled"));
    std::size_t end = std::min(entries.size(), start + kVisionPagesPerBatch);
    std::vector<PageEntry> batch(entries.begin() + static_cast<std::ptrdiff_t>(start),
                                 entries.begin() + static_cast<std::ptrdiff_t>(end));
    std::string label = page_batch_label(batch);
    std::vector<std::string> images;
    for (const auto& e : batch) images.push_back(e.path);
    // The prompt names the batch's pages and the number of images, as the images are passed only
    // as paths in the same order.
    std::string prompt = fmt::format("{}\n本批为第 {} 页，共 {} 张图。", kReadInstruction, label, images.size());
    auto reply = vision_subcall(ctx, model, images, prompt);
    // Markdown gathered from earlier batches is dropped here, so a caller cannot take part of the
    // pages for the whole.
    if (!reply) return std::unexpected(std::move(reply).error());
    if (!markdown.empty()) markdown += "\n\n";
    markdown += fmt::format("## Pages {}\n\n{}", label, *reply);
  }

  nlohmann::json result{{"cache_hit", rendered->cache_hit},
                        {"cache_key", rendered->cache_key},
                        {"judge", std::move(judge)},
                        {"markdown", std::move(markdown)},
                        {"page_count", rendered->manifest.page_count},
                        {"resolved", "vision"}};
  // Without a text layer the key is absent rather than null.
  if (text_layer) result["text_layer"] = std::move(*text_layer);
  return result;
}

}  // namespace pennorak::tools
