/*
 * Checks how page arguments become lists of page numbers, and how a render request becomes a cache
 * key and a file path. No PDF is opened: the page count is passed in as a number. Two sets of
 * parsers are covered, one that returns its errors as plain text and one in pdf_ops that returns
 * tool errors, and they differ in wording and in some rules. The tests are tables in which a row
 * holds the input and either the result or the exact message.
 */
#include <gtest/gtest.h>

#include "tools/pdf/pdf_ops/page_list.h"
#include "tools/pdf/pdf_pages_spec.h"
#include "tools/pdf/pdf_render_cache.h"

namespace pennorak::tools {
namespace {

using Pages = std::vector<std::uint32_t>;

std::string describe(const ToolError& e) { return e.text(); }

TEST(PagesSpec, SelectionsAndTheirTexts) {
  struct Case {
    std::optional<std::string> spec;
    std::uint32_t n;
    Pages pages;
    // The tidied selection when the parse succeeds, otherwise the message; pages stays empty in
    // rows that fail.
    std::string normalised_or_error;
  };
  // Pages come out sorted and without repeats, while the tidied text keeps the order written: "
  // 3,1,2-3 " gives 1, 2, 3 but "3,1,2-3". A part is split at its first dash, so "1-2-3" complains
  // about "2-3" and "-3" about an empty number. 4294967296 is 2^32, one more than 32 bits hold. A
  // range past the end names the first missing page: 11 for "1-4000000000" with 10 pages.
  const std::vector<Case> cases = {
      {std::nullopt, 3, {1, 2, 3}, "all"},
      {"  ", 3, {1, 2, 3}, "all"},
      {" ALL ", 2, {1, 2}, "all"},
      {"all", 0, {}, "all"},
      {" 3,1,2-3 ", 5, {1, 2, 3}, "3,1,2-3"},
      {"0", 5, {}, "invalid page number: 0"},
      {"0-2", 5, {}, "invalid page range: 0-2"},
      {"5-3", 5, {}, "invalid page range: 5-3"},
      {"x", 5, {}, "invalid page number: x"},
      {"1-y", 5, {}, "invalid page number: y"},
      {"4294967296", 5, {}, "invalid page number: 4294967296"},
      {"1-2-3", 5, {}, "invalid page number: 2-3"},
      {"-3", 5, {}, "invalid page number: "},
      {" , ,", 5, {}, "pages spec is empty"},
      {"7", 5, {}, "page 7 out of range (total 5)"},
      {"4-9", 5, {}, "page 6 out of range (total 5)"},
      {"1-4000000000", 10, {}, "page 11 out of range (total 10)"},
  };
  for (const auto& c : cases) {
    auto r = parse_pages_spec(c.spec, c.n);
    // The branch follows the result, not the row: if a bad input is accepted, its tidied text is
    // compared with the expected message and the row fails.
    if (r) {
      EXPECT_EQ(r->pages, c.pages) << c.normalised_or_error;
      EXPECT_EQ(r->spec, c.normalised_or_error);
    } else {
      EXPECT_EQ(r.error(), c.normalised_or_error) << c.spec.value_or("<none>");
    }
  }
}

TEST(PagesSpec, NormalisesThePagesArgument) {
  struct Case {
    nlohmann::json value;
    std::string spec_or_error;
  };
  // Items are joined by commas in the order given, so {2, 1} stays "2,1"; sorting is left to the
  // parser. Fractions, negative numbers and booleans share one message, while 0 has its own.
  const std::vector<Case> cases = {
      {nlohmann::json::array({1, "3-5", 8}), "1,3-5,8"},
      {nlohmann::json::array({2, 1}), "2,1"},
      {" 1-4 ", "1-4"},
      {nlohmann::json::array(), "pages array must not be empty"},
      {nlohmann::json::array({0}), "page numbers are 1-based"},
      {nlohmann::json::array({1.5}), "pages array items must be numbers or strings"},
      {nlohmann::json::array({-1}), "pages array items must be numbers or strings"},
      {nlohmann::json::array({true}), "pages array items must be numbers or strings"},
      {nlohmann::json::array({" "}), "pages array items must not be empty"},
      {nullptr, R"(pages must be a string (e.g. "1-4") or array of page numbers)"},
      {3, R"(pages must be a string (e.g. "1-4") or array of page numbers)"},
  };
  for (const auto& c : cases) {
    auto r = normalize_pages_arg(&c.value);
    if (r) {
      EXPECT_EQ(r->value_or("<none>"), c.spec_or_error) << c.value.dump();
    } else {
      EXPECT_EQ(r.error(), c.spec_or_error) << c.value.dump();
    }
  }
  // A blank text and a missing argument both give no selection, which parse_pages_spec above takes
  // as all pages.
  nlohmann::json blank = "   ";
  EXPECT_EQ(normalize_pages_arg(&blank).value(), std::nullopt);
  EXPECT_EQ(normalize_pages_arg(nullptr).value(), std::nullopt);
}

TEST(RenderCacheKey, HashesEveryFieldAndSpellingsDiffer) {
  RenderKey key{"a.pdf", 1000, 1700000000, 150, "all"};
  // A fixed value, so a change to the hash, the field order or the field widths shows here; it
  // would give existing renders other folder names.
  std::string base = render_cache_key(key);
  // SipHash-1-3 over 612e706466ff e803.. 00f15365.. 96000000 616c6cff.
  EXPECT_EQ(base, "b4d8c87b7fad5674");
  auto differs = [&](RenderKey k) { return render_cache_key(k) != base; };
  EXPECT_TRUE(differs({"./a.pdf", 1000, 1700000000, 150, "all"}));
  EXPECT_TRUE(differs({"a.pdf", 1001, 1700000000, 150, "all"}));
  EXPECT_TRUE(differs({"a.pdf", 1000, 1700000001, 150, "all"}));
  EXPECT_TRUE(differs({"a.pdf", 1000, 1700000000, 151, "all"}));
  // The selection is hashed as written: both texts mean pages 1 and 2 but get different keys.
  EXPECT_NE(render_cache_key({"a.pdf", 1, 1, 150, "1-2"}), render_cache_key({"a.pdf", 1, 1, 150, "1,2"}));
  // Page numbers are padded to three digits, and longer ones keep all their digits.
  EXPECT_EQ(render_page_path("0123456789abcdef", 4), ".cache/pdf/0123456789abcdef/page_004.png");
  EXPECT_EQ(render_page_path("k", 1000), ".cache/pdf/k/page_1000.png");
}

TEST(PageList, ArrayOfPageNumbers) {
  struct Case {
    nlohmann::json items;
    Pages pages;
    std::string error;
  };
  // Types are checked over the whole list before any range, so {9, "x"} complains about the type.
  // Then the smallest bad page is named: 0 for {2, 9, 0} and 6 for {6, 9}. 5000000000 does not fit
  // 32 bits and must appear in full, not cut down.
  const std::vector<Case> cases = {
      {{3, 1, 3}, {1, 3}, ""},
      {nlohmann::json::array(), {}, "invalid args: pages 不能为空"},
      {{0}, {}, "invalid args: 页码 0 越界（共 5 页）"},
      {{2, 9, 0}, {}, "invalid args: 页码 0 越界（共 5 页）"},
      {{6, 9}, {}, "invalid args: 页码 6 越界（共 5 页）"},
      {{5000000000ull}, {}, "invalid args: 页码 5000000000 越界（共 5 页）"},
      {{1.0}, {}, "invalid args: pages 须为整数数组"},
      {{"1"}, {}, "invalid args: pages 须为整数数组"},
      {{-1}, {}, "invalid args: pages 须为整数数组"},
      {{9, "x"}, {}, "invalid args: pages 须为整数数组"},
  };
  for (const auto& c : cases) {
    auto r = pdf_ops::parse_page_list(c.items, 5);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << describe(r.error());
      EXPECT_EQ(*r, c.pages);
    } else {
      ASSERT_FALSE(r) << c.items.dump();
      EXPECT_EQ(describe(r.error()), c.error) << c.items.dump();
    }
  }
}

TEST(PageList, RangeText) {
  struct Case {
    std::string ranges;
    Pages pages;
    std::string error;
  };
  // Spaces around numbers are dropped, the wide U+3000 included, and empty parts are skipped.
  // Parts are read from left to right and the first bad one is reported, as "5-3,a" and "a,5-3"
  // show. The range message is built from the parsed numbers, so "+5-03" is reported as 5-3.
  // Unlike parse_pages_spec, "0-2" is refused for page 0 and not as a range.
  const std::vector<Case> cases = {
      {"1-3,5", {1, 2, 3, 5}, ""},
      {"5,1-3", {1, 2, 3, 5}, ""},
      {" 1 - 2 ,\u3000 4 ,", {1, 2, 4}, ""},
      {"3-3", {3}, ""},
      {"+3", {3}, ""},
      {"", {}, "invalid args: ranges 不能为空"},
      {" , ,", {}, "invalid args: ranges 不能为空"},
      {"5-3", {}, "invalid args: 无效范围 5-3"},
      {"+5-03", {}, "invalid args: 无效范围 5-3"},
      {"a", {}, "invalid args: ranges 含无效页码: a"},
      {"1-2-3", {}, "invalid args: ranges 含无效页码: 2-3"},
      {"-3", {}, "invalid args: ranges 含无效页码: "},
      {"4294967296", {}, "invalid args: ranges 含无效页码: 4294967296"},
      {"5-3,a", {}, "invalid args: 无效范围 5-3"},
      {"a,5-3", {}, "invalid args: ranges 含无效页码: a"},
      {"0-2", {}, "invalid args: 页码 0 越界（共 5 页）"},
      {"4-99", {}, "invalid args: 页码 6 越界（共 5 页）"},
      {"1-4000000000", {}, "invalid args: 页码 6 越界（共 5 页）"},
  };
  for (const auto& c : cases) {
    auto r = pdf_ops::parse_page_ranges(c.ranges, 5);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.ranges << ": " << describe(r.error());
      EXPECT_EQ(*r, c.pages) << c.ranges;
    } else {
      ASSERT_FALSE(r) << c.ranges;
      EXPECT_EQ(describe(r.error()), c.error) << c.ranges;
    }
  }
}

}  // namespace
}  // namespace pennorak::tools
