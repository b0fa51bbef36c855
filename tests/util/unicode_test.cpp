#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/charset.h"
#include "util/unicode.h"

using namespace pennorak::util;

TEST(Unicode, CountsAndCutsOnCharacters) {
  const std::string s = "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80";  // a é 中 😀
  EXPECT_EQ(char_count(s), 4u);
  EXPECT_EQ(char_count(""), 0u);
  EXPECT_EQ(take_chars(s, 0), "");
  EXPECT_EQ(take_chars(s, 2), "a\xC3\xA9");
  EXPECT_EQ(take_chars(s, 3), "a\xC3\xA9\xE4\xB8\xAD");
  EXPECT_EQ(take_chars(s, 9), s);

  EXPECT_EQ(truncate_chars("abcdef", 3), "abc\xE2\x80\xA6");
  EXPECT_EQ(truncate_chars("abc", 3), "abc");
  EXPECT_EQ(truncate_chars("", 0), "");
  EXPECT_EQ(truncate_chars("\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97", 2), "\xE4\xB8\xAD\xE6\x96\x87\xE2\x80\xA6");
  EXPECT_EQ(truncate_chars("ab", 0), "\xE2\x80\xA6");
}

TEST(Unicode, FloorCharBoundary) {
  const std::string s = "\xE4\xB8\xAD\xE6\x96\x87";  // 中文
  struct Case {
    std::size_t n, want;
  } cases[] = {{0, 0}, {1, 0}, {2, 0}, {3, 3}, {4, 3}, {5, 3}, {6, 6}, {100, 6}};
  for (const auto& c : cases) EXPECT_EQ(floor_char_boundary(s, c.n), c.want) << c.n;
}

TEST(Unicode, TrimsEveryWhiteSpaceCodePoint) {
  // All 25 White_Space code points, as UTF-8.
  const char* ws[] = {"\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
                      "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
                      "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
                      "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
                      "\xE3\x80\x80"};
  for (const char* w : ws) {
    std::string s = std::string(w) + "x" + w + "y" + w;
    EXPECT_EQ(trim_ws(s), std::string("x") + w + "y") << s;
    EXPECT_EQ(trim_start_ws(s), std::string("x") + w + "y" + w);
    EXPECT_EQ(trim_end_ws(s), std::string(w) + "x" + w + "y");
  }
  // Zero-width space and BOM are not White_Space.
  EXPECT_EQ(trim_ws("\xE2\x80\x8B" "a\xEF\xBB\xBF"), "\xE2\x80\x8B" "a\xEF\xBB\xBF");
  EXPECT_EQ(trim_ws("\xE3\x80\x80 \n"), "");
  // A lone continuation byte at the end is not mistaken for white space.
  EXPECT_EQ(trim_end_ws("a\x80"), "a\x80");
}

TEST(Unicode, FullLowerCasing) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"ABC Def", "abc def"},
      {"\xC4\xB0", "i\xCC\x87"},                             // İ -> i̇
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82"},  // ΣΑΣ -> σας
      {"\xCE\xA3\xCE\x91\xCE\xA3 X", "\xCF\x83\xCE\xB1\xCF\x82 x"},
      {"\xE1\xBA\x9E", "\xC3\x9F"},  // ẞ -> ß
      {"PROMPT IS TOO LONG", "prompt is too long"},
      {"\xE4\xB8\xAD\xE6\x96\x87", "\xE4\xB8\xAD\xE6\x96\x87"},
      {"", ""},
      {"A\xFF" "B", "a\xEF\xBF\xBD" "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower_full(c.in), c.want) << c.in;
}

TEST(Unicode, Utf8Validity) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"));
  EXPECT_TRUE(is_valid_utf8("\xF4\x8F\xBF\xBF"));    // U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xC0\x80"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xE0\x80\xAF"));      // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xE4\xB8"));          // cut short
  EXPECT_FALSE(is_valid_utf8("\x80"));
}

