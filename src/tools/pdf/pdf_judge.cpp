/*
 * Judges whether a PDF's extracted text can stand in for its pages, by testing a single page.
 * run_pdf_judge picks that page from the quality statistics, pairs its text with its rendered
 * image, and sends both to the model under the wording of judge_prompt. The parsed answer returns
 * with the pick, and the record functions turn either a judged, a failed or a skipped run into
 * JSON.
 */
#include "tools/pdf/pdf_judge.h"

#include <fmt/format.h>

#include "tools/pdf/pdf_render_cache.h"
#include "tools/vision_subcall.h"
#include "util/unicode.h"

namespace pennorak::tools {

std::string judge_prompt(std::uint32_t page, std::string_view sample_text) {
  return fmt::format(
      "你是 PDF 文本提取质量裁判。附件为 PDF 第 {} 页渲染图；下方是同页 PDFium 提取文本。\n"
      "请对比：文本是否忠实反映图中全部可见内容（公式、上下标、分式、表格版式）？\n"
      "\n"
      "--- PDFium 文本（第 {} 页）---\n"
      "{}\n"
      "---\n"
      "\n"
      "若图文一致且为普通叙述/说明，回复 TEXT_OK。\n"
      "若公式/符号/版式明显丢失、错位、乱码，或图中有大量文本未出现在提取里，回复 NEED_VISION。\n"
      "不确定时回复 NEED_VISION。\n"
      "只输出 TEXT_OK 或 NEED_VISION。",
      page, page, sample_text);
}

std::expected<JudgeOutcome, ToolError> run_pdf_judge(const ToolContext& ctx, core::ModelId model,
                                                     const std::vector<PageText>& pages,
                                                     const std::string& source_path,
                                                     const std::filesystem::path& resolved, std::uint32_t dpi) {
  auto pick = pick_judge_sample_page(page_quality_stats(pages));
  if (!pick) return std::unexpected(ToolError::execution("failed to pick sample page for judge"));

  // A view into `pages`, not a copy; it stays empty if no entry carries the picked number.
  std::string_view raw;
  for (const auto& p : pages) {
    if (p.page == pick->page) {
      raw = p.text;
      break;
    }
  }
  std::string_view sample = util::take_chars(raw, kJudgeSampleChars);

  // The page selection is a string, so a pick of page 7 requests just "7".
  auto rendered =
      render_pdf_pages_cached(ctx.project_root, source_path, resolved, dpi, std::to_string(pick->page), ctx.cancel);
  if (!rendered) return std::unexpected(ToolError::execution(std::move(rendered).error()));
  const PageEntry* image = nullptr;
  // Matched by page number rather than position, since a manifest entry's place need not equal its
  // page.
  for (const auto& e : rendered->manifest.pages) {
    if (e.index == pick->page) {
      image = &e;
      break;
    }
  }
  if (!image) return std::unexpected(ToolError::execution("sample page render missing"));

  JudgeOutcome outcome{*pick, std::nullopt};
  auto reply = vision_subcall(ctx, model, {image->path}, judge_prompt(pick->page, sample));
  // A failed call leaves the verdict empty instead of returning an error, so the caller still has
  // the pick for judge_failed_record.
  if (reply) outcome.verdict = parse_judge_verdict(*reply);
  return outcome;
}

nlohmann::json judge_record(const SamplePick& pick, JudgeVerdict verdict, bool followed_by_full_vision) {
  // Any verdict other than TextOk is recorded as NEED_VISION.
  return {{"followed_by_full_vision", followed_by_full_vision},
          {"method", "page_compare"},
          {"sample_page", pick.page},
          {"sample_reason", pick.reason},
          {"skipped", false},
          {"verdict", verdict == JudgeVerdict::TextOk ? "TEXT_OK" : "NEED_VISION"}};
}

nlohmann::json judge_failed_record(const SamplePick& pick) {
  return {{"followed_by_full_vision", true}, {"method", "page_compare"}, {"sample_page", pick.page},
          {"sample_reason", pick.reason},    {"skipped", false},        {"verdict", "JUDGE_FAILED"}};
}

nlohmann::json skipped_judge_record(std::string_view method, const std::optional<std::string>& hard_rule,
                                    std::optional<std::uint32_t> sample_page) {
  // Absent values are written as null, so all four keys are present in each skipped record.
  return {{"hard_rule", hard_rule ? nlohmann::json(*hard_rule) : nlohmann::json(nullptr)},
          {"method", method},
          {"sample_page", sample_page ? nlohmann::json(*sample_page) : nlohmann::json(nullptr)},
          {"skipped", true}};
}

}  // namespace pennorak::tools
