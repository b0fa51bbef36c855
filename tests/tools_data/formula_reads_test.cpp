// Which cells a formula reads, and which cached results a write leaves
// stale: references of every form, names, tables, other sheets, formulas
// reading formulas, arrays as one, and what cannot be told counted as read.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "tools/data/formula_reads.h"
#include "tools/data/sheet_text.h"
#include "tools/data/stale_results.h"
#include "tools/data/xlsx_reader.h"

using namespace pennorak::tools::data;

namespace {

// Sheets Data, Other and "My Sheet"; a table Sales on Data!A1:C4 (a header
// row, two data rows, a totals row) with columns Item, Qty, Price.
FormulaBook book() {
  TableArea sales{.name = "Sales", .sheet = 0, .r0 = 0, .c0 = 0, .r1 = 3, .c1 = 2, .header_rows = 1, .totals_rows = 1,
                  .columns = {"Item", "Qty", "Price"}};
  return FormulaBook({"Data", "Other", "My Sheet"},
                     {{"rate", std::nullopt, "Data!$E$1"},
                      {"rate", 1u, "Other!$F$1"},
                      {"left", std::nullopt, "Data!A1"},
                      {"twice", std::nullopt, "rate*2"},
                      {"loop", std::nullopt, "loop+1"},
                      {"moving", std::nullopt, "OFFSET(Data!A1,1,0)"}},
                     {sales});
}

struct Cell {
  std::uint32_t sheet, row, col;
};

// Whether the formula, standing at `at`, reads `cell`; nullopt when it
// cannot be told.
std::optional<bool> reads_cell(const FormulaBook& b, const std::string& formula, Cell at, const std::string& cell,
                               std::uint32_t sheet) {
  std::vector<CellBox> boxes;
  if (!b.reads(formula, at.sheet, at.row, at.col, boxes)) return std::nullopt;
  std::uint32_t row = 0, col = 0;
  EXPECT_TRUE(parse_cell_ref(cell, row, col)) << cell;
  for (const auto& box : boxes)
    if (box.sheet == sheet && row >= box.r0 && row <= box.r1 && col >= box.c0 && col <= box.c1) return true;
  return false;
}

TEST(FormulaReads, FindsTheCellsEveryFormOfReferenceNames) {
  const auto b = book();
  const Cell on_other{1, 9, 9};  // Other!J10
  // (formula, cell, its sheet, reads it: 1, does not: 0, cannot be told: -1)
  const std::vector<std::tuple<std::string, std::string, std::uint32_t, int>> cases = {
      {"Data!E1*3", "E1", 0, 1},
      {"Data!E1*3", "E1", 1, 0},
      {"E1*3", "E1", 1, 1},
      {"SUM(Data!$A$1:B3)", "B2", 0, 1},
      {"SUM(Data!$A$1:B3)", "C2", 0, 0},
      {"SUM(Data!B:B)", "B1048576", 0, 1},
      {"SUM(Data!2:3)", "XFD3", 0, 1},
      {"SUM(Data!2:3)", "A4", 0, 0},
      {"'My Sheet'!A1+1", "A1", 2, 1},
      {"SUM('Data:My Sheet'!C3)", "C3", 1, 1},
      {"SUM(Data:Other!C3)", "C3", 2, 0},
      {"\"Data!E1\"&\"x\"", "E1", 0, 0},
      {"IF(TRUE,1.5E3,#N/A)", "E3", 1, 0},
      {"Data!#REF!+Data!A2", "A2", 0, 1},
      {"rate*2", "F1", 1, 1},  // the sheet's own name before the book's
      {"rate*2", "E1", 0, 0},
      {"Data!rate", "E1", 0, 1},
      {"twice+1", "F1", 1, 1},
      {"left", "J10", 0, 1},  // a relative name counts from the cell using it
      {"Sales[Qty]", "B2", 0, 1},
      {"Sales[Qty]", "B1", 0, 0},
      {"Sales[Qty]", "A2", 0, 0},
      {"SUM(Sales[[#Totals],[Price]])", "C4", 0, 1},
      {"SUM(Sales[[#Totals],[Price]])", "C3", 0, 0},
      {"Sales[[#This Row],Qty]", "B3", 0, 1},
      {"SUM(Sales[[Item]:[Qty]])", "B2", 0, 1},
      {"SUM(Sales[[Item]:[Qty]])", "C2", 0, 0},
      {"COUNTA(Sales[#All])", "C1", 0, 1},
      {"SUM(Sales[Missing])", "C2", 0, 1},
      {"_xlfn.ANCHORARRAY(Data!B1)", "B1", 0, 1},
      {"INDIRECT(\"Data!A1\")", "Z99", 0, -1},
      {"SUM(OFFSET(A1,1,1))", "Z99", 0, -1},
      {"moving", "Z99", 0, -1},
      {"loop", "Z99", 0, -1},
      {"[1]Sheet1!A1", "A1", 0, -1},
      {"'[1]Data'!A1", "A1", 0, -1},
      {"SUM(A1:INDEX(B:B,3))", "Z99", 0, -1},
      {"Nowhere!A1", "A1", 0, -1},
      {"Unknown[Col]", "A1", 0, -1},
      {"NOW()+RAND()+nothing_named", "E1", 0, 0},
  };
  for (const auto& [formula, cell, sheet, want] : cases) {
    const auto got = reads_cell(b, formula, on_other, cell, sheet);
    EXPECT_EQ(got ? int(*got) : -1, want) << formula << " reading " << cell << " of sheet " << sheet;
  }
  // [Col] without a table name is the table around the cell.
  EXPECT_EQ(reads_cell(b, "[@Qty]*[@Price]", {0, 1, 2}, "C3", 0), std::optional<bool>(true));
  EXPECT_EQ(reads_cell(b, "[@Qty]*2", {1, 2, 3}, "C3", 0), std::nullopt);
}

// A sheet's text with the given rows.
std::string sheet(const std::string& rows) {
  return "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>" + rows +
         "</sheetData></worksheet>";
}

// The cells (as "Sheet!B2:B3" with sheets named S0, S1, ...) whose results
// go when the cells are written on sheet 0, and the texts' dropped <v>s.
std::vector<std::string> stale(const std::vector<std::string>& texts, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& written,
                               std::size_t* cells = nullptr) {
  std::vector<std::string> names;
  std::vector<SheetFormulas> sheets;
  for (std::size_t k = 0; k < texts.size(); ++k) {
    names.push_back("S" + std::to_string(k));
    auto found = sheet_formulas(texts[k]);
    EXPECT_TRUE(found) << found.error();
    sheets.push_back(found ? std::move(*found) : SheetFormulas{});
  }
  const auto result = stale_results(FormulaBook(names, {}, {}), sheets, 0, written);
  std::vector<std::string> out;
  for (const auto& b : result.boxes) {
    std::string place = names[b.sheet] + "!" + column_letters(b.c0) + std::to_string(b.r0 + 1);
    if (b.r1 != b.r0 || b.c1 != b.c0) place += ":" + column_letters(b.c1) + std::to_string(b.r1 + 1);
    out.push_back(place);
  }
  std::size_t spans = 0;
  for (const auto& s : result.spans) spans += s.size();
  EXPECT_EQ(spans, result.cells);
  if (cells) *cells = result.cells;
  return out;
}

TEST(StaleResults, ASheetHoldsFormulasWhenItHoldsAnFElement) {
  for (const auto& [text, holds] : std::vector<std::pair<std::string, bool>>{
           {"<c><f>A1</f></c>", true}, {"<x:c><x:f t=\"shared\" si=\"0\"/></x:c>", true}, {"<f\n>A1</f>", true},
           {"<autoFilter><filterColumn colId=\"0\"/></autoFilter><c><v>1</v></c>", false}, {"<c/><f", false}})
    EXPECT_EQ(holds_formulas(text), holds) << text;
}

TEST(StaleResults, FollowFormulasReadingFormulasAcrossSheets) {
  // S0: A1 a value; B1 = A1*2; C1 = S1!A1+1 (which reads B1); D1 = TRUE();
  // E1 = Z1 (nothing reads Z1 but it); F1 and G1 read A1 through an
  // entity and in CDATA. S1: A1 = S0!B1; B1 = 7*2.
  const std::vector<std::string> texts = {
      sheet("<row r=\"1\"><c r=\"A1\"><v>1</v></c><c r=\"B1\"><f>A1*2</f><v>2</v></c><c r=\"C1\"><f>S1!A1+1</f><v>3</v></c>"
            "<c r=\"D1\" t=\"b\"><f>TRUE()</f><v>1</v></c><c r=\"E1\"><f>Z1</f><v>0</v></c>"
            "<c r=\"F1\"><f>IF(Z2&lt;A1,\"&lt;\",0)</f><v>0</v></c><c r=\"G1\"><f>Z3+<![CDATA[A1]]></f><v>1</v></c></row>"),
      sheet("<row r=\"1\"><c r=\"A1\"><f>S0!B1</f><v>2</v></c><c r=\"B1\"><f>7*2</f><v>14</v></c></row>")};
  EXPECT_EQ(stale(texts, {{0, 0}}), (std::vector<std::string>{"S0!B1", "S0!C1", "S0!F1", "S0!G1", "S1!A1"}));
  EXPECT_EQ(stale(texts, {{5, 5}}), std::vector<std::string>{});
  EXPECT_EQ(stale(texts, {{0, 25}}), std::vector<std::string>{"S0!E1"});
  // A written formula goes with its cell; what reads it does not keep its result.
  EXPECT_EQ(stale(texts, {{0, 1}}), (std::vector<std::string>{"S0!C1", "S1!A1"}));
}

TEST(StaleResults, AnArraysCellsGoTogetherAndSharedFormulasReadFromTheirOwnCell) {
  // B1:B3 = {A1:A3*10}; C1 = B3; D1:D3 share D1's A1+0 (D2 reads A2, ...).
  const std::string text = sheet(
      "<row r=\"1\"><c r=\"A1\"><v>1</v></c><c r=\"B1\"><f t=\"array\" ref=\"B1:B3\">A1:A3*10</f><v>10</v></c>"
      "<c r=\"C1\"><f>B3</f><v>30</v></c><c r=\"D1\"><f t=\"shared\" ref=\"D1:D3\" si=\"0\">A1+0</f><v>1</v></c></row>"
      "<row r=\"2\"><c r=\"A2\"><v>2</v></c><c r=\"B2\"><v>20</v></c><c r=\"D2\"><f t=\"shared\" si=\"0\"/><v>2</v></c></row>"
      "<row r=\"3\"><c r=\"A3\"><v>3</v></c><c r=\"B3\"><v>30</v></c><c r=\"D3\"><f t=\"shared\" si=\"0\"/><v>3</v></c></row>");
  std::size_t cells = 0;
  EXPECT_EQ(stale({text}, {{1, 0}}, &cells), (std::vector<std::string>{"S0!B1:B3", "S0!C1", "S0!D2"}));
  EXPECT_EQ(cells, 5u);
  EXPECT_EQ(stale({text}, {{2, 4}}), std::vector<std::string>{});
  // A data table's inputs are not in its text: it counts as reading any cell.
  const std::string table = sheet("<row r=\"1\"><c r=\"A1\"><f t=\"dataTable\" ref=\"A1:A2\" dt2D=\"0\" r1=\"Z9\"/><v>1</v></c>"
                                  "<c r=\"B1\"><f>A2</f><v>2</v></c></row><row r=\"2\"><c r=\"A2\"><v>2</v></c></row>");
  EXPECT_EQ(stale({table}, {{50, 50}}), (std::vector<std::string>{"S0!A1:A2", "S0!B1"}));
}

TEST(StaleResults, ALongChainOfFormulasIsFollowedToItsEnd) {
  // A2 = A1+1, A3 = A2+1, ...; B holds running sums over A.
  std::string rows = "<row r=\"1\"><c r=\"A1\"><v>0</v></c></row>";
  const int n = 50000;
  for (int r = 2; r <= n; ++r)
    rows += "<row r=\"" + std::to_string(r) + "\"><c r=\"A" + std::to_string(r) + "\"><f>A" + std::to_string(r - 1) +
            "+1</f><v>" + std::to_string(r - 1) + "</v></c><c r=\"B" + std::to_string(r) + "\"><f>SUM($A$2:A" +
            std::to_string(r) + ")</f><v>0</v></c></row>";
  std::size_t cells = 0;
  EXPECT_EQ(stale({sheet(rows)}, {{0, 0}}, &cells),
            (std::vector<std::string>{"S0!A2:A" + std::to_string(n), "S0!B2:B" + std::to_string(n)}));
  EXPECT_EQ(cells, std::size_t(2 * (n - 1)));
  EXPECT_EQ(stale({sheet(rows)}, {{0, 2}}), std::vector<std::string>{});
}

}  // namespace

