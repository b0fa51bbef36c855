#pragma once
// The `pages` argument of the render and read tools: the JSON value turned
// into one selection text, and that text read against a page count.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace pennorak::tools {

struct PageSelection {
  std::vector<std::uint32_t> pages;  // 1-based, ascending, distinct
  std::string spec;                  // "all" or the trimmed text as given
};

// `value` is null when the key is absent. A string or array becomes one
// selection text (none for a blank string); other kinds fail.
TextResult<std::optional<std::string>> normalize_pages_arg(const nlohmann::json* value);

// Reads "all", "1-4", "1,3,5" against the document's page count.
TextResult<PageSelection> parse_pages_spec(const std::optional<std::string>& spec, std::uint32_t page_count);

// Ascending distinct pages as a selection text that reads back as them:
// {2, 5, 6, 7} is "2,5-7".
std::string pages_spec_of(const std::vector<std::uint32_t>& pages);

}  // namespace pennorak::tools
