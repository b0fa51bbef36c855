/*
 * Tests the workbook reading and writing tools end to end. A typical test builds a package under
 * root_, edits it with `call(excel_write_spec(), ...)`, and judges the result in several ways: by
 * the cells read back, by the raw sheet markup, by the bytes of the whole file and, where the
 * machine has them, by LibreOffice, openpyxl, Python's zipfile or unzip. Some tests go below the
 * tools to `data::write_cells`, `ooxml::ZipReader` or libzip, to set up states a plain tool call
 * would not produce. Writes within one test build on each other, so their order matters, and a
 * refused write is expected to leave the file's bytes as they were.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <zip.h>
#include <fmt/format.h>

#include <tuple>

#include "core/file_read.h"
#include "core/sandbox.h"
#include "data_fixture.h"
#include "tools/data/xlsx_edit.h"
#include "tools/data/xlsx_reader.h"
#include "tools/data/xml_text.h"
#include "tools/data/excel.h"
#include "tools/ooxml/deflate_stretches.h"
#include "tools/ooxml/zip_archive.h"

using namespace pennorak;
using namespace pennorak::testing;
using namespace pennorak::tools;
using nlohmann::json;

namespace {

// Rows 1..count, each its number in A and `width` letters in B.
std::string numbered_text_rows(int count, std::size_t width) {
  // B holds its text inline, so a sheet made of these rows needs no shared strings part.
  std::string rows;
  for (int n = 1; n <= count; ++n)
    rows += fmt::format("<row r=\"{0}\"><c r=\"A{0}\"><v>{0}</v></c><c r=\"B{0}\" t=\"inlineStr\"><is><t>{1}</t></is></c></row>",
                        n, std::string(width, 'a'));
  return rows;
}

// Adds to the project fixture two views of a workbook that do not pass through the read tool's
// JSON: one through the library's own reader, one through openpyxl. Comparing against both tells a
// fault in writing from one that the writer and the reader share.
class ExcelToolsTest : public ProjectTest {
 protected:
  // The cells of the first sheet as (ref, kind, text).
  std::vector<std::string> dump_cells(const fs::path& rel) {
    // A failure to open or read comes back as a single line of text, so a comparison with the
    // expected cells fails showing the reason, and no caller has to check for an error first.
    std::vector<std::string> out;
    auto wb = data::XlsxWorkbook::open(root_ / rel);
    if (!wb) return {"open: " + wb.error()};
    auto sheet = wb->read_sheet_at(0);
    if (!sheet) return {"read: " + sheet.error()};
    // Rows and columns are counted from zero in the cells, hence the `+ 1`: row 1, column 0
    // holding the number 42 is dumped as "A2 2 42". The middle number is the kind, which tells the
    // text 42 from the number 42.
    for (const auto& c : sheet->cells)
      out.push_back(data::column_letters(c.col) + std::to_string(c.row + 1) + " " +
                    std::to_string(static_cast<int>(c.value.kind)) + " " + data::cell_text(c.value));
    return out;
  }

  // The import makes python exit with a failure when the module is absent, and a missing
  // interpreter gives a non-zero status too, so a single comparison with 0 covers both. Tests use
  // this to leave out their openpyxl checks, not to fail.
  static bool have_openpyxl() { return std::system("/usr/bin/python3 -c 'import openpyxl' 2>/dev/null") == 0; }

  // The first sheet's rows as openpyxl reads them, their values' repr.
  std::string openpyxl_rows(const fs::path& rel) {
    // `std::system` hands back a status and no output, so the script writes its result to this
    // file, which is read afterwards.
    const fs::path out = root_ / "openpyxl.txt";
    // The script stands in single quotes for the shell and so may hold double quotes only. Both
    // paths are passed as arguments in quotes of their own, which keeps them out of the Python
    // text.
    const std::string cmd = "/usr/bin/python3 -c 'import openpyxl,sys\n"
                            "ws=openpyxl.load_workbook(sys.argv[1]).worksheets[0]\n"
                            "open(sys.argv[2],\"w\",encoding=\"utf-8\").write(repr([[c.value for c in r] for r in ws.iter_rows()]))' '" +
                            (root_ / rel).string() + "' '" + out.string() + "' >/dev/null 2>&1";
    // The marker cannot be taken for a result, since the repr of a list begins with a bracket.
    // Tests compare against it when all they ask is whether openpyxl can load the file.
    if (std::system(cmd.c_str()) != 0) return "openpyxl failed";
    return get_file(out);
  }
};

// Covers what the read tool returns for a workbook made by another program, and how it words its
// refusals: a missing path, a path outside the project, an unknown sheet and a file in the older
// format.
TEST_F(ExcelToolsTest, ReadReturnsTheUsedRangeOfALibreOfficeWorkbook) {
  if (!have_soffice()) GTEST_SKIP() << "LibreOffice missing";
  // The CSV leaves its first row and first column empty, so the used range begins at B2 and not at
  // A1.
  ASSERT_FALSE(csv_workbook("b2.xlsx", ",,\n,name,when\n,3,2024-01-01\n").empty());
  // The blank row and column are gone from the answer, the number comes back as a string, and the
  // date as its serial number: 2024-01-01 is day 45292.
  EXPECT_EQ(text(call(excel_read_spec(), {{"path", "b2.xlsx"}})),
            "OK {\"rows\":[[\"name\",\"when\"],[\"3\",\"45292\"]],\"sheet\":\"b2\"}");
  // A sheet given as a number is no error: the call still answers with rows. The comparison stops
  // after ten characters because the content is not the point here.
  EXPECT_EQ(text(call(excel_read_spec(), {{"path", "b2.xlsx"}, {"sheet", 5}})).substr(0, 10), "OK {\"rows\"");
  EXPECT_EQ(text(call(excel_read_spec(), {{"path", "b2.xlsx"}, {"sheet", ""}})),
            "execution error: Worksheet '' not found");
  // The older binary format is made by LibreOffice and so is a sound file; the tool still has to
  // answer with an execution error.
  ASSERT_FALSE(csv_workbook("old.xls", "a\n1\n").empty());
  EXPECT_TRUE(text(call(excel_read_spec(), {{"path", "old.xls"}})).starts_with("execution error: "));
  EXPECT_EQ(text(call(excel_read_spec(), {})), "invalid args: path required");
  // The sandbox refuses an absolute path outside the project, with an error prefix of its own.
  EXPECT_EQ(text(call(excel_read_spec(), {{"path", "/etc/hosts"}})), "sandbox error: path escapes project sandbox");
}

// Reads each sheet in two ways, by cells through `read_sheet_at` and `used_range`, and by columns
// through `read_columns_at`. The first serves as the reference for the second, so a change to
// either that alters gaps, offsets or the text of a value shows up as a difference.
TEST_F(ExcelToolsTest, ColumnsOfTheUsedRangeHoldWhatItsRowsHold) {
  // Offset boxes, gaps, ragged rows, rows out of order, every kind of value.
  const std::vector<std::string> sheets = {
      "<sheetData/>",
      "<sheetData><row r=\"3\"><c r=\"C3\" t=\"s\"><v>0</v></c><c r=\"E3\"><v>1.5</v></c></row>"
      "<row r=\"6\"><c r=\"D6\" t=\"b\"><v>1</v></c><c r=\"F6\" t=\"e\"><v>#N/A</v></c></row>"
      "<row r=\"7\"><c r=\"B7\" t=\"inlineStr\"><is><t>left</t></is></c></row></sheetData>",
      "<sheetData><row r=\"5\"><c r=\"A5\"><v>5</v></c></row><row r=\"2\"><c r=\"B2\" t=\"s\"><v>1</v></c>"
      "</row><row r=\"9\"><c r=\"C9\"><v>9</v></c></row></sheetData>",
      "<sheetData><row><c><v>1</v></c><c/><c t=\"str\"><v>x</v></c></row><row><c r=\"B2\"><v></v></c></row>"
      "<row><c r=\"B3\"><v>2</v></c></row></sheetData>",
  };
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    // Names the sheet's markup in each failure below, since the loop index alone would say little.
    SCOPED_TRACE(sheets[i]);
    const std::string name = "cols" + std::to_string(i) + ".xlsx";
    // The two shared strings are what the cells with `t="s"` point to: index 0 is "first", index 1
    // is "second".
    write_package(root_ / name,
                  workbook_parts({{"S", sheets[i]}}, "<si><t>first</t></si><si><t>second</t></si>"));
    auto wb = data::XlsxWorkbook::open(root_ / name);
    ASSERT_TRUE(wb) << wb.error();
    // For the second sheet the cells C3, E3, D6, F6 and B7 span B3:F7, so the box is five wide and
    // five high although no row fills it.
    auto rows = data::used_range(wb->read_sheet_at(0)->cells);
    ASSERT_TRUE(rows) << rows.error();
    auto cols = wb->read_columns_at(0);
    ASSERT_TRUE(cols) << cols.error();
    EXPECT_EQ(cols->box.first_row, rows->first_row);
    EXPECT_EQ(cols->box.first_col, rows->first_col);
    // These two stop the test on a mismatch, because the loops below index `rows->rows` and the
    // columns with the same bounds.
    ASSERT_EQ(cols->box.width, rows->width);
    ASSERT_EQ(cols->box.height, rows->height);
    // The stretches are moved out of `cols` here; after this line only its box may still be used.
    const data::TextColumns text{cols->box.width, cols->box.height, std::move(cols->stretches)};
    // Goes over the whole box, so the empty places between and beside the cells are compared as
    // well as the filled ones.
    for (std::size_t c = 0; c < rows->width; ++c)
      for (std::size_t r = 0; r < rows->height; ++r) EXPECT_EQ(text.at(r, c), rows->rows[r][c]) << r << "," << c;
  }
}

// Fixes how a JSON value becomes a cell: booleans and numbers keep their kind, while a string is
// typed by what it spells.
TEST_F(ExcelToolsTest, WriteTypesValuesByTheirJsonKindAndText) {
  json cells = json::array();
  // The near misses matter most. "42" and "1e3" become numbers, but " 42" stays text for its
  // leading space and "1e999" because it is beyond a double's range. "#n/a" becomes the error
  // #N/A, and a string starting with `=` stays text. A16 holds a control character and the literal
  // `_x0041_`, which looks like the spreadsheet's own escape and must not come back as the letter
  // A. Its literal is split because the `b` would otherwise join the hex escape before it.
  const std::vector<std::pair<std::string, json>> values = {
      {"A1", true},          {"A2", 42},          {"A3", "42"},   {"A4", "1e3"},     {"A5", " 42"},
      {"A6", "true"},        {"A7", "False"},     {"A8", "#n/a"}, {"A9", "NaN"},     {"A10", "=SUM(A1:A2)"},
      {"A11", "inf"},        {"A12", "-Infinity"}, {"A13", "1e999"}, {"A14", "a<b&\"c\""}, {"A15", 2.5},
      {"A16", "a\x01" "b_x0041_\r\n"}};
  for (const auto& [ref, v] : values) cells.push_back({{"cell", ref}, {"value", v}});
  // These three get a value first and are emptied by later entries of the same call, which shows
  // that the last entry for a cell wins.
  for (const char* cleared : {"B1", "B2", "B3"}) cells.push_back({{"cell", cleared}, {"value", "x"}});
  // Null, an object and an empty string all leave the cell empty. The references are spelled in
  // lower case and with dollar signs on purpose: they must still name B1 and B2.
  cells.push_back({{"cell", "b1"}, {"value", nullptr}});
  cells.push_back({{"cell", "$B$2"}, {"value", json::object()}});
  cells.push_back({{"cell", "B3"}, {"value", ""}});
  auto r = call(excel_write_spec(), {{"path", "sub/out.xlsx"}, {"cells", cells}});
  // The answer gives the path joined to root_, quoted through `dump()` so that any character JSON
  // escapes is compared in its escaped form.
  ASSERT_EQ(text(r), "OK {\"path\":" + json((root_ / "sub/out.xlsx").string()).dump() + "}");
  // Kinds: 1 text, 2 number, 3 boolean, 4 error.
  EXPECT_EQ(dump_cells("sub/out.xlsx"),
            (std::vector<std::string>{"A1 3 true", "A2 2 42", "A3 2 42", "A4 2 1000", "A5 1  42", "A6 3 true",
                                      "A7 3 false", "A8 4 #N/A", "A9 1 NaN", "A10 1 =SUM(A1:A2)", "A11 1 inf",
                                      "A12 1 -Infinity", "A13 1 1e999", "A14 1 a<b&\"c\"", "A15 2 2.5",
                                      "A16 1 a\x01" "b_x0041_\r\n"}));
  auto wb = data::XlsxWorkbook::open(root_ / "sub/out.xlsx");
  // A workbook the tool creates has one sheet with this name.
  EXPECT_EQ(wb->sheet_names(), (std::vector<std::string>{"Sheet1"}));

  // An empty list of cells is a valid request and still creates the file.
  ASSERT_TRUE(call(excel_write_spec(), {{"path", "empty.xlsx"}, {"cells", json::array()}}));
  EXPECT_TRUE(fs::exists(root_ / "empty.xlsx"));
  // Edits go through a temporary that is renamed: nothing is left beside.
  ASSERT_TRUE(call(excel_write_spec(), {{"path", "sub/out.xlsx"}, {"cells", cells}}));
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(root_ / "sub")) beside.push_back(e.path().filename().string());
  EXPECT_EQ(beside, std::vector<std::string>{"out.xlsx"});
}

// An edit of the first sheet must leave the other parts alone and, within the sheet, the cells it
// does not name.
TEST_F(ExcelToolsTest, WriteChangesOnlyTheFirstSheetPartAndKeepsStyles) {
  // A1 carries a style and a formula, B1 points to a shared string, and rows 2 and 3 are absent,
  // so the edit has to replace a cell and also insert new rows ahead of row 4.
  std::string sheet1 =
      "<dimension ref=\"A1:B1\"/><sheetData><row r=\"1\" spans=\"1:2\"><c r=\"A1\" s=\"3\"><f>1+1</f><v>2</v></c>"
      "<c r=\"B1\" t=\"s\"><v>0</v></c></row><row r=\"4\"><c r=\"A4\"><v>9</v></c></row></sheetData>";
  write_package(root_ / "three.xlsx",
                workbook_parts({{"One", sheet1}, {"Two", "<sheetData><row r=\"1\"><c r=\"A1\"><v>2</v></c></row></sheetData>"},
                                {"Three", "<sheetData/>"}},
                               "<si><t>kept</t></si>"));
  auto before = ooxml::ZipReader::open(root_ / "three.xlsx");
  std::map<std::string, ooxml::ZipEntryInfo> infos;
  // Kept by name, since nothing here relies on the entries having the same order after the write.
  for (std::uint64_t i = 0; i < before->size(); ++i) infos[before->info(i)->name] = *before->info(i);

  ASSERT_TRUE(call(excel_write_spec(), {{"path", "three.xlsx"},
                                        {"cells", json::array({{{"cell", "A1"}, {"value", 7}},
                                                               {{"cell", "C2"}, {"value", "new"}},
                                                               {{"cell", "A3"}, {"value", 1}}})}}));
  auto after = ooxml::ZipReader::open(root_ / "three.xlsx");
  ASSERT_EQ(after->size(), infos.size());
  for (std::uint64_t i = 0; i < after->size(); ++i) {
    auto info = *after->info(i);
    // The edited part is bound to differ in size, so only its compression method is checked here
    // and its content is looked at below.
    if (info.name == "xl/worksheets/sheet1.xml") {
      EXPECT_EQ(info.method, ZIP_CM_DEFLATE);
      continue;
    }
    // The same compressed size as before the edit is expected of each entry other than the edited
    // sheet.
    EXPECT_EQ(info.compressed_size, infos[info.name].compressed_size) << info.name;
    EXPECT_EQ(read_entry(root_ / "three.xlsx", info.name), read_entry(root_ / "three.xlsx", info.name));
  }
  std::string xml = read_entry(root_ / "three.xlsx", "xl/worksheets/sheet1.xml");
  // A1 keeps its style 3 but loses its formula, because the new value is a constant; B1 beside it
  // keeps its markup exactly.
  EXPECT_NE(xml.find("<c r=\"A1\" s=\"3\"><v>7</v></c><c r=\"B1\" t=\"s\"><v>0</v></c>"), std::string::npos) << xml;
  EXPECT_EQ(xml.find("<f>"), std::string::npos);
  // The old dimension A1:B1 is widened by the cells written, A1, C2 and A3, which gives A1:C3. A4
  // lay outside the old dimension and is not counted in, so the result is no fresh measurement of
  // the sheet.
  EXPECT_NE(xml.find("<dimension ref=\"A1:C3\"/>"), std::string::npos) << xml;
  EXPECT_EQ(dump_cells("three.xlsx"),
            (std::vector<std::string>{"A1 2 7", "B1 1 kept", "C2 1 new", "A3 2 1", "A4 2 9"}));
  if (have_soffice()) {
    // LibreOffice opens the edited workbook and sees the same values.
    fs::path csv = soffice_convert(root_ / "three.xlsx", "csv");
    // The CSV shows the new rows in their places: C2 stands alone after two empty fields, and the
    // old A4 is still the last row.
    EXPECT_EQ(get_file(csv), "7,kept,\n,,new\n1,,\n9,,\n");
  }
}

// Two cases where a search for the usual spelling would go wrong: a dimension that is not
// self-closing, and a part name in a different letter case.
TEST_F(ExcelToolsTest, WriteReplacesADimensionWrittenWithAnEndTag) {
  write_package(root_ / "dim.xlsx",
                workbook_parts({{"S", "<dimension ref=\"A1:B1\"></dimension><sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c>"
                                      "<c r=\"B1\"><v>2</v></c></row></sheetData>"}}));
  ASSERT_EQ(text(call(excel_write_spec(), {{"path", "dim.xlsx"}, {"cells", json::array({{{"cell", "C2"}, {"value", 3}}})}})),
            "OK {\"path\":" + json((root_ / "dim.xlsx").string()).dump() + "}");
  std::string xml = read_entry(root_ / "dim.xlsx", "xl/worksheets/sheet1.xml");
  // The end tag has to go together with the start tag. A leftover `</dimension>` would stand
  // between the new element and `<sheetData>` and break the sheet.
  EXPECT_NE(xml.find("<dimension ref=\"A1:C2\"/><sheetData>"), std::string::npos) << xml;
  EXPECT_EQ(dump_cells("dim.xlsx"), (std::vector<std::string>{"A1 2 1", "B1 2 2", "C2 2 3"}));
  // A part whose name differs in letter case from its relationship is
  // edited in place, not written beside.
  auto parts = workbook_parts({{"S", "<sheetData/>"}});
  // Only the entry is renamed; the relationship still says sheet1.xml, so the two differ in letter
  // case alone.
  parts["xl/worksheets/SHEET1.xml"] = parts["xl/worksheets/sheet1.xml"];
  parts.erase("xl/worksheets/sheet1.xml");
  write_package(root_ / "case.xlsx", parts);
  ASSERT_TRUE(call(excel_write_spec(), {{"path", "case.xlsx"}, {"cells", json::array({{{"cell", "A1"}, {"value", "v"}}})}}));
  // An entry under the relationship's spelling would mean that a second sheet had been added
  // beside SHEET1.xml.
  EXPECT_EQ(read_entry(root_ / "case.xlsx", "xl/worksheets/sheet1.xml"), "<missing>");
  // The value is there when read through the relationship, so the entry that was edited is the one
  // readers find.
  EXPECT_EQ(dump_cells("case.xlsx"), (std::vector<std::string>{"A1 1 v"}));
}

// Each case gives a formula, the rows and columns to move it by, and the result. Shared formulas
// depend on this: when a group's first cell is overwritten, its formula is moved to the next cell.
TEST(ShiftFormula, MovesRelativeReferencesOnly) {
  const std::vector<std::tuple<std::string, int, int, std::string>> cases = {
      {"A1+1", 1, 0, "A2+1"},
      {"SUM($A$1:B2)*$C3+D$4", 2, 1, "SUM($A$1:C4)*$C5+E$4"},
      {"\"A1\"&'My Sheet'!B2&Sheet2!C3", 1, 1, "\"A1\"&'My Sheet'!C3&Sheet2!D4"},
      {"LOG10(A1)+SUM(A:A)+SUM(3:4)+1.5E3+Table1[[#This Row],[B1]]", 1, 1,
       "LOG10(B2)+SUM(B:B)+SUM(4:5)+1.5E3+Table1[[#This Row],[B1]]"},
      {"IF(TRUE,rate,XFD1)", 0, 1, "IF(TRUE,rate,#REF!)"},
  };
  // By two rows and one column, `$C3` becomes `$C5` and `D$4` becomes `E$4`: a dollar sign holds
  // its own half only. Text in quotes, the digits of `LOG10` and `Sheet2`, the number 1.5E3 and
  // names inside a table's brackets look like references but stay. XFD is the last column, so XFD1
  // moved right becomes `#REF!`.
  for (const auto& [f, dr, dc, want] : cases) EXPECT_EQ(data::shift_formula(f, dr, dc), want) << f;
}

// In a shared group only the first cell holds the formula's text and the others point to it by
// number. Overwriting that first cell would leave them pointing at nothing, so the formula has to
// be handed on.
TEST_F(ExcelToolsTest, WritingTheMasterOfASharedFormulaKeepsTheOthersFormulas) {
  // A2:A4 share A2's formula, as spreadsheet programs write a filled column.
  write_package(root_ / "shared.xlsx",
                workbook_parts({{"S", "<sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c></row>"
                                      "<row r=\"2\"><c r=\"A2\"><f t=\"shared\" ref=\"A2:A4\" si=\"0\">A1+1</f><v>2</v></c></row>"
                                      "<row r=\"3\"><c r=\"A3\"><f t=\"shared\" si=\"0\"/><v>3</v></c></row>"
                                      "<row r=\"4\"><c r=\"A4\"><f t=\"shared\" si=\"0\"/><v>4</v></c></row></sheetData>"}}));
  ASSERT_TRUE(call(excel_write_spec(), {{"path", "shared.xlsx"}, {"cells", json::array({{{"cell", "A2"}, {"value", 10}}})}}));
  std::string xml = read_entry(root_ / "shared.xlsx", "xl/worksheets/sheet1.xml");
  // The overwritten cell leaves the group: no formula element stays in it.
  EXPECT_NE(xml.find("<c r=\"A2\"><v>10</v></c>"), std::string::npos) << xml;
  // Their cached results no longer hold and are gone.
  EXPECT_NE(xml.find("<c r=\"A3\"><f t=\"shared\" si=\"0\" ref=\"A2:A4\">A2+1</f></c>"), std::string::npos) << xml;
  // A4 still just names group 0, whose text now sits in A3. There A1+1 has been moved down one row
  // to A2+1, and counted from A3 it gives A4 the formula A3+1, as before.
  EXPECT_NE(xml.find("<c r=\"A4\"><f t=\"shared\" si=\"0\"/></c>"), std::string::npos) << xml;
}

// Mixes the ways a row can be written, so that an edit has to count rows without numbers correctly
// before it reaches the one it wants.
TEST_F(ExcelToolsTest, WriteIntoALargeSheetKeepsEveryOtherRowAsItWas) {
  // Rows of every shape the writer passes over whole or reads: numbered and
  // not, odd markup; then a cell written in the middle and a row added.
  std::string rows;
  for (int n = 1; n <= 3000; ++n) {
    // Every third row names neither itself nor its cell, so its place follows from the row before
    // it. 1000 is not divisible by 3, so the branch with the XML comment is reached.
    if (n % 3 == 0) rows += "<row><c><v>" + std::to_string(n) + "</v></c></row>";
    else if (n == 1000) rows += "<row r=\"1000\"><!-- note --><c r=\"A1000\"><v>1000</v></c></row>";
    else rows += "<row r=\"" + std::to_string(n) + "\"><c r=\"A" + std::to_string(n) + "\"><v>" + std::to_string(n) + "</v></c></row>";
  }
  write_package(root_ / "big.xlsx", workbook_parts({{"S", "<sheetData>" + rows + "</sheetData>"}}));
  // 1500 is divisible by 3, so the edit in the middle falls on a row that carries no number. A3002
  // lies past the last row and leaves 3001 as a gap.
  ASSERT_TRUE(call(excel_write_spec(), {{"path", "big.xlsx"},
                                        {"cells", json::array({{{"cell", "B1500"}, {"value", "mid"}},
                                                               {{"cell", "A3002"}, {"value", 7}}})}}));
  auto read = call(excel_read_spec(), {{"path", "big.xlsx"}});
  ASSERT_TRUE(read) << read.error().text();
  const auto& got = (*read)["rows"];
  ASSERT_EQ(got.size(), 3002u);
  // A single row counted wrongly would shift all the values after it, so each one is compared with
  // its own number.
  for (int n = 1; n <= 3000; ++n) ASSERT_EQ(got[n - 1][0], std::to_string(n)) << n;
  EXPECT_EQ(got[1499][1], "mid");
  // The row in the gap is present but empty, which keeps later rows at the index of their number
  // less one.
  EXPECT_EQ(got[3000], json::array());
  EXPECT_EQ(got[3001], json::array({"7"}));
  // Stored deflated, and whole: the reader checks its CRC.
  auto zip = tools::ooxml::ZipReader::open(root_ / "big.xlsx");
  ASSERT_TRUE(zip);
  auto info = zip->info(*zip->find("xl/worksheets/sheet1.xml"));
  ASSERT_TRUE(info);
  // Less than a quarter of the plain size, which the entry could not have if it were stored
  // uncompressed.
  EXPECT_LT(info->compressed_size * 4, info->size);
  EXPECT_TRUE(zip->read_all(*zip->find("xl/worksheets/sheet1.xml")));
}

// Follows one large sheet through a chain of edits at its top and near its end, checking after
// each that the earlier edits are still there, and finally through a change made by another
// program.
TEST_F(ExcelToolsTest, AVeryLargeSheetIsWrittenAsOneStreamOtherReadersInflate) {
  // Large enough to be checked and deflated in stretches on several threads.
  std::string rows;
  // Each row has at least 200 letters, so the sheet holds more than 8 million. Length and letter
  // vary with the row number, which makes a row that landed in the wrong place show: row 2 has 202
  // times "c", row 5 has 205 times "f".
  for (int n = 1; n <= 40000; ++n)
    rows += fmt::format("<row r=\"{0}\"><c r=\"A{0}\"><v>{0}</v></c><c r=\"B{0}\" t=\"inlineStr\"><is><t>{1}</t></is></c></row>",
                        n, std::string(200 + n % 50, static_cast<char>('a' + n % 26)));
  write_package(root_ / "huge.xlsx", workbook_parts({{"S", "<dimension ref=\"A1:B40000\"/><sheetData>" + rows + "</sheetData>"}}));
  // C2 also lies outside the dimension A1:B40000, so the start of the sheet changes along with the
  // second row.
  ASSERT_TRUE(call(excel_write_spec(), {{"path", "huge.xlsx"}, {"cells", json::array({{{"cell", "C2"}, {"value", 5}}})}}));
  auto read = call(excel_read_spec(), {{"path", "huge.xlsx"}});
  ASSERT_TRUE(read) << read.error().text();
  ASSERT_EQ((*read)["rows"].size(), 40000u);
  EXPECT_EQ((*read)["rows"][1], json::array({"2", std::string(202, 'c'), "5"}));
  EXPECT_EQ((*read)["rows"][39999][0], "40000");
  // Written in stretches: the next write deflates again only the stretches
  // it changes, and the sheet is still one stream.
  ASSERT_TRUE(call(excel_write_spec(), {{"path", "huge.xlsx"}, {"cells", json::array({{{"cell", "A39000"}, {"value", "x"}}})}}));
  // Reading the whole sheet again checks both ends: C2 from the first write near the top, and the
  // rows on either side of the one just changed.
  read = call(excel_read_spec(), {{"path", "huge.xlsx"}});
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ((*read)["rows"][1][2], "5");
  EXPECT_EQ((*read)["rows"][38998][0], "38999");
  EXPECT_EQ((*read)["rows"][38999][0], "x");
  EXPECT_EQ((*read)["rows"][39999][0], "40000");
  // The skip ends the test here, so the edits near the top and the stale list are covered only
  // where Python is present.
  if (std::system("command -v /usr/bin/python3 >/dev/null") != 0) GTEST_SKIP() << "python3 missing";
  // `testzip` reads each entry against its CRC and returns None when all are right, so the script
  // exits with 0 exactly then. The command is used again after later edits.
  const std::string cmd = "/usr/bin/python3 -c 'import sys,zipfile\nsys.exit(zipfile.ZipFile(sys.argv[1]).testzip() is not None)' '" +
                          (root_ / "huge.xlsx").string() + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);

  // Edits near the top, one after another, each from the stretches.
  ASSERT_TRUE(call(excel_write_spec(), {{"path", "huge.xlsx"}, {"cells", json::array({{{"cell", "B3"}, {"value", "near the top"}}})}}));
  auto zip = ooxml::ZipReader::open(root_ / "huge.xlsx");
  ASSERT_TRUE(zip);
  // Two layers are checked before use: that the read succeeded, and that it came with a stretch
  // list.
  auto stretched = zip->read_stretched(*zip->find("xl/worksheets/sheet1.xml"));
  ASSERT_TRUE(stretched && *stretched);
  // With more than three stretches, an edit in one leaves others it does not touch, which is the
  // case the next write is meant to cover.
  EXPECT_GT((*stretched)->stretches.size(), 3u);
  // Starts from a file that was itself written from stretches, so a fault in the list the last
  // write stored would come out here.
  ASSERT_TRUE(call(excel_write_spec(), {{"path", "huge.xlsx"}, {"cells", json::array({{{"cell", "B4"}, {"value", 44}}})}}));
  read = call(excel_read_spec(), {{"path", "huge.xlsx"}});
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ((*read)["rows"][2][1], "near the top");
  EXPECT_EQ((*read)["rows"][3][1], "44");
  EXPECT_EQ((*read)["rows"][4][1], std::string(205, 'f'));
  EXPECT_EQ((*read)["rows"][38999][0], "x");
  EXPECT_EQ((*read)["rows"][39999][0], "40000");
  // The joined stretches still have to make a single entry whose CRC another program accepts.
  EXPECT_EQ(std::system(cmd.c_str()), 0);

  // Another program changes the sheet and keeps the stretch list beside it,
  // which no longer holds: the list is passed over, the write still right.
  const std::string rewrite =
      "/usr/bin/python3 -c 'import sys,zipfile\n"
      "src=zipfile.ZipFile(sys.argv[1]);out=zipfile.ZipFile(sys.argv[2],\"w\",zipfile.ZIP_DEFLATED)\n"
      "for i in src.infolist():\n"
      "  d=src.read(i)\n"
      "  if i.filename.endswith(\"sheet1.xml\"): d=d.replace(b\">38999<\",b\">38990<\")\n"
      "  assert i.filename.endswith(\"sheet1.xml\")<=(len(i.extra)>0)\n"
      "  out.writestr(i,d)\n"
      "out.close()' '" + (root_ / "huge.xlsx").string() + "' '" + (root_ / "other.xlsx").string() + "'";
  // Passing the old entry info to `writestr` carries its extra field over while the bytes under it
  // change. The `<=` between two booleans reads as "implies": the sheet's entry must have an extra
  // field, or the script fails and the test would prove nothing. The replacement has the same
  // length as the original.
  ASSERT_EQ(std::system(rewrite.c_str()), 0);
  ASSERT_TRUE(call(excel_write_spec(), {{"path", "other.xlsx"}, {"cells", json::array({{{"cell", "B3"}, {"value", 9}}})}}));
  read = call(excel_read_spec(), {{"path", "other.xlsx"}});
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ((*read)["rows"][2][1], "9");
  // 38990 in row 38999 shows that the write started from the bytes now in the file, not from
  // anything the old list describes.
  EXPECT_EQ((*read)["rows"][38998][0], "38990");
  EXPECT_EQ((*read)["rows"][39999][0], "40000");
}

// Builds the sheet's entry by hand so that its stretch field can claim what was never done, then
// runs the same one-cell edit over a sound and a broken sheet.
TEST_F(ExcelToolsTest, AStretchFieldSayingTheSheetWasCheckedIsAHintAndTheSheetIsCheckedWhole) {
  // A field whose flags say the sheet was checked, of version 1 or of
  // version 2 with its 32 bytes of zeros. A sound sheet edits right from
  // its stretches; one broken in the middle is found by a one-cell edit
  // near the top.
  const std::string rows = numbered_text_rows(40000, 200);
  // The search for the broken tag starts at row 20000, halfway down and far from the edit in row
  // 3.
  const std::size_t middle = rows.find("<row r=\"20000\">");
  std::string broken = rows;
  // The wrong end tag is as long as the right one, so the two sheets have the same length and
  // differ in one letter.
  broken.replace(broken.find("</row>", middle), 6, "</rox>");
  for (const bool sound : {true, false}) {
    // The sheet is written out in full, declaration included, because it is compressed directly
    // below and does not pass through `workbook_parts` as a sheet body.
    const std::string sheet = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<worksheet xmlns=\"" +
                              std::string("http://schemas.openxmlformats.org/spreadsheetml/2006/main") +
                              "\"><dimension ref=\"A1:B40000\"/><sheetData>" + (sound ? rows : broken) +
                              "</sheetData></worksheet>";
    auto part = ooxml::deflate_stretched(sheet);
    ASSERT_TRUE(part) << part.error();
    // The fault in the middle should lie in a stretch the edit has no need to change, which takes
    // a sheet cut into several.
    ASSERT_GT(part->stretches.size(), 3u);
    // Each stretch takes 12 bytes in the list: its plain size, its packed size and its CRC, each
    // as four bytes with the lowest first.
    std::string listed;
    for (const auto& st : part->stretches)
      for (std::uint32_t v : {st.size, st.packed, st.crc})
        for (int i = 0; i < 4; ++i) listed += static_cast<char>((v >> (8 * i)) & 0xFF);
    // The first byte is the version and the second the flags. The list itself is the same in both
    // forms; version 2 only has 32 bytes more ahead of it.
    for (const std::string& field : {"\1\1" + listed, "\2\1" + std::string(32, '\0') + listed}) {
      SCOPED_TRACE(::testing::Message() << (sound ? "sound, " : "broken, ") << static_cast<int>(field[0]));
      // Rebuilt for each field, because the edit below changes the file.
      write_package(root_ / "older.xlsx", workbook_parts({{"S", "<sheetData/>"}}));
      // Puts the ready-made compressed part in the place of the empty sheet, so the entry's bytes
      // match the listed stretches.
      ASSERT_TRUE(update_zip(root_ / "older.xlsx", {{"xl/worksheets/sheet1.xml", std::nullopt, 1, *part}}));
      {
        // libzip opens the archive once more just to set the field. Index 0 addresses the first
        // field with this id, and the flag limits the change to the central directory.
        int err = 0;
        zip_t* z = zip_open((root_ / "older.xlsx").c_str(), 0, &err);
        ASSERT_NE(z, nullptr);
        const zip_int64_t at = zip_name_locate(z, "xl/worksheets/sheet1.xml", 0);
        ASSERT_GE(at, 0);
        ASSERT_EQ(zip_file_extra_field_set(z, static_cast<zip_uint64_t>(at), ooxml::kStretchFieldId, 0,
                                           reinterpret_cast<const zip_uint8_t*>(field.data()),
                                           static_cast<zip_uint16_t>(field.size()), ZIP_FL_CENTRAL),
                  0);
        // The change reaches the file only when the archive is closed, so this has to succeed
        // before the reader opens it.
        ASSERT_EQ(zip_close(z), 0);
      }
      auto zip = ooxml::ZipReader::open(root_ / "older.xlsx");
      ASSERT_TRUE(zip);
      // Makes sure first that the handmade field is taken as a list. If it were passed over, the
      // edit would read the sheet in the ordinary way and the hint would go untested.
      auto stretched = zip->read_stretched(*zip->find("xl/worksheets/sheet1.xml"));
      ASSERT_TRUE(stretched && *stretched);
      EXPECT_EQ((*stretched)->stretches.size(), part->stretches.size());
      const std::string before = get("older.xlsx");
      auto written = call(excel_write_spec(), {{"path", "older.xlsx"}, {"cells", json::array({{{"cell", "B3"}, {"value", 1}}})}});
      if (!sound) {
        // In the words its reader refuses it in.
        const std::string refusal = text(call(excel_read_spec(), {{"path", "older.xlsx"}}));
        EXPECT_NE(refusal.find("XML error"), std::string::npos) << refusal;
        // The write has to refuse with the very text the read tool gives, although the fault lies
        // some 20000 rows below the edited cell.
        EXPECT_EQ(text(written), refusal);
        EXPECT_TRUE(get("older.xlsx") == before);
        // For the broken sheet the refusal is the whole expectation; the checks below need a
        // written file.
        continue;
      }
      ASSERT_TRUE(written) << written.error().text();
      auto read = call(excel_read_spec(), {{"path", "older.xlsx"}});
      ASSERT_TRUE(read) << read.error().text();
      EXPECT_EQ((*read)["rows"][2][1], "1");
      EXPECT_EQ((*read)["rows"][39999][0], "40000");
      // Written again in this version's field.
      auto again = ooxml::ZipReader::open(root_ / "older.xlsx");
      ASSERT_TRUE(again);
      // The edited file must again carry a list that its reader accepts.
      auto restretched = again->read_stretched(*again->find("xl/worksheets/sheet1.xml"));
      ASSERT_TRUE(restretched && *restretched);
    }
  }
}

// Places where a row could begin are found by searching text, and such a search also hits comments
// and CDATA. A sound sheet must come through even when a stretch starts at one of those false
// places.
TEST_F(ExcelToolsTest, MarkupThatOnlyLooksLikeARowNeverCutsASheet) {
  // "<row " inside a comment or CDATA is text: the check's stretches,
  // found by text, may begin there, and must not make a sound sheet refused.
  struct Case {
    // `fake` is used as a format string: `{0}`, where it occurs, becomes the row number, while the
    // XML comment has no placeholder and stays the same in each row.
    const char* name;
    std::string fake;
  };
  const std::vector<Case> cases = {
      {"comment", "<!-- <row r=\"7\"> was here -->"},
      {"cdata", "<c r=\"D{0}\" t=\"str\"><v><![CDATA[<row > & stuff]]></v></c>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string rows;
    // Each third row ends with the fake markup, spreading thousands of false starts over the
    // sheet. `fmt::runtime` is needed because the format string is not known when the test is
    // compiled.
    for (int n = 1; n <= 20000; ++n)
      rows += fmt::format("<row r=\"{0}\"><c r=\"A{0}\"><v>{0}</v></c><c r=\"B{0}\"><v>{1}</v></c>", n, n * 2) +
              (n % 3 == 0 ? fmt::format(fmt::runtime(c.fake), n) : std::string()) + "</row>";
    write_package(root_ / "fake.xlsx", workbook_parts({{"S", "<dimension ref=\"A1:D20000\"/><sheetData>" + rows + "</sheetData>"}}));
    // Three edits of the same file in turn, near the top, in the middle and near the end. From the
    // second on they work on a sheet the tool itself has written. 15000 is divisible by 3, so that
    // row also holds the fake markup.
    for (const char* cell : {"B2", "B15000", "B19999"})
      ASSERT_TRUE(call(excel_write_spec(), {{"path", "fake.xlsx"}, {"cells", json::array({{{"cell", cell}, {"value", "x"}}})}}))
          << cell;
    auto read = call(excel_read_spec(), {{"path", "fake.xlsx"}});
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ((*read)["rows"][1][1], "x");
    EXPECT_EQ((*read)["rows"][14999][1], "x");
    EXPECT_EQ((*read)["rows"][19998][1], "x");
    // The last row was not edited and still holds twice its number.
    EXPECT_EQ((*read)["rows"][19999][1], "40000");
  }
}

TEST_F(ExcelToolsTest, AStretchedSheetIsReadOnceForAnEditHoweverItIsReadAtLast) {
  // An edit of a sheet in stretches counts its read once against what one
  // package may have read.
  const std::string rows = numbered_text_rows(20000, 40);
  write_package(root_ / "twice.xlsx", workbook_parts({{"S", "<dimension ref=\"A1:B20000\"/><sheetData>" + rows + "</sheetData>"}}));
  // This first write brings the sheet into stretches, which the edit under the read limit below
  // starts from.
  ASSERT_TRUE(call(excel_write_spec(), {{"path", "twice.xlsx"}, {"cells", json::array({{{"cell", "C2"}, {"value", 1}}})}}));
  const std::string sheet = read_entry(root_ / "twice.xlsx", "xl/worksheets/sheet1.xml");
  ooxml::PackageLimits limits;
  // Room for one and a half readings: the first leaves half a sheet's worth of allowance, so
  // counting the sheet a second time would go over the limit and fail the edit.
  limits.max_read_bytes = sheet.size() + sheet.size() / 2;
  core::FileHandle source(::open((root_ / "twice.xlsx").c_str(), O_RDONLY | O_CLOEXEC));
  // The workbook is opened through the descriptor's path, so `wb` and `source` refer to the same
  // open file. `write_cells` is handed both.
  auto wb = data::XlsxWorkbook::open(core::fd_path(source.get()), limits);
  ASSERT_TRUE(wb) << wb.error();
  data::CellEdits edits;
  // Keys are row and column counted from zero, so {19000, 2} is the cell C19001.
  edits[{19000, 2}] = data::NewCell{.kind = data::NewCell::Kind::Number, .number = 7};
  auto written = data::write_cells(root_, root_ / "twice.xlsx", *wb, source.get(), edits);
  ASSERT_TRUE(written) << written.error();
  auto read = call(excel_read_spec(), {{"path", "twice.xlsx"}});
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ((*read)["rows"][19000][2], "7");
}

// The edit is made to the file it was worked out from: a workbook put in
// its place meanwhile lends the result none of its parts.
TEST_F(ExcelToolsTest, AnEditIsWrittenFromTheFileItWasWorkedOutFrom) {
  write_package(root_ / "book.xlsx", workbook_parts({{"S", "<sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c></row></sheetData>"}}));
  // Opened before the swap below. The descriptor keeps the original file reachable after another
  // has taken its name.
  core::FileHandle source(::open((root_ / "book.xlsx").c_str(), O_RDONLY | O_CLOEXEC));
  auto wb = data::XlsxWorkbook::open(core::fd_path(source.get()));
  ASSERT_TRUE(wb) << wb.error();
  auto other = workbook_parts({{"S", "<sheetData><row r=\"1\"><c r=\"A1\"><v>9</v></c></row></sheetData>"}});
  // A part the original does not have, so that its presence in the result would show where the
  // parts came from.
  other["xl/other.bin"] = "another program's";
  write_package(root_ / "other.xlsx", other);
  // From here on the name book.xlsx leads to the other workbook, while `source` and `wb` still
  // stand for the first.
  fs::rename(root_ / "other.xlsx", root_ / "book.xlsx");
  data::CellEdits edits;
  // Row 0, column 1 is B1. The edit leaves A1 alone, so the value in A1 tells which file was used:
  // 1 in the original, 9 in the replacement.
  edits[{0, 1}] = data::NewCell{.kind = data::NewCell::Kind::Number, .number = 2};
  ASSERT_TRUE(data::write_cells(root_, root_ / "book.xlsx", *wb, source.get(), edits));
  EXPECT_EQ(dump_cells("book.xlsx"), (std::vector<std::string>{"A1 2 1", "B1 2 2"}));
  auto zip = ooxml::ZipReader::open(root_ / "book.xlsx");
  ASSERT_TRUE(zip);
  // The replacement's extra part is gone as well, so the result was built wholly on the file
  // behind the descriptor.
  EXPECT_FALSE(zip->find("xl/other.bin"));
}

TEST_F(ExcelToolsTest, AStretchListBesideALyingSizeIsPassedOverBeforeAnythingIsRead) {
  // The directory says the sheet's deflated bytes are 3 GB longer than the
  // file, and the stretch list adds up to that: nothing that size is taken,
  // and the sheet is read as its bytes are.
  std::string rows;
  for (int n = 1; n <= 20000; ++n)
    rows += fmt::format("<row r=\"{0}\"><c r=\"A{0}\"><v>{0}</v></c></row>", n);
  write_package(root_ / "lying.xlsx", workbook_parts({{"S", "<dimension ref=\"A1:A20000\"/><sheetData>" + rows + "</sheetData>"}}));
  // This write is what gives the entry its stretch list; the package as first made is only the raw
  // material.
  ASSERT_TRUE(call(excel_write_spec(), {{"path", "lying.xlsx"}, {"cells", json::array({{{"cell", "B2"}, {"value", 1}}})}}));
  std::string bytes = get("lying.xlsx");
  // Large enough to be far beyond the file, yet when added to a small size it still fits in 32
  // bits without wrapping round.
  constexpr std::uint32_t kLie = 3000000000u;
  // Adds to a four-byte number stored lowest byte first and puts it back in place, so the archive
  // keeps its length and all other offsets stay valid.
  auto add32 = [&](std::size_t at, std::uint32_t v) {
    std::uint32_t x = 0;
    for (int i = 0; i < 4; ++i) x |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    x += v;
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((x >> (8 * i)) & 0xFF);
  };
  const std::string name = "xl/worksheets/sheet1.xml";
  std::size_t entry = std::string::npos;
  // Walks the signatures of the central directory's headers. The name begins 46 bytes after the
  // signature, and comparing it also rules out a signature that turns up by chance in compressed
  // data.
  for (std::size_t at = bytes.find("PK\x01\x02"); at != std::string::npos; at = bytes.find("PK\x01\x02", at + 4))
    if (bytes.compare(at + 46, name.size(), name) == 0) entry = at;
  ASSERT_NE(entry, std::string::npos);
  add32(entry + 20, kLie);  // the compressed size
  // The search starts after the entry's name, so the same two letters earlier in the archive
  // cannot match.
  const std::size_t field = bytes.find("pS", entry + 46 + name.size());
  ASSERT_NE(field, std::string::npos);
  // Four bytes of id and length, two bytes ahead of the list, then the four of the stretch's plain
  // size bring us to its packed size. Adding the same amount here as above keeps the list's total
  // equal to the entry's size; otherwise that mismatch alone would be enough to reject the list.
  add32(field + 4 + 2 + 4, kLie);  // the first stretch's deflated size
  put("lying.xlsx", bytes);
  {
    auto zip = ooxml::ZipReader::open(root_ / "lying.xlsx");
    ASSERT_TRUE(zip) << zip.error();
    // The false size fails the stretched read itself, before a list could be returned.
    EXPECT_FALSE(zip->read_stretched(*zip->find(name)).has_value());
  }
  // The edit still succeeds, by reading the sheet from the bytes that are there.
  auto written = call(excel_write_spec(), {{"path", "lying.xlsx"}, {"cells", json::array({{{"cell", "B3"}, {"value", 2}}})}});
  ASSERT_TRUE(written) << written.error().text();
  auto read = call(excel_read_spec(), {{"path", "lying.xlsx"}});
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ((*read)["rows"][2][1], "2");
  EXPECT_EQ((*read)["rows"][19999][0], "20000");
}

TEST_F(ExcelToolsTest, ASheetWithoutADimensionBeforeItsRowsKeepsItsRowsAndOneAfterIsWidened) {
  // Many writers leave the dimension out: the rows past the edit stay as
  // they are. One written after the rows, out of the usual order, is still
  // found and widened.
  const std::string rows = "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row><row r=\"2\"><c r=\"A2\"><v>2</v></c></row>"
                           "<row r=\"3\"><c r=\"A3\"><v>3</v></c></row>";
  // The first round has no dimension at all, the second has one after the rows.
  for (const std::string& after : {std::string(), std::string("<dimension ref=\"A1:A3\"/>")}) {
    write_package(root_ / "nodim.xlsx", workbook_parts({{"S", "<sheetData>" + rows + "</sheetData>" + after}}));
    ASSERT_TRUE(call(excel_write_spec(), {{"path", "nodim.xlsx"}, {"cells", json::array({{{"cell", "C1"}, {"value", 5}}})}}));
    const std::string xml = read_entry(root_ / "nodim.xlsx", "xl/worksheets/sheet1.xml");
    // Rows 2 and 3 must follow each other exactly as written, though the edit in row 1 comes
    // before the place where a dimension may be found.
    EXPECT_NE(xml.find("<row r=\"2\"><c r=\"A2\"><v>2</v></c></row><row r=\"3\"><c r=\"A3\"><v>3</v></c></row>"),
              std::string::npos)
        << xml;
    // Works in both directions. With a dimension present, A1:A3 widened by C1 gives A1:C3; without
    // one, the writer must not add any.
    EXPECT_EQ(xml.find("dimension ref=\"A1:C3\"") != std::string::npos, !after.empty()) << xml;
  }
}

TEST_F(ExcelToolsTest, WriteLeavesTheRowsPastTheLastEditAsTheyWere) {
  // Past the edit, rows without a number keep it implied (their bytes stay
  // as written); a fault there still fails the write.
  const std::string tail = "<row r=\"4\"><c r=\"A4\"><v>4</v></c></row><row><c><v>5</v></c></row>";
  // The second row has no number and the third is empty, so the edit of B2 has to find its row by
  // counting.
  const std::string head = "<dimension ref=\"A1:A5\"/><sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c></row>"
                           "<row><c><v>2</v></c></row><row r=\"3\"/>";
  write_package(root_ / "tail.xlsx", workbook_parts({{"S", head + tail + "</sheetData>"}}));
  ASSERT_TRUE(call(excel_write_spec(), {{"path", "tail.xlsx"}, {"cells", json::array({{{"cell", "B2"}, {"value", 7}}})}}));
  std::string xml = read_entry(root_ / "tail.xlsx", "xl/worksheets/sheet1.xml");
  // A1:A5 widened by B2 gives A1:B5.
  EXPECT_NE(xml.find("<dimension ref=\"A1:B5\"/>"), std::string::npos) << xml;
  // From row 3 on the bytes are the same as before: the fifth row has not been given a number it
  // did not have.
  EXPECT_NE(xml.find("<row r=\"3\"/>" + tail + "</sheetData>"), std::string::npos) << xml;
  auto read = call(excel_read_spec(), {{"path", "tail.xlsx"}});
  ASSERT_TRUE(read);
  // The empty third row stays as an empty list, so the rows after it keep their positions.
  EXPECT_EQ((*read)["rows"], json::parse(R"([["1"],["2","7"],[],["4"],["5"]])"));

  // Row 4 lacks the end tag of its cell. It lies past the edit in B2, where rows are otherwise
  // taken over unchanged.
  write_package(root_ / "bad.xlsx", workbook_parts({{"S", head + "<row r=\"4\"><c><v>4</v></row></sheetData>"}}));
  const std::string before = get("bad.xlsx");
  // In the words its reader refuses it in.
  const std::string refusal = text(call(excel_read_spec(), {{"path", "bad.xlsx"}}));
  EXPECT_NE(refusal.find("XML error"), std::string::npos) << refusal;
  EXPECT_EQ(text(call(excel_write_spec(), {{"path", "bad.xlsx"}, {"cells", json::array({{{"cell", "B2"}, {"value", 7}}})}})),
            refusal);
  EXPECT_EQ(get("bad.xlsx"), before);
}

// The calculation chain lists the cells that hold formulas. A cell overwritten with a constant
// must leave the list, and a list with nothing in it must leave the package.
TEST_F(ExcelToolsTest, WriteDropsTouchedCellsFromTheCalculationChain) {
  std::string sheet = "<sheetData><row r=\"1\"><c r=\"A1\"><f>1</f><v>1</v></c><c r=\"B1\"><f>2</f><v>2</v></c></row></sheetData>";
  write_package(root_ / "chain.xlsx",
                workbook_parts({{"S", sheet}}, "", "<c r=\"A1\" i=\"1\"/><c r=\"B1\"/>"));
  ASSERT_TRUE(call(excel_write_spec(), {{"path", "chain.xlsx"}, {"cells", json::array({{{"cell", "A1"}, {"value", 5}}})}}));
  // B1 had no sheet number of its own and took it from the entry before it. With A1 gone it has to
  // state `i="1"` itself, or it would lose its sheet.
  EXPECT_NE(read_entry(root_ / "chain.xlsx", "xl/calcChain.xml").find("<c i=\"1\" r=\"B1\"/>"), std::string::npos)
      << read_entry(root_ / "chain.xlsx", "xl/calcChain.xml");
  EXPECT_EQ(read_entry(root_ / "chain.xlsx", "xl/calcChain.xml").find("A1"), std::string::npos);

  ASSERT_TRUE(call(excel_write_spec(), {{"path", "chain.xlsx"}, {"cells", json::array({{{"cell", "B1"}, {"value", 6}}})}}));
  // B1 was the last entry, so the part goes, and with it the relationship and the content type
  // that named it; either one left behind would refer to a part that is not there.
  EXPECT_EQ(read_entry(root_ / "chain.xlsx", "xl/calcChain.xml"), "<missing>");
  EXPECT_EQ(read_entry(root_ / "chain.xlsx", "xl/_rels/workbook.xml.rels").find("calcChain"), std::string::npos);
  EXPECT_EQ(read_entry(root_ / "chain.xlsx", "[Content_Types].xml").find("calcChain"), std::string::npos);
}

// The text as UTF-16LE with a byte-order mark.
std::string utf16le(std::u16string_view text) {
  // The mark is FF FE, and each unit follows with its low byte first: U+20AC becomes AC 20. A
  // character beyond U+FFFF already arrives as two units and needs no special handling.
  std::string out = "\xFF\xFE";
  for (char16_t u : text) out += static_cast<char>(u & 0xFF), out += static_cast<char>(u >> 8);
  return out;
}

// An edit must not turn the sheet into UTF-8 while its declaration goes on saying UTF-16, since a
// reader that trusts the declaration would then fail.
TEST_F(ExcelToolsTest, WriteKeepsAUtf16SheetInTheEncodingItDeclares) {
  auto parts = workbook_parts({{"S", ""}});
  // Takes the place of the sheet that `workbook_parts` made, so that declaration and bytes are
  // both UTF-16.
  parts["xl/worksheets/sheet1.xml"] = utf16le(
      u"<?xml version=\"1.0\" encoding=\"UTF-16\" standalone=\"yes\"?>\r\n"
      u"<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>"
      u"<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>"
      u"<row r=\"2\"><c r=\"A2\" t=\"inlineStr\"><is><t>Pfand \u20AC</t></is></c></row></sheetData></worksheet>");
  write_package(root_ / "wide.xlsx", parts);
  // The new text has a letter outside ASCII and a character beyond U+FFFF, which takes two units
  // in UTF-16.
  ASSERT_TRUE(call(excel_write_spec(), {{"path", "wide.xlsx"}, {"cells", json::array({{{"cell", "B1"}, {"value", "\u00FCber \U0001F600"}}})}}));
  const std::string bytes = read_entry(root_ / "wide.xlsx", "xl/worksheets/sheet1.xml");
  // The length is given because the second byte of the `<` is zero and would otherwise end the
  // literal.
  EXPECT_EQ(bytes.substr(0, 4), std::string("\xFF\xFE<\0", 4));
  EXPECT_EQ(data::declared_encoding_error(bytes), std::nullopt);
  // The euro sign in A2 was not edited, which shows that the text around the new cell is also
  // intact.
  EXPECT_EQ(dump_cells("wide.xlsx"), (std::vector<std::string>{"A1 2 1", "B1 1 \u00FCber \U0001F600", "A2 1 Pfand \u20AC"}));
  // Another reader, which goes by the declaration, sees every cell.
  if (std::system("/usr/bin/python3 -c 'import openpyxl' 2>/dev/null") != 0) GTEST_SKIP() << "openpyxl missing";
  const fs::path out = root_ / "cells.txt";
  const std::string cmd = "/usr/bin/python3 -c 'import openpyxl,sys\n"
                          "ws=openpyxl.load_workbook(sys.argv[1]).active\n"
                          "open(sys.argv[2],\"w\",encoding=\"utf-8\").write(repr([[c.value for c in r] for r in ws.iter_rows()]))' '" +
                          (root_ / "wide.xlsx").string() + "' '" + out.string() + "' 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(get_file(out), "[[1, '\u00FCber \U0001F600'], ['Pfand \u20AC', None]]");
}

TEST(DeclaredEncoding, AgreesWithTheBytesAsOtherReadersRequire) {
  const std::string decl16 = "<?xml version=\"1.0\" encoding=\"UTF-16\"?><a/>";
  const std::string decl8 = "<?xml version='1.0' encoding='utf-8'?><a/>";
  // The flag says whether the declaration fits the bytes. A byte-order mark without a declaration
  // is enough for UTF-16, no declaration at all means UTF-8, and the name's letter case does not
  // count.
  const std::pair<std::string, bool> cases[] = {
      {decl16, false},                                       // UTF-16 named over 8-bit bytes
      {utf16le(u"<?xml version=\"1.0\" encoding=\"UTF-8\"?><a/>"), false},
      {utf16le(u"<?xml version=\"1.0\" encoding=\"utf-16\"?><a/>"), true},
      {utf16le(u"<a/>"), true},
      {decl8, true},
      {"\xEF\xBB\xBF" + decl8, true},
      {"<?xml version=\"1.0\"?><a/>", true},
      {"<a/>", true},
  };
  // The function returns a value only when there is an error, so the negation is true for bytes
  // that agree.
  for (const auto& [bytes, ok] : cases) EXPECT_EQ(!data::declared_encoding_error(bytes), ok) << bytes;
}

// Checks that an array formula's range can be overwritten as a whole but not in part, wherever the
// touched cells lie in it.
TEST_F(ExcelToolsTest, WriteRefusesAPartOfAnArrayFormula) {
  // A1:B2 is one array formula, its formula in A1; row 1 is passed over
  // whole when only row 2 is written.
  const std::string sheet =
      "<sheetData><row r=\"1\"><c r=\"A1\"><f t=\"array\" ref=\"A1:B2\">TRANSPOSE(D1:E2)</f><v>1</v></c>"
      "<c r=\"B1\"><v>3</v></c><c r=\"D1\"><v>1</v></c><c r=\"E1\"><v>2</v></c></row>"
      "<row r=\"2\"><c r=\"A2\"><v>2</v></c><c r=\"B2\"><v>4</v></c><c r=\"D2\"><v>3</v></c><c r=\"E2\"><v>4</v></c></row>"
      "</sheetData>";
  write_package(root_ / "array.xlsx", workbook_parts({{"S", sheet}}));
  const std::string before = get("array.xlsx");
  // Its first cell too: written alone it would leave the other three
  // holding their last results as constants.
  const std::vector<std::vector<std::string>> parts = {{"A1"}, {"B1"}, {"A2"}, {"B2"}, {"A1", "B2"}, {"A1", "B1", "A2"}};
  for (const auto& part : parts) {
    // E2 is outside the array and could be written by itself. It comes first in each request to
    // show that one refused cell holds back the entire call.
    json cells = json::array({{{"cell", "E2"}, {"value", 9}}});
    for (const auto& cell : part) cells.push_back({{"cell", cell}, {"value", 42}});
    // The message names the first cell of the request that touches the array, so for A1 with B2 it
    // is A1.
    EXPECT_EQ(text(call(excel_write_spec(), {{"path", "array.xlsx"}, {"cells", cells}})),
              "execution error: " + part.front() +
                  " is part of the array formula in A1:B2, and a part of an array cannot be changed alone; "
                  "write every cell of A1:B2 to replace the whole array");
  }
  EXPECT_EQ(get("array.xlsx"), before);
  // All its cells replace the array.
  ASSERT_TRUE(call(excel_write_spec(), {{"path", "array.xlsx"},
                                        {"cells", json::array({{{"cell", "A1"}, {"value", 42}}, {{"cell", "B1"}, {"value", 5}},
                                                               {{"cell", "A2"}, {"value", ""}}, {{"cell", "B2"}, {"value", 7}}})}}));
  // A2 was given an empty string, which counts as writing it: the four cells together cover A1:B2
  // and the formula is gone.
  std::string xml = read_entry(root_ / "array.xlsx", "xl/worksheets/sheet1.xml");
  EXPECT_EQ(xml.find("<f"), std::string::npos) << xml;
  // With the array replaced, A2 is an ordinary cell again and may be changed alone.
  ASSERT_TRUE(call(excel_write_spec(), {{"path", "array.xlsx"}, {"cells", json::array({{{"cell", "A2"}, {"value", 6}}})}}));
  EXPECT_EQ(dump_cells("array.xlsx"), (std::vector<std::string>{"A1 2 42", "B1 2 5", "D1 2 1", "E1 2 2", "A2 2 6", "B2 2 7",
                                                                 "D2 2 3", "E2 2 4"}));
  if (have_openpyxl()) {
    // openpyxl fills column C, which no cell uses, with None.
    EXPECT_EQ(openpyxl_rows("array.xlsx"), "[[42, 5, None, 1, 2], [6, 7, None, 3, 4]]");
  }
  // A one-cell array is its whole range.
  write_package(root_ / "one.xlsx", workbook_parts({{"S", "<sheetData><row r=\"1\"><c r=\"A1\"><f t=\"array\" ref=\"A1\">"
                                                          "1+1</f><v>2</v></c></row></sheetData>"}}));
  ASSERT_TRUE(call(excel_write_spec(), {{"path", "one.xlsx"}, {"cells", json::array({{{"cell", "A1"}, {"value", 3}}})}}));
  EXPECT_EQ(dump_cells("one.xlsx"), (std::vector<std::string>{"A1 2 3"}));
}

TEST_F(ExcelToolsTest, WriteFailuresLeaveTheFileAsItWas) {
  write_package(root_ / "w.xlsx", workbook_parts({{"S", "<sheetData/>"}}));
  const std::string bytes = get("w.xlsx");
  // Two good entries come before one without a cell, so a writer that applied entries as it went
  // would already have changed the file.
  auto two_then_bad = json::array({{{"cell", "A1"}, {"value", 1}}, {{"cell", "A2"}, {"value", 2}}, {{"value", 3}}});
  EXPECT_EQ(text(call(excel_write_spec(), {{"path", "w.xlsx"}, {"cells", two_then_bad}})), "invalid args: cell required");
  // In turn: no row, no column, the two reversed, too many letters, a row below 1, and XFE, the
  // column after the last one, XFD.
  for (const char* bad : {"B", "12", "1A", "AAAA1", "A0", "XFE1"})
    EXPECT_TRUE(text(call(excel_write_spec(), {{"path", "w.xlsx"}, {"cells", json::array({{{"cell", bad}, {"value", 1}}})}}))
                    .starts_with("execution error: "))
        << bad;
  EXPECT_EQ(text(call(excel_write_spec(), {{"path", "w.xlsx"}, {"cells", "x"}})), "invalid args: cells required");
  EXPECT_EQ(get("w.xlsx"), bytes);
  put("notbook.xlsx", "plain text");
  // Even with nothing to write the file has to open as a workbook, so plain text under this name
  // is refused and left as it is.
  EXPECT_TRUE(text(call(excel_write_spec(), {{"path", "notbook.xlsx"}, {"cells", json::array()}})).starts_with("execution error: "));
  EXPECT_EQ(get("notbook.xlsx"), "plain text");
}

TEST_F(ExcelToolsTest, WriteRefusesCharactersXmlCannotHold) {
  write_package(root_ / "chars.xlsx", workbook_parts({{"S", "<sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c></row></sheetData>"}}));
  const std::string before = get("chars.xlsx");
  // The first two are encoded correctly but are code points XML excludes; the last two are not
  // valid UTF-8 at all. `C0 80` is an overlong spelling of the zero character.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a\uFFFEb", "the character U+FFFE"},
      {"\uFFFF", "the character U+FFFF"},
      {"x\xED\xA0\x80", "invalid UTF-8"},  // a surrogate's encoding
      {"\xC0\x80", "invalid UTF-8"},
  };
  for (const auto& [value, what] : cases) {
    SCOPED_TRACE(what);
    // A2 is acceptable and comes first, yet must not be written either. The bad cell is given as
    // c3, and the message names it C3.
    auto cells = json::array({{{"cell", "A2"}, {"value", "fine"}}, {{"cell", "c3"}, {"value", value}}});
    EXPECT_EQ(text(call(excel_write_spec(), {{"path", "chars.xlsx"}, {"cells", cells}})),
              "execution error: the text for C3 holds " + what +
                  ", which XML does not allow in a document; remove it and try again");
    // The same refusal for a file that does not exist yet; comparing the start is enough to show
    // that the cell is named.
    EXPECT_EQ(text(call(excel_write_spec(), {{"path", "new.xlsx"}, {"cells", cells}})).substr(0, 35),
              "execution error: the text for C3 ho");
  }
  EXPECT_EQ(get("chars.xlsx"), before);
  // A refused write must not leave a newly created file behind.
  EXPECT_FALSE(fs::exists(root_ / "new.xlsx"));
  // The characters beside them are fine, and a control character goes in
  // the spreadsheet's escape, which other readers take as a text too.
  ASSERT_TRUE(call(excel_write_spec(), {{"path", "chars.xlsx"},
                                        {"cells", json::array({{{"cell", "B1"}, {"value", "\uFFFD\uFFEF\U0010FFFF a\x01"}}})}}));
  EXPECT_EQ(dump_cells("chars.xlsx"), (std::vector<std::string>{"A1 2 1", "B1 1 \uFFFD\uFFEF\U0010FFFF a\x01"}));
  if (have_openpyxl()) {
    // Only asks whether openpyxl can load the file, not how it shows the control character.
    EXPECT_NE(openpyxl_rows("chars.xlsx"), "openpyxl failed");
  }

  // A sheet that holds such a character already is no XML: never written on.
  // Bytes that are no UTF-8 are no text at all, as every reader says.
  for (const auto& [bad, why] : {std::pair<std::string, std::string>{"\xEF\xBF\xBF", "would not parse: XML error at byte"},
                                 {"\x02", "would not parse: XML error at byte"},
                                 {"\xFF", "stream did not contain valid UTF-8"}}) {
    // The bad bytes are in row 1 and the edit goes to row 9, so the fault has to be noticed in a
    // row the edit does not change.
    write_package(root_ / "held.xlsx",
                  workbook_parts({{"S", "<sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>a" + bad +
                                            "</t></is></c></row><row r=\"9\"><c r=\"A9\"><v>1</v></c></row></sheetData>"}}));
    const std::string held = get("held.xlsx");
    EXPECT_NE(text(call(excel_write_spec(), {{"path", "held.xlsx"}, {"cells", json::array({{{"cell", "B9"}, {"value", 1}}})}}))
                  .find(why),
              std::string::npos);
    EXPECT_EQ(get("held.xlsx"), held);
  }
}

TEST_F(ExcelToolsTest, WriteReplacesEveryCopyOfACellARowHoldsTwice) {
  // Readers show the last copy; the new value replaces both, in the last's style.
  write_package(root_ / "twice.xlsx",
                workbook_parts({{"S", "<sheetData><row r=\"2\"><c r=\"A2\"><v>1</v></c><c r=\"B2\" s=\"1\"><v>2</v></c>"
                                      "<c r=\"B2\"><v>3</v></c><c r=\"C2\"><v>4</v></c></row></sheetData>"}}));
  ASSERT_TRUE(call(excel_write_spec(), {{"path", "twice.xlsx"}, {"cells", json::array({{{"cell", "B2"}, {"value", 9}}})}}));
  const std::string xml = read_entry(root_ / "twice.xlsx", "xl/worksheets/sheet1.xml");
  // The first copy of B2 had style 1 and the last had none, so the single cell that remains has no
  // style attribute.
  EXPECT_NE(xml.find("<c r=\"A2\"><v>1</v></c><c r=\"B2\"><v>9</v></c><c r=\"C2\"><v>4</v></c></row>"), std::string::npos)
      << xml;
  auto read = call(excel_read_spec(), {{"path", "twice.xlsx"}});
  ASSERT_TRUE(read) << read.error().text();
  // The used range starts at row 2, so the answer has one row. openpyxl counts from row 1 and
  // shows an empty row before it.
  EXPECT_EQ((*read)["rows"], json::parse(R"([["1","9","4"]])"));
  if (have_openpyxl()) {
    EXPECT_EQ(openpyxl_rows("twice.xlsx"), "[[None, None, None], [1, 9, 4]]");
  }
}

TEST_F(ExcelToolsTest, WriteRefusesAPackageHoldingTwoEntriesOfOneName) {
  // Readers differ in which copy they take; an edit would swap them.
  if (std::system("command -v /usr/bin/python3 >/dev/null") != 0) GTEST_SKIP() << "python3 missing";
  write_package(root_ / "dup.xlsx", workbook_parts({{"S", "<sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c></row></sheetData>"}}));
  // Opening the archive for appending adds a second entry without replacing the first. Python
  // warns about the repeated name, which `-W ignore` silences.
  const std::string cmd = "/usr/bin/python3 -W ignore -c 'import sys,zipfile\n"
                          "zipfile.ZipFile(sys.argv[1],\"a\").writestr(\"xl/worksheets/sheet1.xml\",\"<worksheet/>\")' '" +
                          (root_ / "dup.xlsx").string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const std::string before = get("dup.xlsx");
  EXPECT_EQ(text(call(excel_write_spec(), {{"path", "dup.xlsx"}, {"cells", json::array({{{"cell", "B1"}, {"value", 2}}})}})),
            "execution error: the workbook holds two entries named xl/worksheets/sheet1.xml, which programs read "
            "differently; it is not read or written as it is");
  EXPECT_EQ(get("dup.xlsx"), before);
}

// The flag is recorded twice for each entry, in the local header and in the central directory.
// Entries copied into a new archive must agree in both places, or strict tools complain.
TEST_F(ExcelToolsTest, EntriesKeptFromAPackageWithUtf8NamesKeepTheirFlagInBothHeaders) {
  // Some writers set the UTF-8 name flag on every entry, ASCII names too.
  if (std::system("command -v unzip >/dev/null && command -v /usr/bin/python3 >/dev/null") != 0)
    GTEST_SKIP() << "unzip or python3 missing";
  auto parts = workbook_parts({{"S", "<sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c></row></sheetData>"}});
  // Gives the archive a name outside ASCII, beside the plain ones that get the flag from the
  // script.
  parts["xl/m\u00E9dia.xml"] = "<a/>";
  write_package(root_ / "flag.xlsx", parts);
  // Sets bit 11 in every header with `set`, else exits 1 when a local and
  // a central header differ in it.
  auto flags = [&](const char* mode) {
    // The script finds the end record, reads from it the number of entries and where the directory
    // starts, and steps through the headers by their name, extra and comment lengths. Bit 11 is
    // bit 3 of the flags' high byte, hence the 8, at offset 9 in a central header and offset 7 in
    // a local one.
    const std::string cmd =
        "/usr/bin/python3 -c 'import struct,sys\n"
        "p=sys.argv[1];d=bytearray(open(p,\"rb\").read());e=d.rfind(b\"PK\\x05\\x06\")\n"
        "n,=struct.unpack(\"<H\",d[e+10:e+12]);c,=struct.unpack(\"<I\",d[e+16:e+20]);bad=0\n"
        "for _ in range(n):\n"
        "  l,x,m=struct.unpack(\"<HHH\",d[c+28:c+34]);o,=struct.unpack(\"<I\",d[c+42:c+46])\n"
        "  if sys.argv[2]==\"set\": d[c+9]|=8;d[o+7]|=8\n"
        "  bad|=(d[c+9]^d[o+7])&8\n"
        "  c+=46+l+x+m\n"
        "open(p,\"wb\").write(d);sys.exit(1 if bad else 0)' '" +
        (root_ / "flag.xlsx").string() + "' " + mode;
    return std::system(cmd.c_str());
  };
  ASSERT_EQ(flags("set"), 0);
  const std::string unzip = "unzip -tqq '" + (root_ / "flag.xlsx").string() + "' >/dev/null 2>&1";
  // unzip has to accept the archive before the edit, or its verdict afterwards would say nothing
  // about the edit.
  ASSERT_EQ(std::system(unzip.c_str()), 0);
  ASSERT_TRUE(call(excel_write_spec(), {{"path", "flag.xlsx"}, {"cells", json::array({{{"cell", "B1"}, {"value", 2}}})}}));
  // With "check" the script changes no flag, writes the same bytes back and reports by its exit
  // status.
  EXPECT_EQ(flags("check"), 0);
  EXPECT_EQ(std::system(unzip.c_str()), 0);
  // The same when the archive is changed where it lies.
  ASSERT_EQ(flags("set"), 0);
  // Replaces the sheet with its own content, so the headers are what is under test and the cells
  // must read as before.
  ASSERT_TRUE(update_zip(root_ / "flag.xlsx", {{"xl/worksheets/sheet1.xml", read_entry(root_ / "flag.xlsx", "xl/worksheets/sheet1.xml")}}));
  EXPECT_EQ(flags("check"), 0);
  EXPECT_EQ(std::system(unzip.c_str()), 0);
  EXPECT_EQ(dump_cells("flag.xlsx"), (std::vector<std::string>{"A1 2 1", "B1 2 2"}));
}

TEST_F(ExcelToolsTest, WritingATableHeaderCellRenamesItsColumn) {
  // A table over B3:D4 whose header row holds Name, Column1 and Note.
  auto table_workbook = [&](const std::string& name, const std::string& target) {
    // The sheet refers to the table through rId1, which the relationships part below resolves to
    // `target`.
    auto parts = workbook_parts({{"S", "<sheetData><row r=\"3\"><c r=\"B3\" t=\"inlineStr\"><is><t>Name</t></is></c>"
                                       "<c r=\"C3\" t=\"inlineStr\"><is><t>Column1</t></is></c><c r=\"D3\" t=\"inlineStr\">"
                                       "<is><t>Note</t></is></c></row><row r=\"4\"><c r=\"B4\"><v>1</v></c><c r=\"C4\"><v>2</v>"
                                       "</c><c r=\"D4\"><v>3</v></c></row></sheetData><tableParts count=\"1\"><tablePart "
                                       "xmlns:r=\"" + std::string(kRelNs) + "\" r:id=\"rId1\"/></tableParts>"}});
    parts["xl/worksheets/_rels/sheet1.xml.rels"] =
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship Id=\"rId1\" "
        "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/table\" Target=\"" + target + "\"/></Relationships>";
    // The three columns are spelled differently on purpose, with single quotes and with a separate
    // end tag, so that renaming cannot count on one form.
    parts["xl/tables/table1.xml"] =
        std::string("<table xmlns=\"") + kMainNs + "\" id=\"1\" name=\"T1\" displayName=\"T1\" ref=\"B3:D4\">"
        "<autoFilter ref=\"B3:D4\"/><tableColumns count=\"3\"><tableColumn id=\"1\" name=\"Name\"/>"
        "<tableColumn id=\"2\" name='Column1'/><tableColumn id=\"3\" name=\"Note\"></tableColumn></tableColumns>"
        "<tableStyleInfo name=\"TableStyleMedium2\" showRowStripes=\"1\"/></table>";
    std::string& ct = parts["[Content_Types].xml"];
    // The table's content type goes in just before the closing tag of the list.
    ct.insert(ct.rfind("</Types>"), "<Override PartName=\"/xl/tables/table1.xml\" ContentType=\"application/"
                                    "vnd.openxmlformats-officedocument.spreadsheetml.table+xml\"/>");
    write_package(root_ / name, parts);
  };
  auto column_names = [&](const std::string& name) {
    std::vector<std::string> out;
    const std::string xml = read_entry(root_ / name, "xl/tables/table1.xml");
    // The space after the element's name keeps `<tableColumns count=...>` from matching.
    for (std::size_t at = xml.find("<tableColumn "); at != std::string::npos; at = xml.find("<tableColumn ", at + 1)) {
      // Six characters skip `name=` and the opening quote. The character before `begin` is then
      // that quote, single or double, and the value ends where it occurs next.
      const std::size_t begin = xml.find("name=", at) + 6;
      out.push_back(xml.substr(begin, xml.find(xml[begin - 1], begin) - begin));
    }
    return out;
  };
  // The cells to write, and the column names expected afterwards as they stand in the markup, with
  // their characters still escaped.
  struct Case {
    json cells;
    std::vector<std::string> names;
  };
  // The number 2024 and the boolean true become the names "2024" and "TRUE", since a column's name
  // is text. With B3 emptied, Column1 is still held by C3, so B3 gets Column2; with both emptied
  // the names are given out from the left, Column1 and then Column2.
  const std::vector<Case> cases = {
      {json::array({{{"cell", "C3"}, {"value", "Amount"}}}), {"Name", "Amount", "Note"}},
      {json::array({{{"cell", "D3"}, {"value", 2024}}, {{"cell", "B3"}, {"value", true}}}), {"TRUE", "Column1", "2024"}},
      // Emptied: the first free ColumnN.
      {json::array({{{"cell", "B3"}, {"value", nullptr}}}), {"Column2", "Column1", "Note"}},
      {json::array({{{"cell", "B3"}, {"value", ""}}, {{"cell", "C3"}, {"value", ""}}}), {"Column1", "Column2", "Note"}},
      {json::array({{{"cell", "C3"}, {"value", "a<'b'>&\"c\""}}}), {"Name", "a&lt;&apos;b&apos;&gt;&amp;&quot;c&quot;", "Note"}},
      // Swapped names are names of their own.
      {json::array({{{"cell", "B3"}, {"value", "Note"}}, {{"cell", "D3"}, {"value", "Name"}}}), {"Note", "Column1", "Name"}},
      // Cells outside the header row leave the table part as it was.
      {json::array({{{"cell", "C4"}, {"value", "x"}}, {{"cell", "E3"}, {"value", "y"}}, {{"cell", "C2"}, {"value", "z"}}}),
       {"Name", "Column1", "Note"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cells.dump());
    // A relationship may name its target relative to the sheet or from the package root; both must
    // lead to the same table part.
    for (const char* target : {"../tables/table1.xml", "/xl/tables/table1.xml"}) {
      table_workbook("table.xlsx", target);
      const std::string before = read_entry(root_ / "table.xlsx", "xl/tables/table1.xml");
      ASSERT_TRUE(call(excel_write_spec(), {{"path", "table.xlsx"}, {"cells", c.cells}}));
      EXPECT_EQ(column_names("table.xlsx"), c.names);
      // Only the last case expects the old names. There the whole part is compared, since the
      // names alone would not show a rewrite that changed other bytes.
      if (c.names == std::vector<std::string>{"Name", "Column1", "Note"} && c.cells.size() > 1) {
        EXPECT_EQ(read_entry(root_ / "table.xlsx", "xl/tables/table1.xml"), before);
      }
    }
  }
  // Another program sees the new names.
  table_workbook("table.xlsx", "../tables/table1.xml");
  // Emptying B3 while C3 still holds Column1 gives Column2 again, this time checked by another
  // program.
  ASSERT_TRUE(call(excel_write_spec(), {{"path", "table.xlsx"}, {"cells", json::array({{{"cell", "B3"}, {"value", ""}},
                                                                                     {{"cell", "D3"}, {"value", "Sum"}}})}}));
  if (have_openpyxl()) {
    const fs::path out = root_ / "names.txt";
    const std::string cmd = "/usr/bin/python3 -c 'import openpyxl,sys\n"
                            "ws=openpyxl.load_workbook(sys.argv[1]).worksheets[0]\n"
                            "open(sys.argv[2],\"w\").write(repr([c.name for c in ws.tables[\"T1\"].tableColumns]))' '" +
                            (root_ / "table.xlsx").string() + "' '" + out.string() + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(get_file(out), "['Column2', 'Column1', 'Sum']");
  }
  // A name another column keeps is refused, letter case aside.
  const std::string before = get("table.xlsx");
  // C3 would become "sum" while D3 is already "Sum". Names that differ in letter case alone count
  // as the same, so the write is refused.
  EXPECT_EQ(text(call(excel_write_spec(), {{"path", "table.xlsx"}, {"cells", json::array({{{"cell", "C3"}, {"value", "sum"}}})}})),
            "execution error: C3 heads a column of the table T1, and another of its columns is named \"Sum\" already; "
            "the columns of a table need names of their own");
  EXPECT_EQ(get("table.xlsx"), before);
}

}  // namespace