namespace {

// A large sheet is read in pieces side by side: pieces that cannot stand
// alone (one starting in a comment that looks like rows, at a row whose
// number the rows before it imply, or holding an array that reaches into
// the next) are read in one, to the same answer.
TEST(StaleResults, ALargeSheetReadsTheSameInPiecesAsInOne) {
  const std::string padding(120, 'p');
  const int n = 45000;
  for (const std::string shape : {"plain", "comments", "unnumbered", "array"}) {
    std::string rows;
    for (int r = 1; r <= n; ++r) {
      const std::string s = std::to_string(r);
      if (shape == "comments") rows += "<!-- <row r=\"1048576\"><c r=\"B1048576\"><f>A" + s + "</f><v>1</v></c></row> -->";
      rows += shape == "unnumbered" && r > 1 ? std::string("<row>") : "<row r=\"" + s + "\">";
      rows += "<c r=\"A" + s + "\"><v>" + s + "</v></c><c r=\"B" + s + "\"><f>A" + s + "*2</f><v>" + std::to_string(2 * r) +
              "</v></c><c r=\"C" + s + "\" t=\"inlineStr\"><is><t>" + padding + "</t></is></c>";
      if (shape == "array")
        rows += r == 1 ? "<c r=\"D1\"><f t=\"array\" ref=\"D1:D" + std::to_string(n) + "\">E1*1</f><v>0</v></c>"
                       : "<c r=\"D" + s + "\"><v>0</v></c>";
      rows += "</row>";
    }
    const std::string text = sheet(rows);
    ASSERT_GT(text.size(), std::size_t(8) << 20);  // read in pieces
    auto found = sheet_formulas(text);
    ASSERT_TRUE(found) << found.error();
    std::vector<std::size_t> doubled;  // the formulas of column B
    for (std::size_t k = 0; k < found->formulas.size(); ++k)
      if (found->formulas[k].col == 1) doubled.push_back(k);
    ASSERT_EQ(doubled.size(), std::size_t(n)) << shape;
    ASSERT_EQ(found->formulas.size(), std::size_t(shape == "array" ? n + 1 : n)) << shape;
    ASSERT_EQ(found->results.size(), std::size_t(shape == "array" ? 2 * n : n)) << shape;
    for (int r = 0; r < n; r += 997) {
      const auto& f = found->formulas[doubled[r]];
      EXPECT_EQ(f.row, std::uint32_t(r)) << shape;
      EXPECT_EQ(f.text, "A" + std::to_string(r + 1) + "*2") << shape;
      auto result = std::find_if(found->results.begin(), found->results.end(),
                                 [&](const auto& res) { return res.formula == doubled[r]; });
      ASSERT_NE(result, found->results.end());
      EXPECT_EQ(text.substr(result->begin, result->end - result->begin), "<v>" + std::to_string(2 * (r + 1)) + "</v>")
          << shape;
    }
    EXPECT_EQ(stale({text}, {{n - 1, 0}, {4, 0}}), (std::vector<std::string>{"S0!B5", "S0!B" + std::to_string(n)})) << shape;
    if (shape == "array") {
      std::size_t cells = 0;
      EXPECT_EQ(stale({text}, {{0, 4}}, &cells), std::vector<std::string>{"S0!D1:D" + std::to_string(n)});
      EXPECT_EQ(cells, std::size_t(n));
    }
  }
}

}  // namespace

