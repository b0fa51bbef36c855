#pragma once
// Pure text measures of a PDF's text layer: the cleaning that turns raw
// page texts into what the model reads, and the figures pdf_read uses to
// decide whether that text can be trusted (a whole-text hard rule, a
// per-page suspicion score, the judge's sample page, the judge's verdict).
// Counts are characters (Unicode scalar values), never bytes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/pdf/pdf_engine.h"

namespace pennorak::tools {

struct PageQuality {
  std::uint32_t page = 0;   // 1-based
  std::uint32_t chars = 0;  // of the cleaned page text
  float suspicion = 0.0f;   // 0..1
};

struct SamplePick {
  std::string reason;  // "single_page", "max_suspicion", ...
  std::uint32_t page = 0;
};

enum class JudgeVerdict { TextOk, NeedVision };

// Carriage returns dropped, lines trimmed with inner white-space runs made
// one space, runs of blank lines made one, blank lines at both ends dropped.
std::string clean_page_text(std::string_view raw);

// The cleaned texts of the pages that are not empty after cleaning.
std::vector<std::string> clean_pages(const std::vector<PageText>& pages);

// The pages (1-based, in their order) whose text is empty once cleaned.
std::vector<std::uint32_t> pages_without_text(const std::vector<PageText>& pages);

// Those texts joined by one blank line: the text layer pdf_read returns.
std::string clean_and_join_pages(const std::vector<PageText>& pages);
inline std::string join_page_texts(const std::vector<PageText>& pages) { return clean_and_join_pages(pages); }

// How garbled one cleaned page looks: cid marks, bad glyphs, math
// characters and short words, each term capped.
float suspicion_score(std::string_view cleaned);

std::vector<PageQuality> page_quality_stats(const std::vector<PageText>& pages);

// "cid_glyphs", "replacement_chars", "suspiciously_short", or none.
std::optional<std::string> hard_rule_flag(std::string_view text, std::uint32_t page_count);

std::optional<SamplePick> pick_judge_sample_page(const std::vector<PageQuality>& pages);

// TextOk only when some line is exactly the acceptance word and none asks
// for vision.
JudgeVerdict parse_judge_verdict(std::string_view reply);

}  // namespace pennorak::tools
