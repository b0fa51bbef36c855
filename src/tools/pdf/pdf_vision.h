#pragma once
// Reading PDF pages by looking at them: the selected pages rendered through
// the page cache and read by the session's model four at a time, the
// answers joined into one Markdown text with a heading per batch.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/context.h"
#include "tools/pdf/pdf_render_cache.h"
#include "tools/tool_error.h"

namespace pennorak::tools {

inline constexpr std::size_t kVisionPagesPerBatch = 4;

struct VisionReadRequest {
  std::string source_path;             // the path text as the model gave it; feeds the cache key
  std::filesystem::path resolved;      // the file opened
  std::uint32_t dpi = 150;
  std::optional<std::string> pages_spec;  // none: all pages
};

std::vector<std::string> page_numbers_to_strings(const std::vector<std::uint32_t>& pages);

// "3-6" for a run of consecutive pages, else "1,3,5" ("7" for one page).
std::string page_batch_label(const std::vector<PageEntry>& batch);

// The vision result: every batch read or a failure, never part of them.
// `judge` and `text_layer` are passed through into the result.
std::expected<nlohmann::json, ToolError> read_pdf_pages_by_vision(const ToolContext& ctx, core::ModelId model,
                                                                  const VisionReadRequest& request,
                                                                  nlohmann::json judge,
                                                                  std::optional<std::string> text_layer);

}  // namespace pennorak::tools