namespace {

std::string formulas_seen(const SheetFormulas& found) {
  std::string out = found.brackets ? "brackets\n" : "";
  for (const auto& f : found.formulas)
    out += fmt::format("{},{}:{},{} si {} kind {} [{}]\n", f.row, f.col, f.last_row, f.last_col, f.si, int(f.kind), f.text);
  for (const auto& r : found.results) out += fmt::format("result {}-{} of {}\n", r.begin, r.end, r.formula);
  return out;
}

// Formulas are found by their f tags where the rows hold elements only,
// else by the row scanner for the shapes office programs write, else by
// the tokenizer: all three read a sheet's formulas and results alike. A
// cell holding many values before its formula, after the last row, sends
// the sheet from the f tags to the row scanner, a comment there to the
// tokenizer; both leave the offsets before them as they were. Constant
// formulas (LibreOffice's true and false cells) read nothing and are left
// out every way.
TEST(StaleResults, TheRowScannerReadsFormulasAsTheTokenizerDoes) {
  const std::string ns = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "<row r=\"1\"><c r=\"A1\"><v>1</v></c><c r=\"B1\"><f>A1*2</f><v>2</v></c></row>"},
      {"entities", "<row r=\"1\"><c r=\"C1\" t=\"str\"><f>IF(A1&lt;2,\"a&amp;b\",\"\")</f><v>a&amp;b</v></c></row>"},
      {"undecodable", "<row r=\"1\"><c r=\"D1\"><f>A1&bogus;</f><v>1</v></c></row>"},
      {"shared", "<row r=\"1\"><c r=\"E1\"><f t=\"shared\" ref=\"E1:E3\" si=\"0\">A1+1</f><v>2</v></c></row>"
                 "<row r=\"2\"><c r=\"E2\"><f t=\"shared\" si=\"0\"/><v>3</v></c></row>"
                 "<row r=\"3\"><c r=\"E3\"><f t=\"shared\" si=\"x\"/><v>3</v></c></row>"},
      {"quoted >", "<row r=\"1\"><c r=\"F1\" s=\"1\" t=\"str\"><f aca=\"a>b\">\"x\"</f><v a='>'>x</v></c></row>"},
      {"v forms", "<row r=\"1\"><c r=\"G1\"><f>1</f><v/></c><c r=\"H1\"><f>1</f></c><c r=\"I1\"><f>1</f><v>1</v>"
                  "<v>2</v></c><c r=\"J1\"><v>5</v><f>2+3</f></c></row>"},
      {"spaces", "<row r=\"1\">\n <c r=\"K1\" >\n  <f > SUM(A1:A2) </f >\n  <v xml:space=\"preserve\">3</v >\n </c >\n</row>"},
      {"brackets", "<row r=\"1\"><c r=\"L1\"><f>Table1[Qty]</f><v>1</v></c><c r=\"M1\" t=\"inlineStr\"><is><t>a</t>"
                   "</is></c></row>"},
      {"two formulas", "<row r=\"1\"><c r=\"N1\"><f>1</f><f>2</f><v>1</v></c></row>"},
      {"no reference", "<row r=\"1\"><c><f>1</f><v>1</v></c><c r=\"B1\"><f>A1</f><v>1</v></c></row>"},
      {"array", "<row r=\"1\"><c r=\"A1\"><f t=\"array\" ref=\"A1:A2\">B1:B2</f><v>1</v></c></row>"
                "<row r=\"2\"><c r=\"A2\"><v>2</v></c></row>"},
      {"constants", "<row r=\"1\"><c r=\"O1\" t=\"b\"><f aca=\"false\">TRUE()</f><v>1</v></c><c r=\"P1\" t=\"b\">"
                    "<f>FALSE()</f><v>0</v></c><c r=\"Q1\"><f>TRUE()+A1</f><v>2</v></c><c r=\"R1\"><f t=\"shared\" "
                    "ref=\"R1:R2\" si=\"0\">TRUE()</f><v>1</v></c></row>"},
      {"constant, then another", "<row r=\"1\"><c r=\"S1\"><f aca=\"false\">TRUE()</f><f>A1</f><v>1</v></c>"
                                 "<c r=\"T1\"><f aca=\"false\" t=\"shared\" ref=\"T1:T2\" si=\"1\">TRUE()</f>"
                                 "<v>1</v></c><c r=\"U1\"><f aca=\"false\">TRUE()+A1</f><v>1</v></c></row>"},
      {"rich text beside", "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><r><t>a</t></r></is></c><c r=\"B1\"><f>A1</f>"
                           "<v>1</v></c></row>"},
  };
  for (const auto& [name, rows] : cases) {
    for (const std::string prefix : {"", "x:"}) {
      std::string marked = rows;
      if (!prefix.empty())
        for (const std::string tag : {"row", "c", "f", "v", "is", "t"}) {
          for (std::size_t at = 0; (at = marked.find("<" + tag, at)) != std::string::npos; at += 2)
            if (std::string(" >/\n").find(marked[at + 1 + tag.size()]) != std::string::npos) marked.insert(at + 1, prefix);
          for (std::size_t at = 0; (at = marked.find("</" + tag, at)) != std::string::npos; at += 3)
            if (std::string(" >").find(marked[at + 2 + tag.size()]) != std::string::npos) marked.insert(at + 2, prefix);
        }
      const std::string head = prefix.empty() ? "<worksheet xmlns=\"" + ns + "\"><sheetData>"
                                              : "<x:worksheet xmlns:x=\"" + ns + "\"><x:sheetData>";
      const std::string tail = prefix.empty() ? "</sheetData></worksheet>" : "</x:sheetData></x:worksheet>";
      // The formulas are views of the text, which must outlive them.
      std::string last_row = fmt::format("<{0}row r=\"9\"><{0}c r=\"A9\">", prefix);
      for (int k = 0; k < 20; ++k) last_row += fmt::format("<{0}v>{1}</{0}v>", prefix, k);
      last_row += fmt::format("<{0}f>A1</{0}f></{0}c></{0}row>", prefix);
      const std::string plain = head + marked + tail, commented = head + marked + "<!-- -->" + tail;
      const std::string scanner_only = head + marked + last_row + tail,
                        scanner_commented = head + marked + last_row + "<!-- -->" + tail;
      auto found = sheet_formulas(plain);
      auto tokenized = sheet_formulas(commented);
      auto scanned = sheet_formulas(scanner_only);
      auto scanned_tokenized = sheet_formulas(scanner_commented);
      ASSERT_TRUE(found && scanned && tokenized && scanned_tokenized) << name;
      EXPECT_EQ(formulas_seen(*found), formulas_seen(*tokenized)) << name << " " << prefix;
      EXPECT_EQ(formulas_seen(*scanned), formulas_seen(*scanned_tokenized)) << name << " " << prefix;
      EXPECT_FALSE(found->formulas.empty()) << name;
      for (const auto& f : found->formulas)
        EXPECT_FALSE(f.kind == SheetFormulas::Formula::Kind::Plain && f.text == "TRUE()") << name;
    }
  }
}

