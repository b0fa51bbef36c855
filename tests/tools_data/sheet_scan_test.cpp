#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstring>
#include <tuple>

#include "data_fixture.h"
#include "tools/data/sheet_scan.h"
#include "tools/data/xlsx_reader.h"
#include "util/charset.h"
#include "util/xml.h"

using namespace pennorak::testing;
using namespace pennorak::tools::data;

namespace {

// How a reading gets the part: whole, or handed over `piece` bytes at a
// time into a window of `size`.
struct Streamed {
  WindowSize size;
  std::size_t piece = 1;
};

// Everything a reading gives: each cell handed on, the merges, the error.
std::string reading(std::string_view text, bool scan_rows, std::size_t fail_at = 0,
                    std::optional<Streamed> streamed = std::nullopt) {
  const std::vector<std::string> shared = {"zero", "one"};
  std::string out;
  std::size_t calls = 0;
  std::vector<CellRange> merges;
  CellVisitor visit = [&](std::uint32_t row, std::uint32_t col, CellValue&& v) -> std::expected<void, std::string> {
    if (++calls == fail_at) return std::unexpected(std::string("stop"));
    out += fmt::format("({},{}) {} {} {} [{}]\n", row, col, static_cast<int>(v.kind), v.number, v.boolean, v.text);
    return {};
  };
  std::expected<void, std::string> done;
  if (streamed) {
    std::size_t at = 0;
    PartPull pull = [&](std::string& into) -> std::expected<bool, std::string> {
      if (at >= text.size()) return false;
      into.append(text.substr(at, streamed->piece));
      at += streamed->piece;
      return true;
    };
    done = visit_sheet_stream(pull, shared, visit, &merges, streamed->size);
  } else {
    done = visit_sheet_text(text, shared, visit, &merges, scan_rows);
  }
  for (const auto& m : merges) out += fmt::format("merge {} {} {} {}\n", m.first_row, m.first_col, m.last_row, m.last_col);
  if (!done) out += "error: " + done.error();
  return out;
}

std::optional<std::string> tokenizer_error(std::string_view text) {
  pennorak::util::xml::Reader r(text, {.trim_text = false});
  for (;;) {
    auto ev = r.next();
    if (!ev) return fmt::format("XML error at byte {}: {}", ev.error().offset, ev.error().message);
    if (ev->kind == pennorak::util::xml::EventKind::Eof) return std::nullopt;
  }
}

std::string sheet(std::string_view data) {
  return fmt::format(
      "<?xml version=\"1.0\"?>\n<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
      "<dimension ref=\"A1:C3\"/><sheetData>{}</sheetData><mergeCells><mergeCell ref=\"A1:B2\"/></mergeCells>"
      "</worksheet>",
      data);
}

// Sheets of every shape the scanner reads and of many it leaves to the
// tokenizer, mixed with plain rows so that each way hands over to the other.
const char* const kPlain = "<row r=\"9\"><c r=\"A9\"><v>9</v></c></row>";
const std::vector<std::string> kSheets = {
    sheet("<row r=\"1\"><c r=\"A1\" t=\"s\"><v>1</v></c><c r=\"B1\"><v> 2.5 </v></c><c r=\"C1\" t=\"b\"><v>true</v></c></row>"
          "<row r=\"3\" spans=\"1:3\" ht=\"15\"><c r=\"C3\" s=\"2\" t=\"e\"><v>#N/A</v></c></row>"),
    // Positions implied by the rows and cells before.
    sheet("<row><c><v>1</v></c><c><v>2</v></c></row><row><c r=\"C2\"><v>3</v></c><c><v>4</v></c></row><row/><row>"
          "<c/><c><v>5</v></c></row>"),
    // Prefixed elements, and a prefix other than the sheetData's.
    "<x:worksheet xmlns:x=\"urn:x\"><x:sheetData><x:row r=\"1\"><x:c r=\"A1\"><x:v>1</x:v></x:c></x:row>"
    "<x:row r=\"2\"><x:c r=\"B2\" t=\"inlineStr\"><x:is><x:t>in</x:t></x:is></x:c></x:row></x:sheetData></x:worksheet>",
    sheet(std::string("<x:row r=\"1\"><x:c r=\"A1\"><x:v>1</x:v></x:c></x:row>") + kPlain),
    // CDATA, references, comments, processing instructions.
    sheet(std::string("<row r=\"1\"><c r=\"A1\"><v><![CDATA[12]]></v></c></row>") + kPlain),
    sheet(std::string("<row r=\"1\"><c r=\"A1\" t=\"str\"><v>a &amp; b &#x41;&lt;</v></c><c r=\"B&#49;\"><v>2</v></c>"
                      "<c r=\"C1\" t=\"&#115;\"><v>0</v></c></row>") +
          kPlain),
    sheet(std::string("<row r=\"1\"><!-- note --><c r=\"A1\"><v>1</v></c><?pi x?></row><!-- between -->") + kPlain),
    // Inline texts: plain, rich, phonetic, empty; line ends and _x escapes.
    sheet(std::string("<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><r><rPr><b/></rPr><t>a</t></r><r><t>b</t></r>"
                      "<rPh sb=\"0\" eb=\"1\"><t>ph</t></rPh></is></c><c r=\"B1\" t=\"inlineStr\"><is/></c>"
                      "<c r=\"C1\" t=\"inlineStr\"><is><t/></is></c></row>") +
          kPlain),
    sheet("<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t xml:space=\"preserve\"> a\r\nb\rc _x000D_ _x005F_x0041_ </t>"
          "</is></c><c r=\"B1\" t=\"str\"><v>x\r\ny</v></c><c r=\"C1\" t=\"inlineStr\"><v>v</v><is><t>is</t></is></c></row>"),
    // Empty values, formulas, whitespace and quoting of every kind.
    sheet("<row r=\"1\"><c r=\"A1\"><v></v></c><c r=\"B1\"><v/></c><c r=\"C1\" t=\"str\"><v></v></c>"
          "<c r=\"D1\" t=\"s\"><v/></c><c r=\"E1\"/></row>"
          "<row r=\"2\"><c r=\"A2\"><f t=\"shared\" ref=\"A2:A3\" si=\"0\">B2*2</f><v>4</v></c>"
          "<c r=\"B2\"><f t=\"shared\" si=\"0\"/><v>5</v></c></row>"
          "<row\n\tr='3' ><c\tr='A3'  t = \"n\"><v >6</v ></c ><c r=\"B3\" t='str'><v xml:space=\"preserve\">  </v></c></row >"),
    // Repeated and odd attributes, '>' in a value, text between cells.
    sheet(std::string("<row r=\"1\" r=\"5\"><c r=\"A1\" r=\"B1\" t=\"str\" t=\"n\"><v>x</v></c>junk<c r=\"C1\" a=\"p>q\"><v>3</v>"
                      "</c></row><row r=\"2\"><c r=\"A2\" bare><v>1</v></c><c r=\"B2\"x=\"1\"><v>2</v></c></row>") +
          kPlain),
    sheet(std::string("<row r=\"1\"><c r=\"A1\"><v>1</v><extLst/></c><c r=\"B1\"><v>2</v>tail</c></row>") + kPlain),
    // Rows out of order and repeated cells.
    sheet("<row r=\"5\"><c r=\"A5\"><v>1</v></c></row><row r=\"2\"><c r=\"A2\"><v>2</v></c><c r=\"A2\"><v>3</v></c></row>"),
    // Faults: each way gives the same error after the same cells.
    sheet("<row r=\"1\"><c r=\"A1\"><v>1</v></c></row><row r=\"2\"><c r=\"A2\"><v>abc</v></c></row>"),
    sheet("<row r=\"1\"><c r=\"A1\"><v>1</v></c><c r=\"B1\" t=\"s\"><v>7</v></c></row>"),
    sheet("<row r=\"1\"><c r=\"A1\"><v>1</v></c></row><row r=\"0\"><c><v>2</v></c></row>"),
    sheet("<row r=\"1\"><c r=\"A1\"><v>1</v></c></row><row r=\"2\"><c r=\"A0\"><v>2</v></c></row>"),
    sheet("<row r=\"1\"><c r=\"A1\"><v>1</v></c></row><row r=\"2\"><c r=\"A2\"><v>1</c></row>"),
    sheet("<row r=\"1\"><c r=\"A1\" t=\"str\"><v>a &bogus; b</v></c></row>"),
    sheet("<row r=\"1\"><c r=\"A1\"><v>1</v></c></row><row r=\"2\"><c r=\"A2\"><v>2</v></c>"),
    "<worksheet><sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c></row><row r=\"2\"><c r=\"A2\"><v>2",
    sheet("<row r=\"1\"><c r=\"A1\"><v>1</v></c><c r=\"B1\"><row r=\"7\"/></c></row>"),
    sheet("<row r=\"1\"><c r=\"A1\" t=\"b\"><v>0</v></c></row></sheetData><sheetData><row><c><v>2</v></c></row>"),
    // Characters of two, three and four bytes in values, attributes and
    // inline texts; a byte order mark.
    sheet(std::string("<row r=\"1\" x=\"\xC3\xA9\xE6\xBC\xA2\"><c r=\"A1\" t=\"str\"><v>\xC3\xA9t\xC3\xA9 \xE6\xBC\xA2\xE5\xAD\x97"
                      "</v></c><c r=\"B1\" t=\"inlineStr\" y='\xF0\x9F\x98\x80'><is><t>\xF0\x9F\x98\x80\xF0\x9F\x98\x81"
                      "</t></is></c></row>") + kPlain),
    "\xEF\xBB\xBF" + sheet(std::string("<row r=\"1\"><c r=\"A1\" t=\"str\"><v>\xC3\xA9</v></c></row>") + kPlain),
    // An error late in a part with many rows before it: its offset is the part's.
    sheet(std::string(kPlain) + kPlain + kPlain + "<row r=\"10\"><c r=\"A10\" t=\"str\"><v>\xE6\xBC\xA2</v></c></row>"
          "<row r=\"11\"><c r=\"A11\"><v>1</v></c><c r=\"B11\"><v>2</c></row>"),
};

// Windows small enough that rows, tags, attributes and characters of
// several bytes all straddle their edge, filled by pieces of odd sizes.
const std::vector<Streamed> kWindows = {
    {{1, 1}, 1}, {{5, 2}, 3}, {{16, 8}, 5}, {{64, 16}, 7}, {{256, 32}, 13}, {{4096, 512}, 4096},
};

TEST(SheetRowScanner, ReadsEverySheetAsTheTokenizerDoes) {
  for (const auto& text : kSheets) {
    const std::string general = reading(text, false);
    EXPECT_EQ(reading(text, true), general) << text;
    // A visitor stopping part way sees the same cells before it stops.
    for (std::size_t stop = 1; stop <= 3; ++stop) EXPECT_EQ(reading(text, true, stop), reading(text, false, stop)) << text;
    EXPECT_EQ(sheet_parse_error(text), tokenizer_error(text)) << text;
  }
  // The first sheet reads fully; the faults fail.
  EXPECT_EQ(reading(kSheets[0], true),
            "(0,0) 1 0 false [one]\n(0,1) 2 2.5 false []\n(0,2) 3 0 true []\n(2,2) 4 0 false [#N/A]\n"
            "merge 0 0 1 1\n");
  EXPECT_NE(reading(kSheets[13], true).find("error: invalid number: abc"), std::string::npos);
}

TEST(SheetWindow, ReadsEverySheetAsTheWholeTextWhateverTheWindow) {
  for (const auto& text : kSheets) {
    for (std::size_t w = 0; w < kWindows.size(); ++w) {
      EXPECT_EQ(reading(text, true, 0, kWindows[w]), reading(text, true)) << w << ": " << text;
      for (std::size_t stop = 1; stop <= 3; ++stop)
        EXPECT_EQ(reading(text, true, stop, kWindows[w]), reading(text, true, stop)) << w << ": " << text;
    }
  }
  // The late error names its byte in the whole part.
  const std::string late = reading(kSheets.back(), true, 0, kWindows[1]);
  const std::size_t at = kSheets.back().find("</c></row></sheetData>");
  EXPECT_NE(late.find(fmt::format("XML error at byte {}: mismatched end tag", at)), std::string::npos) << late;
}

TEST(SheetWindow, HoldsABoundedWindowOfALargeSheet) {
  // Rows of the scanner's shapes, rows it leaves to the tokenizer, and one
  // row longer than the window.
  std::string rows;
  std::size_t written = 0;
  for (int n = 1; n <= 20000; ++n) {
    written += n % 3 == 0 ? 1 : n == 10000 ? 4 : 2;
    if (n % 3 == 0) rows += fmt::format("<row r=\"{0}\"><!-- n --><c r=\"A{0}\"><v>{0}</v></c></row>", n);
    else if (n == 10000)  // texts a cell holds, longer than the window together
      rows += fmt::format("<row r=\"{0}\"><c r=\"A{0}\" t=\"str\"><v>{1}</v></c><c r=\"B{0}\" t=\"str\"><v>{1}</v></c>"
                          "<c r=\"C{0}\" t=\"str\"><v>{1}</v></c><c r=\"D{0}\" t=\"str\"><v>{1}</v></c></row>",
                          n, std::string(25000, 'x'));
    else rows += fmt::format("<row r=\"{0}\"><c r=\"A{0}\"><v>{0}</v></c><c r=\"B{0}\" t=\"str\"><v>\xC3\xA9{0}</v></c></row>", n);
  }
  const std::string text = sheet(rows);
  std::size_t at = 0, cells = 0, most = 0;
  PartPull pull = [&](std::string& into) -> std::expected<bool, std::string> {
    if (at >= text.size()) return false;
    into.append(text.substr(at, 4000));
    at += 4000;
    return true;
  };
  CellVisitor count = [&](std::uint32_t, std::uint32_t, CellValue&&) -> std::expected<void, std::string> {
    ++cells;
    return {};
  };
  std::vector<CellRange> merges;
  ASSERT_TRUE(visit_sheet_stream(pull, {}, count, &merges, {.bytes = 32 << 10, .ahead = 4 << 10}, &most));
  EXPECT_EQ(cells, written);
  EXPECT_EQ(merges.size(), 1u);
  EXPECT_GT(text.size(), 1000000u);
  // The long row, and some rows the tokenizer reads past the window's end.
  EXPECT_LT(most, 400000u) << most;
  EXPECT_EQ(reading(text, true, 0, Streamed{{32 << 10, 4 << 10}, 4000}), reading(text, true));
}

TEST(SheetWindow, AFaultInReadingThePartIsTheError) {
  // Whatever the text shows before it, even an XML error of its own.
  for (const std::string& text : {kSheets[0], kSheets[17]}) {
    std::size_t at = 0;
    PartPull pull = [&](std::string& into) -> std::expected<bool, std::string> {
      if (at >= text.size() / 2) return std::unexpected(std::string("Compressed data invalid"));
      into.append(text.substr(at, 10));
      at += 10;
      return true;
    };
    auto done = visit_sheet_stream(pull, {}, nullptr, nullptr, {.bytes = 16, .ahead = 8});
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "Compressed data invalid");
  }
}

