/*
 * Turns a caller's choice of pages into a checked list of page numbers, and a list back into short
 * text. normalize_pages_arg brings a JSON string or array to one comma-separated spec and looks
 * only at its shape. parse_pages_spec then reads the syntax and checks the numbers against the
 * page count, giving ascending pages without repeats. pages_spec_of goes the other way, joining
 * neighbouring pages into ranges. The functions share no state.
 */
#include "tools/pdf/pdf_pages_spec.h"

#include <algorithm>
#include <fmt/format.h>

#include "util/unicode.h"

namespace pennorak::tools {
namespace {

// An optional "+", then ASCII digits, at most 2^32 - 1.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  // Only one sign is dropped: "++5" fails at the digit test, and a lone "+" is empty by the next
  // line.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so v is below 2^32 before the next multiply and cannot overflow 64
    // bits, however long the input.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

struct Range {
  std::uint32_t start, end;
};

}  // namespace

// A null pointer or a blank string gives nullopt, which parse_pages_spec takes as all pages; an
// empty array is an error instead.
TextResult<std::optional<std::string>> normalize_pages_arg(const nlohmann::json* value) {
  if (!value) return std::optional<std::string>{};
  if (value->is_string()) {
    auto t = util::trim_ws(value->get_ref<const std::string&>());
    if (t.empty()) return std::optional<std::string>{};
    return std::optional<std::string>(std::string(t));
  }
  if (!value->is_array()) return std::unexpected(std::string(R"(pages must be a string (e.g. "1-4") or array of page numbers)"));
  if (value->empty()) return std::unexpected(std::string("pages array must not be empty"));
  std::string out;
  for (const auto& item : *value) {
    std::string piece;
    // A non-negative number may be stored as signed when the JSON was built in code, so both kinds
    // are accepted. Negative numbers and floats fall through to the error.
    if (item.is_number_unsigned() || (item.is_number_integer() && item.get<std::int64_t>() >= 0)) {
      auto n = item.get<std::uint64_t>();
      if (n == 0) return std::unexpected(std::string("page numbers are 1-based"));
      piece = std::to_string(n);
    } else if (item.is_string()) {
      auto t = util::trim_ws(item.get_ref<const std::string&>());
      if (t.empty()) return std::unexpected(std::string("pages array items must not be empty"));
      // An item may itself be a range: [1, "3-5"] becomes "1,3-5".
      piece = std::string(t);
    } else {
      return std::unexpected(std::string("pages array items must be numbers or strings"));
    }
    if (!out.empty()) out += ',';
    out += piece;
  }
  return std::optional<std::string>(std::move(out));
}

TextResult<PageSelection> parse_pages_spec(const std::optional<std::string>& spec, std::uint32_t page_count) {
  std::string_view trimmed = spec ? util::trim_ws(*spec) : std::string_view{};
  bool all = trimmed.empty();
  if (trimmed.size() == 3) {
    // Setting bit 0x20 lowers an ASCII capital, so "ALL" and "All" match too.
    all = (trimmed[0] | 0x20) == 'a' && (trimmed[1] | 0x20) == 'l' && (trimmed[2] | 0x20) == 'l';
  }
  PageSelection sel;
  if (all) {
    sel.spec = "all";
    sel.pages.reserve(page_count);
    for (std::uint32_t p = 1; p <= page_count; ++p) sel.pages.push_back(p);
    return sel;
  }
  sel.spec = std::string(trimmed);

  // Ranges stay unexpanded until they are checked against the count, so a
  // huge range costs nothing.
  std::vector<Range> ranges;
  std::string_view rest = trimmed;
  while (true) {
    auto comma = rest.find(',');
    std::string_view piece = util::trim_ws(rest.substr(0, comma));
    // Empty pieces are skipped: "1,,3," selects 1 and 3, while "," alone ends as an empty spec.
    if (!piece.empty()) {
      // Split at the first dash, so "1-2-3" leaves "2-3" as the end, which parse_u32 refuses.
      auto dash = piece.find('-');
      if (dash != std::string_view::npos) {
        std::string_view a = piece.substr(0, dash), b = piece.substr(dash + 1);
        auto start = parse_u32(util::trim_ws(a));
        if (!start) return std::unexpected(fmt::format("invalid page number: {}", a));
        auto end = parse_u32(util::trim_ws(b));
        if (!end) return std::unexpected(fmt::format("invalid page number: {}", b));
        if (*start == 0 || *start > *end) return std::unexpected(fmt::format("invalid page range: {}-{}", *start, *end));
        ranges.push_back({*start, *end});
      } else {
        auto n = parse_u32(piece);
        if (!n || *n == 0) return std::unexpected(fmt::format("invalid page number: {}", piece));
        ranges.push_back({*n, *n});
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (ranges.empty()) return std::unexpected(std::string("pages spec is empty"));

  std::optional<std::uint32_t> beyond;
  for (const auto& r : ranges) {
    if (r.end > page_count) {
      // With 10 pages, 3-12 gives 11 and 15-20 gives 15; the lowest over the ranges is reported.
      std::uint32_t first_out = std::max(r.start, page_count + 1);
      if (!beyond || first_out < *beyond) beyond = first_out;
    }
  }
  if (beyond) return std::unexpected(fmt::format("page {} out of range (total {})", *beyond, page_count));

  // Indexed by page number, slot 0 unused. Marking merges overlaps and sorts: "5,1-3,2" gives 1,
  // 2, 3, 5.
  std::vector<bool> chosen(static_cast<std::size_t>(page_count) + 1, false);
  for (const auto& r : ranges)
    for (std::uint32_t p = r.start; p <= r.end; ++p) chosen[p] = true;
  for (std::uint32_t p = 1; p <= page_count; ++p)
    if (chosen[p]) sel.pages.push_back(p);
  return sel;
}

// Pages 1, 2, 3, 7 give "1-3,7". An empty list gives an empty string, which parse_pages_spec would
// read as all pages.
std::string pages_spec_of(const std::vector<std::uint32_t>& pages) {
  std::string out;
  for (std::size_t i = 0; i < pages.size();) {
    std::size_t j = i;
    while (j + 1 < pages.size() && pages[j + 1] == pages[j] + 1) ++j;
    if (!out.empty()) out += ',';
    out += j == i ? fmt::format("{}", pages[i]) : fmt::format("{}-{}", pages[i], pages[j]);
    i = j + 1;
  }
  return out;
}

}  // namespace pennorak::tools
