/*
 * Checks that a sheet's rows read the same whichever way RowReader takes, and the same as the
 * general tokenizer reads them. Sample sheets are built as text, walked row by row by rows_read,
 * and turned into lines of plain text, so that a comparison of two readings is a comparison of two
 * strings. Each reading hands the number of the row before and a shared budget from one row to the
 * next, and both show in its output. A second test covers rows the reader must refuse, and how a
 * row without a number gets one.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "tools/data/sheet_rows.h"
#include "tools/data/xlsx_reader.h"

using namespace pennorak::tools::data;

namespace {

// Sheets refer to these by position: index 2 holds an ampersand, index 3 is an empty string, and
// the 9 used in the fault test lies past the end.
const std::vector<std::string> kShared = {"zero", "one", "a & b", ""};

// The kind is printed beside the text, so a string "1" and a number 1 give different lines
// although their text is the same.
std::string shown_cell(std::uint32_t row, std::uint32_t col, const CellValue& v) {
  return fmt::format("({},{}) {} {} {} {} [{}]\n", row, col, static_cast<int>(v.kind), v.number, v.boolean,
                     v.date_parts, cell_text(v));
}

// Every row of the sheetData read by one reader, row by row as the sheet
// reader walks them; how many went the quick way into quick.
std::string rows_read(std::string_view text, bool quick, const CellStyles* styles, std::size_t* quick_rows = nullptr) {
  // The search leaves out the '<' so that a prefixed tag is found too. What stands between the '<'
  // and the name is the prefix with its colon: "x:" for <x:sheetData>, empty for <sheetData>.
  const std::size_t open = text.find("sheetData>");
  const std::size_t lt_data = text.rfind('<', open);
  const std::string prefix(text.substr(lt_data + 1, open - lt_data - 1));
  RowReader reader(text, prefix, kShared, styles, quick);
  SharedBudget budget = SharedBudget::of(text.size(), "sheet");
  // One RowRead serves the whole loop, so cells left over from an earlier row would show up in the
  // output.
  RowRead read;
  std::string out;
  // Row numbers count from zero, and -1 stands for no row before, so a first row without r becomes
  // row 0.
  std::int64_t row = -1;
  // "sheetData>" is ten characters long, so the walk starts just behind the opening tag.
  for (std::size_t at = open + 10;;) {
    const std::size_t lt = text.find('<', at);
    if (lt == std::string_view::npos || text.substr(lt + 1).starts_with("/" + prefix + "sheetData")) break;
    if (!reader.read(lt, row, budget, read)) {
      // Left to the tokenizer: the next row is read on.
      out += fmt::format("left at {}\n", lt);
      at = text.find("</" + prefix + "row>", lt);
      if (at == std::string_view::npos) break;
      // "</" and "row>" make six characters, and the prefix adds its own: "</x:row>" is 2 + 6 = 8.
      // The row number is not moved on for a refused row, so a row after it should carry its own
      // r.
      at += prefix.size() + 6;
      continue;
    }
    out += fmt::format("row {} next {} end {}\n", read.number, read.next_col, read.end);
    // A quick row lists its cells in texts, and their values are made on demand by value_of;
    // another row has finished values in cells.
    if (read.quick) {
      if (quick_rows) ++*quick_rows;
      for (const auto& c : read.texts) {
        const CellValue v = reader.value_of(c);
        // The text kept as it lies is the text of the value.
        EXPECT_EQ(c.text, cell_text(v));
        out += shown_cell(c.row, c.col, v);
      }
    } else {
      for (const auto& c : read.cells) out += shown_cell(c.row, c.col, c.value);
    }
    // The next row counts on from this number when it has no r of its own.
    row = read.number;
    at = read.end;
  }
  // With the amount taken from the budget in the output, two readings are equal only if they also
  // drew the same amount.
  return out + fmt::format("taken {}\n", budget.total - budget.left);
}

// The cells the general tokenizer hands on for the whole sheet.
std::string tokenized(std::string_view text, const CellStyles* styles) {
  std::string out;
  CellVisitor visit = [&](std::uint32_t row, std::uint32_t col, CellValue&& v) -> std::expected<void, std::string> {
    out += shown_cell(row, col, v);
    return {};
  };
  // The false turns the row scanner off, so the tokenizer reads every row. A failure comes back as
  // text and shows up in the comparison.
  auto done = visit_sheet_text(text, kShared, visit, nullptr, false, {styles, "sheet"});
  return done ? out : "error: " + done.error();
}

// Drops the row, "left at" and "taken" lines, which tokenized does not write. Each line must end
// in a newline: without one, nl + 1 would wrap round to 0 and the loop would start over.
std::string cells_only(const std::string& read) {
  std::string out;
  for (std::size_t at = 0; at < read.size();) {
    const std::size_t nl = read.find('\n', at);
    const std::string line = read.substr(at, nl - at + 1);
    if (line.starts_with("(")) out += line;
    at = nl + 1;
  }
  return out;
}

// The prefix is given without its colon: "x" gives <x:worksheet xmlns:x=...>. The rows are put in
// as they are, so they must carry the prefix themselves.
std::string sheet(std::string_view rows, std::string_view prefix = "") {
  return fmt::format("<{0}worksheet xmlns{1}=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
                     "<{0}sheetData>{2}</{0}sheetData></{0}worksheet>",
                     prefix.empty() ? "" : fmt::format("{}:", prefix), prefix.empty() ? "" : fmt::format(":{}", prefix),
                     rows);
}

// The name labels failures and also picks out, in the test, the two shapes that may hold refused
// rows.
struct Shape {
  const char* name;
  std::string text;
  bool quick;  // whether the quick way reads some of its rows
};

// A shape marked true needs just one quick row and may mix in others. One marked false is not
// checked for having none.
const std::vector<Shape>& shapes() {
  static const std::vector<Shape> all = {
      {"plain", sheet("<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\"><v>2.5</v></c><c r=\"C1\" s=\"1\"><v>45000</v>"
                      "</c></row><row r=\"2\" spans=\"1:3\"><c r=\"A2\" t=\"s\"><v>1</v></c><c r=\"C2\"/></row>"),
       true},
      {"numbers not in shortest form",
       sheet("<row r=\"1\"><c r=\"A1\"><v>1.50</v></c><c r=\"B1\"><v>007</v></c><c r=\"C1\"><v> 3 </v></c>"
             "<c r=\"D1\"><v>1E3</v></c><c r=\"E1\"><v>0.00000001</v></c><c r=\"F1\"><v>1234567890123456789</v></c>"
             "<c r=\"G1\"><v>-0.5</v></c></row><row r=\"2\"><c r=\"A2\"><v>1.5</v></c></row>"),
       true},
      {"inline strings",
       sheet("<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>in</t></is></c><c r=\"B1\" t=\"s\"><v>1</v></c></row>"
             "<row r=\"2\"><c r=\"A2\" t=\"inlineStr\"><is><t xml:space=\"preserve\"> x </t></is></c></row>"
             "<row r=\"3\"><c r=\"A3\" t=\"inlineStr\"><is><t xml:space=\"preserve\">y z</t></is></c>"
             "<c r=\"B3\" t=\"inlineStr\"><is><t>a&amp;b</t></is></c></row>"
             "<row r=\"4\"><c r=\"A4\" t=\"inlineStr\"><is><t>a_x000D_b</t></is></c>"
             "<c r=\"B4\" t=\"inlineStr\"><is><t></t></is></c></row>"
             "<row r=\"5\">\n <c r=\"A5\" s=\"1\" t=\"inlineStr\">\n  <is><t>1.5</t></is>\n </c>\n</row>"
             "<row r=\"6\"><c r=\"A6\" t=\"inlineStr\"><is><t>in</t></is><v>3</v></c></row>"),
       true},
      {"rich text",
       sheet("<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><r><rPr><b/></rPr><t>a</t></r><r><t>b</t></r>"
             "<rPh sb=\"0\" eb=\"1\"><t>ph</t></rPh></is></c><c r=\"B1\"><v>4</v></c></row>"),
       false},
      {"entities",
       sheet("<row r=\"1\"><c r=\"A1\" t=\"str\"><v>a &amp; b &#x41;&lt;</v></c><c r=\"B&#49;\"><v>2</v></c>"
             "<c r=\"C1\" t=\"&#115;\"><v>2</v></c><c r=\"D1\"><v>&#49;</v></c></row>"
             "<row r=\"2\"><c r=\"A2\" t=\"s\"><v>2</v></c></row>"),
       true},
      {"prefixes",
       sheet("<x:row r=\"1\"><x:c r=\"A1\" t=\"s\"><x:v>1</x:v></x:c><x:c r=\"B1\"><x:v>7</x:v></x:c></x:row>"
             "<x:row r=\"2\"><x:c r=\"B2\" t=\"inlineStr\"><x:is><x:t>in</x:t></x:is></x:c></x:row>",
             "x"),
       true},
      {"odd attribute order",
       sheet("<row spans=\"1:2\" r=\"1\"><c s=\"1\" t=\"s\" r=\"A1\"><v>0</v></c><c t=\"n\" r=\"B1\"><v>3</v></c></row>"
             "<row r='2'><c r='A2' t='s'><v>1</v></c><c r=\"B2\" s=\"0\" t=\"s\"><v>3</v></c></row>"),
       true},
      {"rows without r",
       sheet("<row><c><v>1</v></c><c><v>2</v></c></row><row><c r=\"C2\" t=\"s\"><v>0</v></c><c><v>4</v></c></row>"
             "<row/><row><c/><c><v>5</v></c></row>"),
       false},
      {"rows out of order",
       sheet("<row r=\"5\"><c r=\"A5\"><v>1</v></c></row><row r=\"2\"><c r=\"A2\"><v>2</v></c><c r=\"A2\"><v>3</v></c></row>"
             "<row r=\"9\"><c r=\"B9\" t=\"s\"><v>1</v></c></row>"),
       true},
      {"pretty-printed XML",
       sheet("\n  <row r=\"1\">\n    <c r=\"A1\" t=\"s\">\n      <v>0</v>\n    </c>\n    <c r=\"B1\"><v>1.25</v></c>\n  "
             "</row>\n  <row r=\"2\">\r\n\t<c r=\"A2\" s=\"1\">\n <v>44927.5</v>\n</c>\n  </row>\n"),
       true},
      {"booleans, errors, formulas and empty values",
       sheet("<row r=\"1\"><c r=\"A1\" t=\"b\"><v>1</v></c><c r=\"B1\" t=\"e\"><v>#N/A</v></c><c r=\"C1\" t=\"str\">"
             "<f>A1</f><v>x</v></c><c r=\"D1\"><f>1+1</f><v>2</v></c><c r=\"E1\"><v></v></c><c r=\"F1\" t=\"s\"><v/>"
             "</c></row>"),
       false},
  };
  return all;
}

TEST(RowReader, TheQuickWayReadsEveryShapeAsTheReference) {
  CellStyles dates;
  // The shapes use only s="0" and s="1", so two entries cover every style they name.
  dates.date_parts = {0, 1};
  CellStyles dates1904 = dates;
  dates1904.date1904 = true;
  const std::vector<const CellStyles*> all_styles = {nullptr, &dates, &dates1904};
  for (const CellStyles* styles : all_styles) {
    for (const auto& shape : shapes()) {
      std::size_t quick_rows = 0;
      const std::string reference = rows_read(shape.text, false, styles);
      // Equal strings mean the same row numbers, next columns, end offsets, cells and budget, not
      // just the same values.
      EXPECT_EQ(rows_read(shape.text, true, styles, &quick_rows), reference) << shape.name;
      // Where the reference reads every row, the sheet reads as the
      // tokenizer reads it.
      if (reference.find("left at") == std::string::npos) {
        // This ties the reference itself to the tokenizer; without it, both ways of RowReader
        // could share a mistake unnoticed.
        EXPECT_EQ(cells_only(reference), tokenized(shape.text, styles)) << shape.name;
      } else {
        // References in a cell's r or t, and runs of rich text, are the
        // tokenizer's alone.
        EXPECT_TRUE(shape.name == std::string_view("entities") || shape.name == std::string_view("rich text"))
            << shape.name;
      }
      // The quick way is taken where its shapes are, so the table tries it.
      if (shape.quick && styles != &dates1904) {
        // Under the 1904 styles no quick row is asked for, but the comparisons above still hold
        // there.
        EXPECT_GT(quick_rows, 0u) << shape.name;
      }
    }
  }
}

// In the first three rows a good cell stands before the faulty one, so a reader that charged the
// budget cell by cell and then gave up would leave it short.
TEST(RowReader, AFaultIsLeftToTheTokenizerWithTheBudgetUntouched) {
  // A bad number, an index past the strings, a cell past XFD, a row past the last.
  for (const std::string rows :
       {"<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\"><v>abc</v></c></row>",
        "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v>9</v></c></row>",
        "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"XFE1\"><v>1</v></c></row>",
        "<row r=\"1048577\"><c r=\"A1\" t=\"s\"><v>0</v></c></row>"}) {
    const std::string text = sheet(rows);
    for (const bool quick : {true, false}) {
      RowReader reader(text, "", kShared, nullptr, quick);
      SharedBudget budget = SharedBudget::of(text.size(), "sheet");
      // Taken before the read, since a refused row must leave exactly this amount.
      const std::uint64_t left = budget.left;
      RowRead read;
      EXPECT_FALSE(reader.read(text.find("<row"), -1, budget, read)) << rows;
      EXPECT_EQ(budget.left, left) << rows;
    }
  }
  // A row without r reads only where its number follows from the one before.
  const std::string text = sheet("<row><c r=\"A3\" t=\"s\"><v>1</v></c></row>");
  RowReader reader(text, "", kShared, nullptr);
  SharedBudget budget = SharedBudget::of(text.size(), "sheet");
  RowRead read;
  // With kStated as the row before, there is no number to count on from, so a row without r is
  // refused.
  EXPECT_FALSE(reader.read(text.find("<row"), RowReader::kStated, budget, read));
  // The same row reads once the row before is known: after 1 comes 2, which counted from zero is
  // the third row, as its cell A3 says. The refusal just before must not have spoiled the reader
  // or the RowRead.
  ASSERT_TRUE(reader.read(text.find("<row"), 1, budget, read));
  EXPECT_EQ(read.number, 2);
}

}  // namespace