TEST(SheetRowScanner, AcceptsOnlyWellFormedRows) {
  // Each row breaks the markup in a way the scanner must leave to the
  // tokenizer; none may be read as a row.
  const std::string rows[] = {
      "<row r=\"1\"><c r=\"A1\"><v>1</v></c>",         "<row r=\"1\"><c r=\"A1\"><v>1</c></row>",
      "<row r=\"1\"><c r=\"A1\"><v>1</v></d></row>",   "<row r=\"1\"><c r=\"A1><v>1</v></c></row>",
      "<row r=\"1\"><c r=\"A1\"/ ></row>",             "<row r=\"1\"><c =\"A1\"/></row>",
      "<row r=\"1\"><c r=A1/></row>",                  "<rows r=\"1\"></rows>",
      "<row r=\"1\"><c r=\"A1\"><v>1<v>2</v></v></c></row>", "<row r=\"1\"><c r=\"A1\"><is><t>a</is></c></row>",
  };
  ScannedRow row;
  for (const auto& text : rows) {
    SheetRowScanner scanner(text, "");
    EXPECT_FALSE(scanner.scan_row(0, row)) << text;
  }
  const std::string good = "<row r=\"4\" ht=\"2\"><c r=\"B4\" s=\"1\" t=\"str\"><f>A1</f><v>x</v></c><c/></row>";
  SheetRowScanner scanner(good, "");
  ASSERT_TRUE(scanner.scan_row(0, row));
  EXPECT_EQ(row.end, good.size());
  EXPECT_EQ(row.r, "4");
  EXPECT_EQ(row.attrs, " r=\"4\" ht=\"2\"");
  ASSERT_EQ(row.cells.size(), 2u);
  EXPECT_EQ(row.cells[0].s, "1");
  EXPECT_TRUE(row.cells[0].has_f);
  EXPECT_TRUE(row.cells[1].empty_tag);
  ASSERT_EQ(row.cells[0].piece_count, 1u);
  EXPECT_EQ(row.pieces[row.cells[0].first_piece], "x");
}

