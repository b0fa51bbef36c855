/*
 * Turns a caller's choice of pages, a JSON array or a text such as "1-3,5", into a sorted list
 * without duplicates. Both parsers check the choice against the page count and name the smallest
 * page outside it. Any error ends the parse, so a partial list is never returned.
 */
#include "tools/pdf/pdf_ops/page_list.h"

#include <algorithm>
#include <fmt/format.h>
#include <optional>

#include "util/result.h"
#include "util/unicode.h"

namespace pennorak::tools::pdf_ops {

ToolError page_out_of_range(std::uint64_t page, std::uint32_t page_count) {
  return ToolError::invalid_args(fmt::format("页码 {} 越界（共 {} 页）", page, page_count));
}

std::expected<PageList, ToolError> parse_page_list(const nlohmann::json& items, std::uint32_t page_count) {
  if (items.empty()) return std::unexpected(ToolError::invalid_args("pages 不能为空"));
  std::vector<std::uint64_t> values;
  values.reserve(items.size());
  for (const auto& item : items) {
    // The JSON library keeps signed and unsigned integers apart, and a non-negative value built
    // from a signed one still counts as signed, hence two branches. Negative numbers and floats
    // such as 2.0 are refused.
    if (item.is_number_unsigned())
      values.push_back(item.get<std::uint64_t>());
    else if (item.is_number_integer() && item.get<std::int64_t>() >= 0)
      values.push_back(static_cast<std::uint64_t>(item.get<std::int64_t>()));
    else
      return std::unexpected(ToolError::invalid_args("pages 须为整数数组"));
  }
  // Sorting brings equal values together for unique and makes the first bad page met below the
  // smallest: 9,0,7 on 5 pages reports 0.
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  PageList out;
  out.reserve(values.size());
  for (auto v : values) {
    if (v == 0 || v > page_count) return std::unexpected(page_out_of_range(v, page_count));
    out.push_back(static_cast<std::uint32_t>(v));
  }
  return out;
}

// Takes digits after at most one plus sign. Zero passes here; the caller checks the range.
std::expected<std::uint32_t, ToolError> parse_page_number(std::string_view text) {
  auto fail = [&] { return std::unexpected(ToolError::invalid_args(fmt::format("ranges 含无效页码: {}", text))); };
  std::string_view s = text;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return fail();
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return fail();
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so v stays below 2^32 and the next multiplication cannot overflow.
    if (v > 0xFFFFFFFFull) return fail();
  }
  return static_cast<std::uint32_t>(v);
}

std::expected<PageList, ToolError> parse_page_ranges(std::string_view ranges, std::uint32_t page_count) {
  struct Range {
    std::uint32_t start, end;
  };
  std::vector<Range> items;
  std::string_view rest = ranges;
  while (true) {
    auto comma = rest.find(',');
    std::string_view item = util::trim_ws(rest.substr(0, comma));
    if (!item.empty()) {
      // Splits at the first dash; in "1-2-3" the end becomes "2-3", which fails as a number.
      auto dash = item.find('-');
      if (dash == std::string_view::npos) {
        PNK_TRY(std::uint32_t p, parse_page_number(item));
        items.push_back({p, p});
      } else {
        PNK_TRY(std::uint32_t start, parse_page_number(util::trim_ws(item.substr(0, dash))));
        PNK_TRY(std::uint32_t end, parse_page_number(util::trim_ws(item.substr(dash + 1))));
        if (start > end) return std::unexpected(ToolError::invalid_args(fmt::format("无效范围 {}-{}", start, end)));
        items.push_back({start, end});
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (items.empty()) return std::unexpected(ToolError::invalid_args("ranges 不能为空"));

  // The smallest bad page, found without expanding any range.
  std::optional<std::uint64_t> bad;
  // With 5 pages, 3-9 gives 6 and 8-9 gives 8.
  for (const auto& r : items) {
    std::optional<std::uint64_t> first_bad;
    if (r.start == 0)
      first_bad = 0;
    else if (r.end > page_count)
      first_bad = std::max<std::uint64_t>(r.start, std::uint64_t{page_count} + 1);
    if (first_bad && (!bad || *first_bad < *bad)) bad = first_bad;
  }
  if (bad) return std::unexpected(page_out_of_range(*bad, page_count));

  // One flag per page merges overlaps and bounds the memory by the document; the check above keeps
  // p within it.
  std::vector<bool> chosen(std::size_t{page_count} + 1, false);
  for (const auto& r : items)
    for (std::uint32_t p = r.start; p <= r.end; ++p) chosen[p] = true;
  PageList out;
  for (std::uint32_t p = 1; p <= page_count; ++p)
    if (chosen[p]) out.push_back(p);
  return out;
}

}  // namespace pennorak::tools::pdf_ops
