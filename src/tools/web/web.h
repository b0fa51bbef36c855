#pragma once
// web_search and web_extract: the public web through the Tavily service.
#include "tools/tool_spec.h"
#include "tools/web/web_tavily.h"

namespace pennorak::tools {

ToolSpec web_search_spec();
ToolSpec web_extract_spec();

ToolResult run_web_search(const ToolContext& ctx, nlohmann::json args, const TavilyEndpoint& endpoint = {});
ToolResult run_web_extract(const ToolContext& ctx, nlohmann::json args, const TavilyEndpoint& endpoint = {});

inline constexpr std::size_t kExtractMaxContentBytes = 8000;

// Cuts the text to at most 8000 bytes at a character boundary with "…"
// and sets "truncated"; a shorter text is stored whole.
void truncate_text_field(nlohmann::json& object, std::string_view key, std::string_view text);

// The stored key of "tavily", unchanged.
std::expected<std::string, ToolError> tavily_api_key(const ToolContext& ctx);

}  // namespace pennorak::tools