// Sheets large enough to be read in stretches on several threads: the
// columns equal those of the one-by-one reading, whatever the stretches
// meet (a row start inside an attribute value, rows out of order or without
// numbers, odd rows, faults).
class ParallelColumnsTest : public ProjectTest {
 protected:
  // About 9 MB of rows of three cells (count rows of about 1 KB), row n
  // holding n, "t<n>" and a long padding text; edit(n) may give a row its
  // own markup.
  std::string rows(const std::function<std::string(int)>& edit = {}, int count = 10000) {
    const std::string pad(900, 'p');
    std::string out;
    for (int n = 1; n <= count; ++n) {
      std::string row = edit ? edit(n) : std::string();
      if (row.empty())
        row = fmt::format("<row r=\"{0}\"><c r=\"A{0}\"><v>{0}</v></c><c r=\"B{0}\" t=\"s\"><v>{1}</v></c>"
                          "<c r=\"C{0}\" t=\"inlineStr\"><is><t>{2}</t></is></c></row>",
                          n, n % 2, pad);
      out += row;
    }
    return out;
  }
  // The columns read_columns_at gives, or its error; then the rows the
  // one-by-one reading gives, for comparison.
  // With head written before the sheetData, and the package changed by
  // alter before it is read.
  std::pair<std::string, std::string> both(const std::string& sheet_data, const std::string& head = "",
                                           const std::function<void(std::string&)>& alter = {}) {
    write_package(root_ / "big.xlsx", workbook_parts({{"Data", head + "<sheetData>" + sheet_data + "</sheetData>"}},
                                                     "<si><t>a</t></si><si><t>b</t></si>"));
    if (alter) {
      std::string bytes = get_file(root_ / "big.xlsx");
      alter(bytes);
      put_file(root_ / "big.xlsx", bytes);
    }
    auto wb = XlsxWorkbook::open(root_ / "big.xlsx");
    if (!wb) return {wb.error(), ""};
    auto columns = wb->read_columns_at(0);
    std::string parallel, serial;
    if (!columns) parallel = "error: " + columns.error();
    else {
      const TextColumns text{columns->box.width, columns->box.height, std::move(columns->stretches)};
      for (std::size_t r = 0; r < text.height; ++r)
        for (std::size_t c = 0; c < text.width; ++c) parallel += std::string(text.at(r, c)) + (c + 1 < text.width ? "," : "\n");
    }
    auto cells = wb->read_sheet_at(0);
    if (!cells) return {parallel, "error: " + cells.error()};
    auto range = used_range(std::move(cells->cells));
    if (!range) return {parallel, "error: " + range.error()};
    for (const auto& row : range->rows)
      for (std::size_t c = 0; c < row.size(); ++c) serial += row[c] + (c + 1 < row.size() ? "," : "\n");
    return {parallel, serial};
  }
};

