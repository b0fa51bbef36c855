/*
 * Checks how session titles are cleaned and limited, and how a conversation is condensed into the
 * text a title is generated from. Titles taken from a user's own text lose their Markdown marks,
 * while generated ones lose wrapping quotes and closing punctuation and may be rejected
 * altogether. Lengths are counted in characters, which matters because much of the text is
 * Chinese. The transcript cases work on bare messages that carry only a role and content.
 */
#include <gtest/gtest.h>

#include "agent/session_title.h"
#include "agent/title_gen.h"

using namespace pennorak;
using namespace pennorak::agent;

namespace {

// Line markers come off before inline marks, and a first non-blank line that holds nothing but a
// marker gives an empty title. Links keep their label only when a bracket is directly followed by
// a parenthesis, so plain brackets stay. Numbered items keep their number.
TEST(SessionTitle, CleansTheFirstMeaningfulLine) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"\n  \r\n## **Quarterly** report for [Q3](x)\nmore text", "Quarterly report for Q3"},
      {"\n#\n##  \n", ""},
      {"#\nReal title", ""},  // only the first non-blank line counts
      {"## # Title", "Title"},
      {"-item", "item"},
      {"- item", "item"},
      {"> - note", "- note"},
      {"\u2022 point", "point"},
      {"1. item", "1. item"},
      {"see [x] and y", "see [x] and y"},
      {"[a] b](c)", "a] b"},
      {"[a](b and [c](d)", "a"},
      {"[a](x) then [b](y)", "a then b"},
      {"__bold__ ~~gone~~ `code` *em*", "bold gone code em"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_session_title(c.in), c.out) << c.in;
}

// The numbered default needs the space after the word; the number itself may be missing.
TEST(SessionTitle, DefaultTitlesAndLimit) {
  EXPECT_TRUE(is_default_session_title("新会话"));
  EXPECT_TRUE(is_default_session_title("会话 7"));
  EXPECT_TRUE(is_default_session_title("会话 "));
  EXPECT_FALSE(is_default_session_title("会话7"));
  EXPECT_FALSE(is_default_session_title("My notes"));
  EXPECT_FALSE(is_default_session_title("新会话 2"));

  std::string line120, line130;
  // Each of these characters takes 3 bytes in UTF-8, so 120 of them are 360 bytes. A limit counted
  // in bytes would already cut this line.
  for (int i = 0; i < 120; ++i) line120 += "题";
  line130 = line120 + "0123456789";
  EXPECT_EQ(limit_session_title(line120), line120);
  EXPECT_EQ(limit_session_title(line130), line120 + "…");
  EXPECT_EQ(limit_session_title(" \t "), "新会话");
}

// One pair of double quotes is removed first, then one pair of single quotes, so double inside
// single keeps its inner pair while single inside double loses both. A lone quote is no pair and
// stays. An answer that ends up empty or equal to the default title gives no title.
TEST(SessionTitle, CleansGeneratedAnswers) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {
      {"\"季度报告分析。\"", "季度报告分析"},
      {"'\"季度报告\"'", "\"季度报告\""},
      {"\"'季度报告'\"", "季度报告"},
      {"“季度报告”", "“季度报告”"},
      {"标题：季度报告", "标题：季度报告"},
      {"报告\n分析", "报告 分析"},
      {"  总结！？ ", "总结"},
      {"新会话", std::nullopt},
      {"。。", std::nullopt},
      {"\"\"", std::nullopt},
      {"\" \"", std::nullopt},
      {"   ", std::nullopt},
      {"\"", "\""},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_generated_title(c.in), c.out) << c.in;
}

core::Message msg(std::string role, std::optional<std::string> content) {
  core::Message m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

TEST(SessionTitle, TranscriptTakesTwoRoundsAndClipsLongTexts) {
  std::vector<core::Message> talk = {msg("user", "A"),      msg("user", "B"),  msg("assistant", "C"),
                                     msg("tool", "T"),      msg("user", "D"),  msg("assistant", "E"),
                                     msg("user", "F"),      msg("assistant", "G")};
  // Each round is one user text and the next assistant text: A pairs with C, skipping B, and D
  // with E, skipping the tool row. F would open a third round and is left out.
  EXPECT_EQ(format_title_transcript(talk), "\n\n[用户] A\n\n[助手] C\n\n[用户] D\n\n[助手] E");

  // An assistant step that only called tools still shows its label.
  EXPECT_EQ(format_title_transcript({msg("user", "A"), msg("assistant", std::nullopt)}), "\n\n[用户] A\n\n[助手] ");
  // Without a user message no round begins, so an assistant text alone yields nothing.
  EXPECT_EQ(format_title_transcript({msg("assistant", "x")}), "");

  std::string five_hundred(500, 'x');
  EXPECT_EQ(clip_transcript_text(five_hundred), five_hundred);
  // The limit is 500 characters before the mark: 502 lose the last two and gain the ellipsis,
  // while exactly 500 pass unchanged.
  EXPECT_EQ(clip_transcript_text(five_hundred + "yz"), five_hundred + "…");
  EXPECT_EQ(clip_transcript_text("  padded  "), "  padded  ");
}

}  // namespace
