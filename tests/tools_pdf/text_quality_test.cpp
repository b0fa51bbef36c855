/*
 * Checks the path from raw page text to the decision whether that text is good enough. Cleaning
 * comes first, and the per-page statistics count the characters of the cleaned text and score its
 * suspicion. Those statistics choose the one page shown to a judge, whose reply is parsed into a
 * verdict, while a hard rule can flag a text by itself. The tables sit on the edges of each rule,
 * so a changed threshold, tie or rule order shows up as a failing row.
 */
#include <gtest/gtest.h>

#include "tools/pdf/pdf_text_quality.h"

namespace pennorak::tools {
namespace {

TEST(CleanPageText, TrimsSqueezesAndFoldsBlankLines) {
  struct Case {
    const char* raw;
    const char* cleaned;
  };
  // A carriage return vanishes instead of breaking the line, so "a\rb" joins to "ab", and a line
  // holding only one counts as blank. Runs of blank lines fold to one, and those at either end go.
  // The replacement character is kept, since later rules count it.
  const Case cases[] = {
      {"  a \t b  ", "a b"},
      {"one\n\n\n\ntwo", "one\n\ntwo"},
      {"\n\n  \nbody\n \n\n", "body"},
      {"a\rb", "ab"},
      {"x\r\ny\r\n", "x\ny"},
      {" \t\xE3\x80\x80\n\xC2\xA0 ", ""},  // ideographic and no-break spaces count as white space
      {"wide\xE3\x80\x80gap", "wide gap"},
      {"caf\xC3\xA9 \xC2\xA0 au\t\xE3\x80\x80lait\xEF\xBF\xBD  !", "caf\xC3\xA9 au lait\xEF\xBF\xBD !"},
      {"a\r \rb\n\r\n\nc", "a b\n\nc"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_page_text(c.raw), c.cleaned) << c.raw;
}

TEST(CleanPageText, JoinLeavesOutEmptyPagesWithOneBlankLineBetween) {
  // Page 2 is only white space: it gives no text and no separator, and clean_pages drops its
  // entry, leaving two of the three.
  std::vector<PageText> pages{{" first ", 1}, {" \n\t", 2}, {"third\n", 3}};
  EXPECT_EQ(clean_and_join_pages(pages), "first\n\nthird");
  EXPECT_EQ(clean_pages(pages).size(), 2u);
  EXPECT_EQ(clean_and_join_pages({{"\n \n", 1}}), "");
}

TEST(SuspicionScore, TermsAndCaps) {
  EXPECT_EQ(suspicion_score(""), 0.0f);
  EXPECT_EQ(suspicion_score("   "), 0.0f);
  EXPECT_FLOAT_EQ(suspicion_score("(cid:1)(cid:2)"), 0.5f);
  EXPECT_FLOAT_EQ(suspicion_score("\xCE\xB1 \xCE\xB2"), 0.6f);  // α β: math cap plus two short words
  // Only the capped math term: exactly the judge's threshold.
  float math_only = suspicion_score("\xE2\x88\x91\xE2\x88\x91\xE2\x88\x91" "abcdefghijklmnopqr");
  EXPECT_EQ(math_only, 0.35f);
  // The 21 characters are three sums and 18 letters. A second entry is needed, as a lone page is
  // picked as "single_page". With 100 characters on the first entry the reason would be
  // "default_first" if a score equal to the threshold did not count.
  PageQuality q{1, 21, math_only};
  auto pick = pick_judge_sample_page({{1, 100, 0.0f}, q});
  ASSERT_TRUE(pick);
  EXPECT_EQ(pick->reason, "max_suspicion");
  // Everything at once stays within 1.
  EXPECT_EQ(suspicion_score("(cid:1) \xEF\xBF\xBD \xCF\x80"), 1.0f);
  EXPECT_FLOAT_EQ(suspicion_score("plain words only here"), 0.0f);
}

TEST(HardRule, FirstMatchingRuleWins) {
  // Long enough to keep the rule for short texts out of the cid cases.
  std::string long_text(200, 'x');
  // `total` counts characters, not bytes: each bad one takes three bytes. Five in 100 set off the
  // rule and four do not.
  auto with_bad = [](int bad, int total) {
    std::string s;
    for (int i = 0; i < bad; ++i) s += "\xEF\xBF\xBD";
    s += std::string(total - bad, 'a');
    return s;
  };
  struct Case {
    std::string text;
    std::uint32_t pages;
    std::optional<std::string> rule;
  };
  const Case cases[] = {
      {long_text + "(cid:1)(cid:2)(cid:3)", 5, "cid_glyphs"},
      {long_text + "(cid:1)(cid:2)", 5, std::nullopt},
      {with_bad(5, 100), 5, "replacement_chars"},
      {with_bad(4, 100), 5, std::nullopt},
      {with_bad(0, 49), 5, "suspiciously_short"},
      {with_bad(0, 50), 5, std::nullopt},
      {with_bad(0, 10), 0, std::nullopt},
      {"  \n ", 5, std::nullopt},
      {"\xE2\x96\xA1 short", 5, "replacement_chars"},  // the white square is a bad glyph too
  };
  for (const auto& c : cases) EXPECT_EQ(hard_rule_flag(c.text, c.pages), c.rule) << c.text;
}

// Numbers the pages from 1. `suspicion` is either empty, for zero everywhere, or at least as long
// as `chars`, since it is indexed without a check.
std::vector<PageQuality> quality(std::vector<std::uint32_t> chars, std::vector<float> suspicion = {}) {
  std::vector<PageQuality> out;
  for (std::size_t i = 0; i < chars.size(); ++i)
    out.push_back({static_cast<std::uint32_t>(i + 1), chars[i], suspicion.empty() ? 0.0f : suspicion[i]});
  return out;
}

TEST(JudgeSample, PicksByTheRulesInOrder) {
  struct Case {
    std::vector<PageQuality> pages;
    std::uint32_t page;
    const char* reason;
  };
  // Suspicion is looked at before length, and a tie at 0.5 goes to the earlier page. A first page
  // of 30 characters gives way to the middle page when that has 90; when the middle has only 10,
  // the fullest page is taken, here page 4 though page 2 also has 60.
  const Case cases[] = {
      {quality({10}), 1, "single_page"},
      {quality({100, 100, 100, 100, 100}, {0.1f, 0.5f, 0.5f, 0.2f, 0.0f}), 2, "max_suspicion"},
      {quality({100, 100, 100, 100, 100}, {0.1f, 0.34f, 0.9f, 0.36f, 0.0f}), 3, "max_suspicion"},
      {quality({100, 10, 10, 10, 10}), 1, "default_first"},
      {quality({30, 10, 90, 5, 5}), 3, "sparse_first_page_middle"},
      {quality({30, 60, 10, 60, 5}), 4, "sparse_first_page_max_chars"},
      {quality({30, 10, 10, 20, 30}), 1, "default_first"},
  };
  for (const auto& c : cases) {
    auto pick = pick_judge_sample_page(c.pages);
    ASSERT_TRUE(pick);
    EXPECT_EQ(pick->page, c.page) << c.reason;
    EXPECT_EQ(pick->reason, c.reason);
  }
  EXPECT_FALSE(pick_judge_sample_page({}));
}

TEST(JudgeVerdictParse, OnlyWholeLinesCount) {
  struct Case {
    const char* reply;
    JudgeVerdict verdict;
  };
  // Case and closing punctuation do not matter, but the approval must fill its line: a prefix or
  // bold marks spoil it. A contradicting second line, an empty reply or bare punctuation also ends
  // in NeedVision.
  const Case cases[] = {
      {"TEXT_OK", JudgeVerdict::TextOk},
      {"TEXT_OK\xE3\x80\x82", JudgeVerdict::TextOk},    // ideographic full stop
      {"text sufficient.", JudgeVerdict::TextOk},
      {"  text_ok!?;\r\n\n", JudgeVerdict::TextOk},
      {"TEXT_OK\xEF\xBC\x8C\xEF\xBC\x9B", JudgeVerdict::TextOk},  // full-width comma and semicolon
      {"Verdict: TEXT_OK", JudgeVerdict::NeedVision},
      {"**TEXT_OK**", JudgeVerdict::NeedVision},
      {"TEXT_OK\nNEED_VISION", JudgeVerdict::NeedVision},
      {"need_vision", JudgeVerdict::NeedVision},
      {"", JudgeVerdict::NeedVision},
      {"...\n\xE3\x80\x82", JudgeVerdict::NeedVision},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_judge_verdict(c.reply), c.verdict) << c.reply;
}

TEST(PageQualityStats, CountsCharactersOfTheCleanedText) {
  // é is two bytes but one character: 5 for the first word, 2 line breaks and 6 for "wo rld" make
  // 13. The empty page keeps its entry here, unlike in clean_pages.
  auto stats = page_quality_stats({{"  h\xC3\xA9llo  \n\n\n wo  rld ", 3}, {"", 4}});
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats[0].page, 3u);
  EXPECT_EQ(stats[0].chars, 13u);  // "héllo\n\nwo rld"
  EXPECT_EQ(stats[1].chars, 0u);
  EXPECT_EQ(stats[1].suspicion, 0.0f);
}

}  // namespace
}  // namespace pennorak::tools