TEST_F(ParallelColumnsTest, ReadsLargeSheetsAsRowByRow) {
  const std::vector<std::function<std::string(int)>> edits = {
      nullptr,
      // A row start written inside an attribute value of every row, after
      // its long text, where the stretches are cut.
      [](int n) {
        return fmt::format("<row r=\"{0}\"><c r=\"A{0}\"><v>{0}</v></c><c r=\"C{0}\" t=\"inlineStr\"><is><t>{1}</t>"
                           "</is></c><c r=\"D{0}\" x='<row r=\"1\"><c r=\"A1\"><v>7</v></c></row>'/></row>",
                           n, std::string(900, 'p'));
      },
      // Rows going back, within a stretch and from one to the next; rows
      // without numbers; odd rows.
      [](int n) { return n == 9000 ? std::string("<row r=\"3\"><c r=\"B3\" t=\"str\"><v>back</v></c></row>") : std::string(); },
      [](int n) {
        return n > 5000 ? fmt::format("<row r=\"{0}\"><c r=\"A{0}\"><v>{1}</v></c><c r=\"C{0}\" t=\"inlineStr\"><is><t>{2}</t>"
                                      "</is></c></row>", n - 4000, n, std::string(900, 'q'))
                        : std::string();
      },
      [](int n) { return n == 6000 ? std::string("<row><c><v>none</v></c></row>") : std::string(); },
      // A first row below every other, which all come above it.
      [](int n) { return n == 1 ? std::string("<row r=\"50000\"><c r=\"B50000\"><v>last</v></c></row>") : std::string(); },
      // Rows read one by one after the stretches, some falling among theirs.
      [](int n) {
        return n == 9990 ? std::string("<row><c r=\"D9990\"><v>none</v></c></row>")
               : n > 9990 ? fmt::format("<row r=\"{0}\"><c r=\"E{0}\"><v>{1}</v></c></row>", (n - 9990) * 997, n)
                          : std::string();
      },
      [](int n) {
        return n == 7000 ? std::string("<row r=\"7000\"><!-- c --><c r=\"A7000\"><v><![CDATA[9]]></v></c></row>") : std::string();
      },
      // Rows holding nothing across the cut.
      [](int n) { return n > 4000 && n < 6000 ? fmt::format("<row r=\"{}\" x=\"{}\"/>", n, std::string(1000, 'e')) : std::string(); },
      // Faults half way.
      [](int n) { return n == 5000 ? std::string("<row r=\"5000\"><c r=\"A5000\"><v>x</v></c></row>") : std::string(); },
      [](int n) { return n == 5000 ? std::string("<row r=\"5000\"><c r=\"A5000\"><v>1</c></row>") : std::string(); },
      // A cell without a reference after the last column.
      [](int n) {
        return n == 5000 ? std::string("<row r=\"5000\"><c r=\"XFD5000\"><v>1</v></c><c><v>2</v></c></row>") : std::string();
      },
  };
  for (std::size_t i = 0; i < edits.size(); ++i) {
    auto [parallel, serial] = both(rows(edits[i]));
    EXPECT_EQ(parallel.size(), serial.size()) << i;
    EXPECT_TRUE(parallel == serial) << i << ": " << parallel.substr(0, 300) << " / " << serial.substr(0, 300);
  }
}

