/*
 * Answers a PDF read with either extracted text or a vision reading of the pages. pdf_read checks
 * the arguments, extracts the selected pages in a worker, then picks a branch. A model without
 * vision gets the text or an error, and so does a selection of more than 20 pages; fewer than 5
 * pages go straight to vision. Those between go to vision when the text is empty or a hard rule
 * fires, and otherwise to a judge. The order of these checks decides which reason ends up in the
 * judge record.
 */
#include "tools/pdf/pdf_read.h"

#include <fcntl.h>

#include <fmt/format.h>

#include "core/file_read.h"
#include "core/model_catalog.h"
#include "core/sandbox.h"
#include "tools/io_plan.h"
#include "tools/pdf/pdf_page_worker.h"
#include "tools/pdf/pdf_judge.h"
#include "tools/pdf/pdf_pages_spec.h"
#include "tools/pdf/pdf_text_quality.h"
#include "tools/pdf/pdf_vision.h"

namespace pennorak::tools {
namespace {

constexpr std::uint32_t kDefaultDpi = 150;
constexpr std::uint64_t kMinDpi = kMinRenderDpi;
constexpr std::uint64_t kMaxDpi = kMaxRenderDpi;
// Fewer selected pages than this skip the judge; more than kMaxVisionPages
// skip vision altogether.
constexpr std::uint32_t kMinJudgedPages = 5;
constexpr std::uint32_t kMaxVisionPages = 20;

// The templates are formatted through fmt::runtime, so the compiler does not match placeholders
// with arguments. Their number and order must agree with the call in pdf_read; a missing argument
// throws when the message is built.
constexpr const char* kNoTextNoVisionTemplate =
    "PDF 未提取到文本（可能为扫描件）；请切换至支持 vision 的模型（如 {}）后重试 pdf_read";
constexpr const char* kPagesWithoutTextTemplate =
    "第 {} 页未提取到文本（可能为扫描件），上文不含这些页的内容；如需读取，请切换至支持 vision 的模型（如 {}）后以 "
    "pages \"{}\" 重试 pdf_read";
constexpr const char* kTooManyScannedPagesTemplate =
    "PDF 共 {} 页且未提取到文本（可能为扫描件）；超过 {} 页时已跳过全量 vision 以节省 token。请通过 pages "
    "参数分段读取（如 \"1-20\"），或缩小范围后重试";
// The 20 is plain text here, as it is in the turn description of pdf_read_spec, so a new
// kMaxVisionPages has to be carried into both.
constexpr const char* kOverThresholdNote = "超过 20 页已返回 PDFium 文本；如需 vision 请用 pages 分段（如 \"1-20\"）。";
constexpr const char* kOverThresholdBlankTemplate =
    "第 {} 页未提取到文本（可能为扫描件），上文不含这些页的内容；请用 pages 分段以 vision 读取（每次不超过 {} 页）。";

// A model the user can pick that reads page images, named as the model
// list shows it.
std::string_view vision_model_label() {
  const auto labels = core::pickable_vision_model_labels();
  return labels.empty() ? std::string_view("a vision model") : labels.front();
}

// The extension is compared without its dot, and | 0x20 folds ASCII capitals, so "PDF" and "Pdf"
// match as well.
bool has_pdf_extension(const std::filesystem::path& resolved) {
  std::string name = resolved.filename().string();
  auto ext = extension_of(name);
  if (!ext || ext->size() != 3) return false;
  return ((*ext)[0] | 0x20) == 'p' && ((*ext)[1] | 0x20) == 'd' && ((*ext)[2] | 0x20) == 'f';
}

}  // namespace

std::expected<std::uint32_t, ToolError> pdf_dpi_arg(const nlohmann::json& args) {
  std::uint64_t dpi = kDefaultDpi;
  if (args.is_object()) {
    if (auto it = args.find("dpi"); it != args.end()) {
      // Parsed JSON stores a non-negative integer as unsigned, while a value built from a C++ int
      // is stored signed, so both kinds are read. A string, a fraction or a negative number leaves
      // the default of 150.
      if (it->is_number_unsigned())
        dpi = it->get<std::uint64_t>();
      else if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        dpi = static_cast<std::uint64_t>(it->get<std::int64_t>());
    }
  }
  // Compared in 64 bits before narrowing: 4294967446 is refused here, whereas cast to 32 bits
  // first it would become 150.
  if (dpi < kMinDpi || dpi > kMaxDpi)
    return std::unexpected(ToolError::invalid_args(fmt::format("dpi must be between {} and {}", kMinDpi, kMaxDpi)));
  return static_cast<std::uint32_t>(dpi);
}

std::expected<std::optional<std::string>, ToolError> pdf_pages_arg(const nlohmann::json& args) {
  const nlohmann::json* value = nullptr;
  if (args.is_object()) {
    // An absent key leaves the pointer null; a key that holds JSON null passes a pointer to that
    // value instead.
    if (auto it = args.find("pages"); it != args.end()) value = &*it;
  }
  auto spec = normalize_pages_arg(value);
  if (!spec) return std::unexpected(ToolError::invalid_args(std::move(spec).error()));
  return std::move(*spec);
}

nlohmann::json pdf_text_result(std::uint32_t page_count, std::string text, nlohmann::json judge,
                               std::optional<std::string> note) {
  nlohmann::json result{
      {"judge", std::move(judge)}, {"markdown", std::move(text)}, {"page_count", page_count}, {"resolved", "text"}};
  // Without a note the key is left out, not set to null.
  if (note) result["note"] = std::move(*note);
  return result;
}

ToolResult pdf_read(const ToolContext& ctx, nlohmann::json args) {
  PNK_TRY(std::string path_arg, required_str_arg(args, "path"));
  auto resolved = ctx.read_path(path_arg);
  if (!resolved) return std::unexpected(ToolError::sandbox(resolved.error()));
  if (!has_pdf_extension(*resolved)) return std::unexpected(ToolError::invalid_args("path must be a .pdf file"));
  PNK_TRY(std::uint32_t dpi, pdf_dpi_arg(args));
  PNK_TRY(std::optional<std::string> pages_spec, pdf_pages_arg(args));

  // The engine reads the file as it needs it: no whole-read limit.
  PNK_TRY(auto opened, open_input(ctx.project_root, *resolved, O_RDONLY, core::kNoWholeReadLimit));
  // The path given to the worker stands for the open descriptor, so `opened` has to stay in scope
  // during the extraction.
  auto pages = extract_pdf_text_in_worker(core::fd_path(opened.get()), pages_spec, ctx.cancel);
  if (!pages) return std::unexpected(ToolError::execution(std::move(pages).error()));
  std::string text = join_page_texts(*pages);
  // Counts the pages extracted for the selection, not those of the document: "1-6" of a 40-page
  // file gives 6, which passes the 20-page limit and reaches the text checks. The same number is
  // reported as page_count.
  auto n = static_cast<std::uint32_t>(pages->size());

  if (!core::model_supports_vision(ctx.model)) {
    if (text.empty())
      return std::unexpected(ToolError::execution(fmt::format(fmt::runtime(kNoTextNoVisionTemplate), vision_model_label())));
    // This answer carries no judge record, unlike those built by pdf_text_result.
    nlohmann::json result{{"markdown", std::move(text)}, {"page_count", n}, {"resolved", "text"}};
    // Pages that gave nothing (scans among text pages) are named, or the
    // answer would read as the whole document.
    if (auto blank = pages_without_text(*pages); !blank.empty()) {
      // Used twice in the note, once to name the pages and once as the `pages` value for the
      // retry: blank pages 3 and 4 give "3-4" in both places.
      const std::string spec = pages_spec_of(blank);
      result["note"] = fmt::format(fmt::runtime(kPagesWithoutTextTemplate), spec, vision_model_label(), spec);
    }
    return result;
  }
  // 20 pages still go on to the checks below; 21 end here, with the text or, when there is none,
  // an error asking for a smaller selection.
  if (n > kMaxVisionPages) {
    if (text.empty())
      return std::unexpected(ToolError::execution(fmt::format(fmt::runtime(kTooManyScannedPagesTemplate), n, kMaxVisionPages)));
    std::string note = kOverThresholdNote;
    if (auto blank = pages_without_text(*pages); !blank.empty())
      note += fmt::format(fmt::runtime(kOverThresholdBlankTemplate), pages_spec_of(blank), kMaxVisionPages);
    return pdf_text_result(n, std::move(text), skipped_judge_record("page_count_threshold"), std::move(note));
  }

  VisionReadRequest request{path_arg, *resolved, dpi, pages_spec};
  auto full_vision = [&](nlohmann::json judge) {
    // A missing text layer is passed as none, not as an empty string. `text` is captured by
    // reference and copied here, so full_vision must not be called after `text` has been moved
    // from.
    std::optional<std::string> layer;
    if (!text.empty()) layer = text;
    return read_pdf_pages_by_vision(ctx, ctx.model, request, std::move(judge), std::move(layer));
  };
  // Tested before the empty text, so a 3-page scan is recorded as page_count_short and not as
  // no_text_layer.
  if (n < kMinJudgedPages) return full_vision(skipped_judge_record("page_count_short"));
  if (text.empty()) return full_vision(skipped_judge_record("no_text_layer"));
  // Settles the clear cases from the text alone, before a judge run is spent on them.
  if (auto rule = hard_rule_flag(text, n)) return full_vision(skipped_judge_record("hard_rule", rule));

  PNK_TRY(JudgeOutcome outcome, run_pdf_judge(ctx, ctx.model, *pages, path_arg, *resolved, dpi));
  // A judge that gives no verdict falls back to vision, whereas an error from run_pdf_judge has
  // already ended the call in PNK_TRY.
  if (!outcome.verdict) return full_vision(judge_failed_record(outcome.pick));
  if (*outcome.verdict == JudgeVerdict::TextOk)
    return pdf_text_result(n, std::move(text), judge_record(outcome.pick, JudgeVerdict::TextOk, false));
  return full_vision(judge_record(outcome.pick, JudgeVerdict::NeedVision, true));
}

nlohmann::json pdf_read_parameters() {
  // `pages` is declared a string, but the reader also takes an array of
  // page numbers, as its description tells the model.
  return nlohmann::json::parse(R"json({
    "type": "object",
    "properties": {
      "path": {"type": "string", "description": "Project-relative PDF path"},
      "pages": {
        "type": "string",
        "description": "Optional 1-based page range (default all); also accepts array e.g. [1,3]"
      },
      "dpi": {"type": "integer", "description": "Render DPI when vision runs (default 150, 72-300)"}
    },
    "required": ["path"]
  })json");
}

ToolSpec pdf_read_spec() {
  // Formatted once, on the first call, so the model named in it stays the same for the life of the
  // process.
  static const std::string text_description =
      fmt::format("Read PDF via PDFium text extraction. Pass path only. Scan PDFs with no text layer require a "
                  "vision-capable model (e.g. {}).",
                  vision_model_label());
  return {.name = "pdf_read",
          .label = "读取 PDF",
          .description = "Read PDF intelligently: extracts text first; on vision models judges whether full page "
                         "vision is needed. Pass path only.",
          .parameters = pdf_read_parameters(),
          .handler = pdf_read,
          .plan = plan_read_path,
          .flags = {.runs_in_batch = true},
          .turn_description_vision =
              "Read PDF intelligently. Pass path only — extracts text first. PDFs with ≤4 pages go directly to full "
              "vision (no judge). PDFs over 20 pages return PDFium text only (no vision) to save tokens. PDFs with "
              "5–20 pages may judge whether full page vision is needed. For PDFium-only without judging, use "
              "office_read_to_markdown.",
          .turn_description_text = text_description};
}

}  // namespace pennorak::tools
