#pragma once
// The pdf_read tool: the PDF's text layer, and on a model that sees images
// the decision, by page count and text quality, between that text and
// reading the rendered pages by vision.
#include <cstdint>
#include <optional>
#include <string>

#include "tools/tool_spec.h"

namespace pennorak::tools {

ToolSpec pdf_read_spec();
nlohmann::json pdf_read_parameters();

ToolResult pdf_read(const ToolContext& ctx, nlohmann::json args);

// 150 unless `dpi` is a non-negative integer; such an integer outside
// 72..300 is refused.
std::expected<std::uint32_t, ToolError> pdf_dpi_arg(const nlohmann::json& args);
// The normalised `pages` selection, or none for all pages.
std::expected<std::optional<std::string>, ToolError> pdf_pages_arg(const nlohmann::json& args);

// The text answer of a vision model: the text layer with its judge record.
nlohmann::json pdf_text_result(std::uint32_t page_count, std::string text, nlohmann::json judge,
                               std::optional<std::string> note = std::nullopt);

}  // namespace pennorak::tools