// Numbers read in stretches are kept as written only where that is the
// text the one-by-one reading gives; every other form is read as it is.
TEST_F(ParallelColumnsTest, NumbersKeptAsWrittenReadAsTheyDoRowByRow) {
  const std::vector<std::string> numbers = {
      "0", "-0", "7", "007", "1.5", "1.50", "-0.25", "0.1", "1.", ".5", "+5", "1e5", "1E2", "12.340",
      "0.0000001", "0.00000001", "123456789012345", "1234567890123456", "0.123456789012345",
      "0.1234567890123456", "99999999999999999999", "1e21", "-1234.5678", "00.5", "0.0"};
  const auto edit = [&](int n) {
    const int k = n - 4000;
    if (k < 0 || k >= static_cast<int>(numbers.size())) return std::string();
    return fmt::format("<row r=\"{0}\"><c r=\"A{0}\"><v>{1}</v></c><c r=\"B{0}\" t=\"n\"><v>{1}</v></c></row>", n,
                       numbers[static_cast<std::size_t>(k)]);
  };
  auto [parallel, serial] = both(rows(edit));
  EXPECT_TRUE(parallel == serial) << parallel.substr(0, 300) << " / " << serial.substr(0, 300);
  // 1.50 and 007 read as their numbers.
  EXPECT_NE(serial.find("\n1.5,1.5,\n"), std::string::npos);
  EXPECT_NE(serial.find("\n7,7,\n"), std::string::npos);
}

