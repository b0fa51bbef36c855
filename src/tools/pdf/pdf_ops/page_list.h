#pragma once
// The two ways the page tools name pages: an integer array (`pages`) and a
// range text (`ranges`). Both give ascending, distinct 1-based pages.
#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/tool_error.h"

namespace pennorak::tools::pdf_ops {

using PageList = std::vector<std::uint32_t>;

std::expected<PageList, ToolError> parse_page_list(const nlohmann::json& items, std::uint32_t page_count);
std::expected<PageList, ToolError> parse_page_ranges(std::string_view ranges, std::uint32_t page_count);
std::expected<std::uint32_t, ToolError> parse_page_number(std::string_view text);

// "页码 {} 越界（共 {} 页）"
ToolError page_out_of_range(std::uint64_t page, std::uint32_t page_count);

}  // namespace pennorak::tools::pdf_ops
