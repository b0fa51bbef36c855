#include <gtest/gtest.h>

#include <string>

#include "tools/office/list_label.h"

namespace pennorak::tools::office_md {
namespace {

// The formats LibreOffice's text export writes as plain decimals, as Word
// numbers them; the others are checked against that export in the reader's
// tests.
TEST(ListLabel, FormatsLibreOfficeFlattens) {
  struct Case {
    const char* format;
    int value;
    const char* want;
  };
  const Case cases[] = {
      {"hex", 255, "FF"},
      {"decimalFullWidth", 12, "１２"},
      {"decimalFullWidth2", 3, "３"},
      {"decimalEnclosedFullstop", 3, "⒊"},
      {"decimalEnclosedFullstop", 21, "21"},
      {"decimalEnclosedParen", 20, "⒇"},
      {"taiwaneseDigital", 105, "一〇五"},
      {"japaneseDigitalTenThousand", 20, "二〇"},
      {"ideographZodiacTraditional", 1, "甲子"},
      {"ideographZodiacTraditional", 11, "甲戌"},
      {"ideographZodiacTraditional", 61, "61"},
      {"numberInDash", 7, "- 7 -"},
      {"hindiNumbers", 42, "४२"},
      {"thaiNumbers", 42, "๔๒"},
      {"dollarText", 21, "Twenty-one and 00/100"},
      {"decimalHalfWidth", 9, "9"},
      {"vietnameseCounting", 1, "một"},
      {"vietnameseCounting", 15, "mười lăm"},
      {"vietnameseCounting", 21, "hai mươi mốt"},
      {"vietnameseCounting", 105, "một trăm lẻ năm"},
      {"vietnameseCounting", 1010, "một nghìn không trăm mười"},
      {"hindiCounting", 5, "पाँच"},
      {"hindiCounting", 42, "बयालीस"},
      {"hindiCounting", 100, "एक सौ"},
      {"hindiCounting", 2024, "दो हज़ार चौबीस"},
      {"thaiCounting", 1, "หนึ่ง"},
      {"thaiCounting", 11, "สิบเอ็ด"},
      {"thaiCounting", 21, "ยี่สิบเอ็ด"},
      {"thaiCounting", 101, "หนึ่งร้อยเอ็ด"},
      {"thaiCounting", 2000000, "สองล้าน"},
      {"bahtText", 1, "หนึ่งบาทถ้วน"},
      {"bahtText", 21, "ยี่สิบเอ็ดบาทถ้วน"},
      // No form for zero or below.
      {"lowerLetter", 0, "0"},
      {"upperRoman", -3, "-3"},
      {"custom", 4, "4"},
      {"", 4, "4"},
  };
  for (const auto& c : cases) EXPECT_EQ(list_number(c.value, c.format), c.want) << c.format << " " << c.value;
}

TEST(ListLabel, LevelTextsAndTheirBounds) {
  std::array<int, kListLevels> values{3, 2, 4, 1, 1, 1, 1, 1, 1};
  std::array<std::string, kListLevels> formats{"upperRoman", "lowerLetter", "decimal", "decimal", "decimal",
                                               "decimal",    "decimal",     "decimal", "decimal"};
  EXPECT_EQ(list_label("%1.%2.%3.", values, formats, false), "III.b.4.");
  EXPECT_EQ(list_label("%1.%2.%3.", values, formats, true), "3.2.4.");
  EXPECT_EQ(list_label("(%2)", values, formats, false), "(b)");
  EXPECT_EQ(list_label("Step %1 of %", values, formats, false), "Step III of %");
  EXPECT_EQ(list_label("%0%a", values, formats, false), "%0%a");
  // A dashed number would open its line as a bullet: it reads as Word shows it.
  formats[3] = "numberInDash";
  EXPECT_EQ(list_label("%4", values, formats, false), "\\- 1 -");
  EXPECT_EQ(list_label("-%1-", values, formats, false), "-III-");
  // A hostile level: the largest start a level takes, in a format that
  // repeats a symbol per round, in a text asking for it many times.
  values[0] = 999999;
  formats[0] = "chicago";
  EXPECT_LE(list_number(999999, "chicago").size(), 1100u);
  std::string many;
  for (int i = 0; i < 100000; ++i) many += "%1";
  EXPECT_LE(list_label(many, values, formats, false).size(), 2200u);
}

}  // namespace
}  // namespace pennorak::tools::office_md