// Cells as spreadsheet programs write them (a style, t="n", empty cells
// and values), and dates of a 1904 workbook, whose numbers move to the
// 1900 base: read in stretches as they read row by row.
TEST_F(ParallelColumnsTest, PlainCellsAndDatesOfA1904WorkbookReadAsRowByRow) {
  std::string data;
  // Every seventh row holds an inline string too, of a shape read the general way.
  for (int n = 1; n <= 40000; ++n)
    data += fmt::format("<row r=\"{0}\" spans=\"1:5\"><c r=\"A{0}\" s=\"1\"><v>{0}</v></c><c r=\"B{0}\" s=\"0\" t=\"n\">"
                        "<v>{0}.5</v></c><c r=\"C{0}\" t=\"s\" s=\"0\"><v>{1}</v></c><c r=\"D{0}\"/><c r=\"E{0}\"></c>"
                        "{2}<c r=\"G{0}\"><v></v></c></row>",
                        n, n % 2, n % 7 ? std::string() : fmt::format("<c r=\"F{}\" t=\"inlineStr\"><is><t>i</t></is></c>", n));
  for (bool base1904 : {false, true}) {
    SCOPED_TRACE(base1904);
    auto parts = workbook_parts({{"Data", "<sheetData>" + data + "</sheetData>"}}, "<si><t>a</t></si><si><t>b</t></si>");
    parts["xl/styles.xml"] = std::string("<styleSheet xmlns=\"") + kMainNs +
                             "\"><cellXfs count=\"2\"><xf numFmtId=\"0\"/><xf numFmtId=\"14\" applyNumberFormat=\"1\"/>"
                             "</cellXfs></styleSheet>";
    auto& rels = parts["xl/_rels/workbook.xml.rels"];
    rels.insert(rels.find("</Relationships>"),
                "<Relationship Id=\"rIdT\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
                "styles\" Target=\"styles.xml\"/>");
    if (base1904) {
      auto& wb = parts["xl/workbook.xml"];
      wb.insert(wb.find("<sheets>"), "<workbookPr date1904=\"1\"/>");
    }
    write_package(root_ / "dates.xlsx", parts);
    auto wb = XlsxWorkbook::open(root_ / "dates.xlsx");
    ASSERT_TRUE(wb) << wb.error();
    auto columns = wb->read_columns_at(0);
    ASSERT_TRUE(columns) << columns.error();
    const TextColumns text{columns->box.width, columns->box.height, std::move(columns->stretches)};
    auto cells = wb->read_sheet_at(0);
    ASSERT_TRUE(cells) << cells.error();
    auto range = used_range(std::move(cells->cells));
    ASSERT_TRUE(range) << range.error();
    ASSERT_EQ(text.height, range->height);
    ASSERT_EQ(text.width, range->width);
    std::size_t differ = 0;
    for (std::size_t r = 0; r < text.height; ++r)
      for (std::size_t c = 0; c < text.width; ++c) differ += text.at(r, c) != range->rows[r][c];
    EXPECT_EQ(differ, 0u);
    EXPECT_EQ(text.at(9, 0), base1904 ? "1472" : "10");
    EXPECT_EQ(text.at(9, 1), "10.5");
  }
}

// A large part is checked for UTF-8 in pieces side by side: characters
// cut by a piece's border still read, and one stray byte anywhere is
// refused as reading it whole refuses it.
TEST_F(ParallelColumnsTest, ALargePartIsCheckedForUtf8InPiecesAsItIsWhole) {
  // Characters of one to four bytes in a random order, which packs as text does.
  static constexpr const char* kChars[] = {"a", "\xC3\xA9", "\xE6\x95\xB0", "\xE6\x8D\xAE", "\xF0\x9F\x93\x8A", " "};
  std::string text = "<x>";
  std::uint32_t seed = 7;
  text.reserve(24u << 20);
  while (text.size() < (24u << 20) - 8) text += kChars[((seed = seed * 1103515245 + 12345) >> 16) % 6];
  text += "</x>";
  for (std::size_t stray : {std::size_t{0}, text.size() / 2 + 1, text.size() - 6}) {
    std::string part = text;
    if (stray) part[stray] = '\xFF';
    write_package(root_ / "big.xlsx", {{"xl/big.xml", part}});
    auto zip = pennorak::tools::ooxml::ZipReader::open(root_ / "big.xlsx");
    ASSERT_TRUE(zip) << zip.error();
    auto read = read_zip_part(*zip, "xl/big.xml");
    if (stray) {
      ASSERT_FALSE(read) << stray;
      EXPECT_EQ(read.error(), std::string(pennorak::util::kNotUtf8Text));
    } else {
      ASSERT_TRUE(read) << read.error();
      EXPECT_TRUE(*read == part);
    }
  }
}