// A sheet of many pieces read side by side: formulas in every row, one
// cell with two f elements and a shared formula's cells reaching across
// the pieces, found by their tags as the tokenizer reads them.
TEST(StaleResults, FormulasFoundInPiecesAreTheTokenizersInOrder) {
  std::string rows;
  const std::string long_text(96, 'x');
  for (int r = 1; r <= 60000; ++r) {
    rows += fmt::format("<row r=\"{0}\"><c r=\"A{0}\"><v>{0}</v></c><c r=\"B{0}\" t=\"b\"><f>TRUE()</f><v>1</v></c>"
                        "<c r=\"D{0}\" t=\"inlineStr\"><is><t>{1}</t></is></c>",
                        r, long_text);
    if (r % 7 == 0) rows += fmt::format("<c r=\"C{0}\"><f>A{0}*2</f><f>A1</f><v>2</v></c>", r);
    else rows += fmt::format("<c r=\"C{0}\"><f t=\"shared\" si=\"0\"{1}>{2}</f><v>3</v></c>", r,
                             r == 1 ? " ref=\"C1:C60000\"" : "", r == 1 ? "A1+1" : "");
    rows += "</row>";
  }
  const std::string head = "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>";
  const std::string plain = head + rows + "</sheetData></worksheet>";
  const std::string commented = head + rows + "<!-- --></sheetData></worksheet>";
  ASSERT_GT(plain.size(), 8u << 20);
  auto found = sheet_formulas(plain);
  auto tokenized = sheet_formulas(commented);
  ASSERT_TRUE(found && tokenized);
  EXPECT_EQ(found->formulas.size(), 60000u);
  EXPECT_EQ(formulas_seen(*found), formulas_seen(*tokenized));
}

}  // namespace
