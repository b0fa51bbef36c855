#pragma once
// The pdf_read judge: one rendered page shown to the session's model with
// its extracted text, asking whether the text layer can be trusted; and the
// `judge` record every pdf_read answer of a vision model carries.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/context.h"
#include "tools/pdf/pdf_engine.h"
#include "tools/pdf/pdf_text_quality.h"
#include "tools/tool_error.h"

namespace pennorak::tools {

inline constexpr std::size_t kJudgeSampleChars = 4000;

// The sample pick with the parsed verdict, or no verdict when the model
// could not be asked (its error is dropped: the pages are then read by vision).
struct JudgeOutcome {
  SamplePick pick;
  std::optional<JudgeVerdict> verdict;
};

// The prompt for `page`, with the page's raw text.
std::string judge_prompt(std::uint32_t page, std::string_view sample_text);

// Fails (Execution) only before the model is asked: no sample page, the
// sample render failing or missing.
std::expected<JudgeOutcome, ToolError> run_pdf_judge(const ToolContext& ctx, core::ModelId model,
                                                     const std::vector<PageText>& pages,
                                                     const std::string& source_path,
                                                     const std::filesystem::path& resolved, std::uint32_t dpi);

// The three shapes of the `judge` record.
nlohmann::json judge_record(const SamplePick& pick, JudgeVerdict verdict, bool followed_by_full_vision);
nlohmann::json judge_failed_record(const SamplePick& pick);
nlohmann::json skipped_judge_record(std::string_view method, const std::optional<std::string>& hard_rule = std::nullopt,
                                    std::optional<std::uint32_t> sample_page = std::nullopt);

}  // namespace pennorak::tools