// A sheet large enough that the rows read in stretches are let go of as
// the others are read: where a stretch stops short, or cells follow the
// stretches, the rows after are read one by one from the text still held,
// and the columns are still the rows'.
TEST_F(ParallelColumnsTest, RowsAfterAStretchThatStopsShortAreReadFromTheTextStillHeld) {
  const std::vector<std::function<std::string(int)>> edits = {
      nullptr,
      [](int n) {
        return n == 30000 ? std::string("<row r=\"30000\"><!-- c --><c r=\"A30000\"><v>9</v></c></row>") : std::string();
      },
      [](int n) { return n == 39990 ? std::string("<row r=\"3\"><c r=\"B3\" t=\"str\"><v>back</v></c></row>") : std::string(); },
      [](int n) { return n == 20000 ? std::string("<row r=\"20000\"><c r=\"A20000\"><v>x</v></c></row>") : std::string(); },
  };
  for (std::size_t i = 0; i < edits.size(); ++i) {
    auto [parallel, serial] = both(rows(edits[i], 40000));
    EXPECT_EQ(parallel.size(), serial.size()) << i;
    EXPECT_TRUE(parallel == serial) << i << ": " << parallel.substr(0, 300) << " / " << serial.substr(0, 300);
  }
}

// A sheet large enough to be read while it inflates reads as it does
// whole: where its head holds markup the tokenizer might meet first, a
// stray byte lies in its rows, or the package lies about the part's size
// or sum, the reading gives what reading it whole gives, and so does the
// reading row by row as it streams.
TEST_F(ParallelColumnsTest, ASheetReadWhileItInflatesReadsAsItDoesWhole) {
  // The sheet part's fields in its local header and its directory entry
  // (offsets from each signature), changed by change(value).
  auto patch = [](std::size_t local_at, std::size_t central_at, std::function<std::uint32_t(std::uint32_t)> change) {
    return [=](std::string& zip) {
      const std::string name = "xl/worksheets/sheet1.xml";
      for (const auto& [sig, at, name_at] : {std::tuple{std::string("PK\x03\x04", 4), local_at, std::size_t{30}},
                                             std::tuple{std::string("PK\x01\x02", 4), central_at, std::size_t{46}}}) {
        for (std::size_t h = zip.find(sig); h != std::string::npos; h = zip.find(sig, h + 1)) {
          if (zip.compare(h + name_at, name.size(), name) != 0) continue;
          std::uint32_t v = 0;
          std::memcpy(&v, zip.data() + h + at, 4);
          v = change(v);
          std::memcpy(zip.data() + h + at, &v, 4);
        }
      }
    };
  };
  struct Case {
    std::string head;
    std::function<std::string(int)> edit;
    std::function<void(std::string&)> alter;
  } cases[] = {
      {"<sheetViews><sheetView workbookViewId=\"0\"/></sheetViews>", nullptr, nullptr},
      {"<!-- <sheetData><row r=\"1\"/></sheetData> -->", nullptr, nullptr},
      {"<?pi <sheetData>?>", nullptr, nullptr},
      {"<sheetViews><sheetView workbookViewId=\"0\"/></sheetViews>",
       [](int n) { return n == 25000 ? std::string("<row r=\"25000\"><c r=\"A25000\" t=\"str\"><v>\xFF</v></c></row>") : std::string(); },
       nullptr},
      {"<sheetPr codeName=\"\xC3\"/>", nullptr, nullptr},
      {"", nullptr, patch(22, 24, [](std::uint32_t v) { return v + (1 << 20); })},
      {"", nullptr, patch(22, 24, [](std::uint32_t v) { return v - (1 << 20); })},
      {"", nullptr, patch(14, 16, [](std::uint32_t v) { return v ^ 1; })},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto [parallel, serial] = both(rows(cases[i].edit, 40000), cases[i].head, cases[i].alter);
    if (i < 3) {
      EXPECT_EQ(parallel.substr(0, 8), "1,b,pppp") << i;
      EXPECT_EQ(parallel.size(), serial.size()) << i;
      EXPECT_TRUE(parallel == serial) << i << ": " << parallel.substr(0, 300) << " / " << serial.substr(0, 300);
      continue;
    }
    // The faults reading the part whole finds.
    auto zip = pennorak::tools::ooxml::ZipReader::open(root_ / "big.xlsx");
    ASSERT_TRUE(zip) << zip.error();
    auto whole = read_zip_part(*zip, "xl/worksheets/sheet1.xml");
    ASSERT_FALSE(whole) << i;
    EXPECT_EQ(parallel, "error: " + whole.error()) << i;
    EXPECT_EQ(serial, parallel) << i;
  }
}