// ASCII is skipped a word at a time: a fault or a character at any offset
// of a long text, across every word boundary, is still judged.
TEST(Unicode, Utf8ValidityAtEveryOffset) {
  const std::string ascii(40, 'a');
  for (std::size_t at = 0; at <= ascii.size(); ++at) {
    for (std::string_view seq : {"\xE4\xB8\xAD", "\xF0\x9F\x98\x80", "\xC3\xA9"}) {
      std::string good = ascii;
      good.insert(at, seq);
      EXPECT_TRUE(is_valid_utf8(good)) << at;
      EXPECT_FALSE(is_valid_utf8(good.substr(0, at + seq.size() - 1))) << at;  // cut short
    }
    for (std::string_view bad : {"\x80", "\xFF", "\xC0\x80", "\xED\xA0\x80"}) {
      std::string text = ascii;
      text.insert(at, bad);
      EXPECT_FALSE(is_valid_utf8(text)) << at;
    }
  }
}

// A text checked in pieces is judged as it is whole, wherever the pieces
// cut its characters: split in two at every offset, and fed a byte at a time.
TEST(Unicode, Utf8CheckedInPiecesAsWhole) {
  const std::vector<std::string> texts = {"ab\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80z", "a\xE4\xB8",  "\xF0\x9F\x98",
                                          "x\xED\xA0\x80y",                           "\xC0\x80",  "ok\xFF",
                                          "\xE4\xB8\xAD\x80",                          "\xF8\x88\x80\x80\x80"};
  for (const auto& text : texts) {
    const bool whole = is_valid_utf8(text);
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      pennorak::util::Utf8Pieces pieces;
      const bool ok = pieces.add(std::string_view(text).substr(0, cut)) && pieces.add(std::string_view(text).substr(cut));
      EXPECT_EQ(ok && pieces.ended_whole(), whole) << text << " cut at " << cut;
    }
    pennorak::util::Utf8Pieces bytes;
    bool ok = true;
    for (char c : text) ok = ok && bytes.add(std::string_view(&c, 1));
    EXPECT_EQ(ok && bytes.ended_whole(), whole) << text;
  }
}

TEST(Unicode, LossyReplacesMaximalSubparts) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain \xE4\xB8\xAD", "plain \xE4\xB8\xAD"},
      // The standard's example: F1 80 80 | E1 80 | C2 | 80 | 80 | BF.
      {"a\xF1\x80\x80\xE1\x80\xC2" "b\x80" "c\x80\xBF" "d",
       "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xEF\xBF\xBD\xEF\xBF\xBD" "d"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xE4\xB8", "\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
      {"\xFF", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_utf8_lossy(c.in), c.want);
}

TEST(Unicode, AsciiLowerAndTrim) {
  EXPECT_EQ(ascii_lower("DocX.PDF \xC3\x84\xC4\xB0"), "docx.pdf \xC3\x84\xC4\xB0");  // only A-Z change
  EXPECT_EQ(trim_ascii(" \t\r\n\f\vkey\v \n"), "key");
  EXPECT_EQ(trim_ascii(" \n\t "), "");
  EXPECT_EQ(trim_ascii("\x0B" "a b\r", " \r"), "\x0B" "a b");
  EXPECT_EQ(trim_ascii("\xE3\x80\x80x"), "\xE3\x80\x80x");  // U+3000 is not ASCII space
}

TEST(Unicode, Utf16ToUtf8) {
  struct Case {
    std::u16string in;
    std::optional<std::string> lenient, strict;
  } cases[] = {
      {u"a\u4E2D", "a\xE4\xB8\xAD", "a\xE4\xB8\xAD"},
      {u"\xD83D\xDE00!", "\xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80!"},
      {u"x\xD83Dy", "x\xEF\xBF\xBDy", std::nullopt},  // leading half alone
      {u"\xDE00", "\xEF\xBF\xBD", std::nullopt},       // trailing half alone
      {u"\xD83D", "\xEF\xBF\xBD", std::nullopt},       // cut at the end
      {u"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf16_to_utf8(c.in), c.lenient);
    EXPECT_EQ(utf16_to_utf8(c.in, true), c.strict);
  }
}