// The check of a whole sheet, read in stretches on several threads, finds
// what the tokenizer alone finds, wherever the stretches are cut.
TEST_F(ParallelColumnsTest, SheetCheckInStretchesFindsWhatTheTokenizerFinds) {
  auto tokenizer_error = [](std::string_view text) -> std::optional<std::string> {
    pennorak::util::xml::Reader r(text, {.trim_text = false});
    for (;;) {
      auto ev = r.next();
      if (!ev) return fmt::format("XML error at byte {}: {}", ev.error().offset, ev.error().message);
      if (ev->kind == pennorak::util::xml::EventKind::Eof) return std::nullopt;
    }
  };
  const std::vector<std::function<std::string(int)>> edits = {
      nullptr,
      // Row starts inside attribute values and comments, where stretches are cut.
      [](int n) {
        return fmt::format("<row r=\"{0}\"><c r=\"A{0}\" x='<row r=\"1\"><c><v>7</v></c></row>'><v>{0}</v></c>"
                           "<!-- <row r=\"2\"> --><c r=\"C{0}\" t=\"inlineStr\"><is><t>{1}</t></is></c></row>",
                           n, std::string(900, 'p'));
      },
      [](int n) { return n == 7000 ? std::string("<row r=\"7000\"><!-- c --><c r=\"A7000\"><v>9</v></c></row>") : std::string(); },
      // Faults in a middle stretch, in the last, and in a row the scanner passes to the tokenizer.
      [](int n) { return n == 5000 ? std::string("<row r=\"5000\"><c r=\"A5000\"><v>1</c></row>") : std::string(); },
      [](int n) { return n == 9990 ? std::string("<row r=\"9990\"><c r=\"A9990\"><v>1</v></c>") : std::string(); },
      [](int n) { return n == 6000 ? std::string("<row r=\"6000\"><!-- c --><c r=\"A6000\"><v>1</v></row>") : std::string(); },
  };
  for (std::size_t i = 0; i < edits.size(); ++i) {
    const std::string text = std::string("<worksheet xmlns=\"") + kMainNs + "\"><sheetData>" + rows(edits[i]) +
                             "</sheetData></worksheet>";
    EXPECT_EQ(sheet_parse_error(text), tokenizer_error(text)) << i;
    EXPECT_EQ(sheet_parse_error(text).has_value(), i >= 3) << i;
  }
}

// Characters XML cannot hold are found in a large sheet, read in pieces side
// by side, at the byte a reading from the start finds, also where a piece
// would begin inside a character.
TEST(SheetCheck, CharactersXmlCannotHoldAreFoundInALargeSheetReadInPieces) {
  const TestWorkPool pool;
  std::string row = "<row><c t=\"inlineStr\"><is><t>";
  for (int i = 0; i < 40; ++i) row += "北区";
  row += "North</t></is></c></row>";
  std::string body;
  while (body.size() < (5u << 20)) body += row;
  const std::string tail = "</sheetData></worksheet>";
  // Padded until a piece would begin on a byte that continues a character.
  std::string clean;
  for (std::string pad;; pad += ' ') {
    clean = std::string("<worksheet xmlns=\"") + kMainNs + "\"" + pad + "><sheetData>" + body + tail;
    const std::size_t count = std::min<std::size_t>(64, clean.size() / (1 << 20));
    bool inside = false;
    for (std::size_t k = 1; k < count; ++k)
      inside = inside || (static_cast<unsigned char>(clean[k * (clean.size() / count)]) & 0xC0) == 0x80;
    if (inside) break;
  }
  EXPECT_EQ(sheet_parse_error(clean), std::nullopt);
  for (const std::size_t from : {clean.size() / 5, clean.size() / 2, clean.size() - 2 * row.size()}) {
    SCOPED_TRACE(from);
    std::string text = clean;
    const std::size_t at = text.find("North", from);
    text.replace(at, 3, "\xEF\xBF\xBF");
    EXPECT_EQ(sheet_parse_error(text), fmt::format("XML error at byte {}: the character U+FFFF is not allowed in XML", at));
    text = clean;
    const std::size_t cjk = text.find("北", from);
    text[cjk] = 'x';  // its two continuation bytes are left without a start
    EXPECT_EQ(sheet_parse_error(text), fmt::format("XML error at byte {}: invalid UTF-8 is not allowed in XML", cjk + 1));
  }
}

// A cell without a reference takes the column after the one before; past
// the last column there is none, on every way of reading.
TEST_F(ParallelColumnsTest, ACellImpliedPastTheLastColumnIsRefused) {
  for (const std::string& data : {std::string("<row r=\"1\"><c r=\"XFD1\"><v>1</v></c><c><v>2</v></c></row>"),
                                  std::string("<row r=\"1\"><c r=\"XFD1\"><v>1</v></c><c r=\"A1\" t=\"&#115;\"><v>0</v></c>"
                                              "</row><row r=\"2\"><c r=\"XFD2\"><v>1</v></c><c t=\"str\"><v>x</v></c></row>")}) {
    auto [columns, rows] = both(data);
    EXPECT_NE(columns.find("invalid cell reference"), std::string::npos) << columns;
    EXPECT_NE(rows.find("invalid cell reference"), std::string::npos) << rows;
  }
}

}  // namespace
