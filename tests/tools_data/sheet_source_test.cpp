/*
 * Checks how spreadsheet files become grids of text, and how those grids turn into named columns
 * and CSV lines. The workbook tests write a package into the project folder, load it with
 * open_excel_source and compare either the rows or the exact error text; one of them also sends a
 * damaged sheet through four tools. The legacy .xls tests need LibreOffice, and the damaged-sheet
 * test needs openpyxl, so they skip where the program is missing. The last tests use no files and
 * feed small literal tables to the header, column-name and CSV helpers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>

#include "data_fixture.h"
#include "tools/data/describe.h"
#include "tools/data/excel.h"
#include "tools/data/preprocess.h"
#include "tools/data/query.h"
#include "tools/data/sheet_source.h"
#include "tools/data/xls_stored_values.h"
#include "tools/data/xlsx_reader.h"

using namespace pennorak;
using namespace pennorak::testing;
using namespace pennorak::tools::data;

namespace {

using Rows = std::vector<std::vector<std::string>>;

// Whole numbers print without a fraction, and fixed notation holds up to 1e20 and down to 1e-7;
// 1e21 and 1.5e-8 already switch to an exponent.
TEST(CellText, NumbersBooleansAndSpecials) {
  const std::pair<double, const char*> cases[] = {
      {42.0, "42"}, {0.1, "0.1"}, {1e-7, "0.0000001"}, {-3.0, "-3"}, {45292.5, "45292.5"}, {1e20, "100000000000000000000"},
      {NAN, "NaN"}, {INFINITY, "inf"}, {-INFINITY, "-inf"},
      // The shortest text that reads back, not hundreds of digits.
      {1e308, "1e+308"}, {-1.7976931348623157e308, "-1.7976931348623157e+308"}, {1e21, "1e+21"},
      {5e-324, "5e-324"}, {1.5e-8, "1.5e-08"}};
  for (auto [v, want] : cases) {
    EXPECT_EQ(number_text(v), want) << want;
    double back = 0;
    // NaN is unequal even to itself, so the read-back comparison is limited to finite values. The
    // comparison is exact, which means the text may not lose a single bit of the double.
    if (std::isfinite(v)) {
      EXPECT_TRUE(parses_as_double(number_text(v), &back) && back == v) << want;
    }
  }
  EXPECT_EQ(cell_text({.kind = CellKind::Bool, .boolean = true}), "true");
  EXPECT_EQ(cell_text({.kind = CellKind::Error, .text = "#DIV/0!"}), "#DIV/0!");
}

class SheetSourceTest : public ProjectTest {};

TEST_F(SheetSourceTest, ReadsEveryCellKindFromTheUsedRange) {
  // Values start at C3; shared strings with rich and phonetic runs.
  std::string sheet =
      "<sheetData>"
      "<row r=\"3\"><c r=\"C3\" t=\"s\"><v>0</v></c><c r=\"D3\" t=\"s\"><v>1</v></c>"
      "<c r=\"E3\" t=\"inlineStr\"><is><t xml:space=\"preserve\"> in &amp; line </t></is></c></row>"
      "<row r=\"4\"><c r=\"C4\"><v>3</v></c><c r=\"D4\" t=\"b\"><v>1</v></c><c r=\"E4\" t=\"e\"><v>#N/A</v></c>"
      "<c r=\"F4\" t=\"str\"><f>A1</f><v>calc</v></c><c r=\"G4\" t=\"d\"><v>2024-01-01T00:00:00</v></c>"
      "<c r=\"H4\" s=\"1\"/></row>"
      "</sheetData><mergeCells count=\"1\"><mergeCell ref=\"A1:B2\"/></mergeCells>";
  // Cells of type s hold an index into this list, counted from 0. The second entry joins its two
  // runs into "Bold rest", while the phonetic "ph" must not show up in the text.
  std::string sst =
      "<si><t>plain</t></si>"
      "<si><r><rPr><b/></rPr><t>Bold</t></r><r><t xml:space=\"preserve\"> rest</t></r><rPh sb=\"0\" eb=\"1\"><t>ph</t></rPh></si>";
  write_package(root_ / "book.xlsx", workbook_parts({{"Data", sheet}, {"Other", "<sheetData/>"}}, sst));
  auto grid = open_excel_source(root_ / "book.xlsx", std::nullopt);
  ASSERT_TRUE(grid) << grid.error().text();
  EXPECT_EQ(grid->sheet_names, (std::vector<std::string>{"Data", "Other"}));
  // With no sheet name given, the first sheet is loaded. Row 3 has cells only in C to E, so it is
  // padded with two empty strings to reach column G, where row 4 has its last value; both rows
  // come out five wide.
  EXPECT_EQ(grid->sheet, "Data");
  // H4 has a style but no value: outside the used range.
  EXPECT_EQ(grid->rows, (Rows{{"plain", "Bold rest", " in & line ", "", ""},
                              {"3", "true", "#N/A", "calc", "2024-01-01T00:00:00"}}));
  // A merge above and left of the origin saturates to (0, 0).
  ASSERT_EQ(grid->merged.size(), 1u);
  EXPECT_EQ(grid->merged[0], (MergedRegion{0, 0, 0, 0}));

  // A sheet without cells is a successful load with no rows, not an error.
  auto other = open_excel_source(root_ / "book.xlsx", std::string("Other"));
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->rows.empty());
}

TEST_F(SheetSourceTest, ReadsWorkbooksAsOtherReadersDo) {
  // Joins the rows into one string with "|" after each, or returns the error text, so a single
  // comparison shows either the wrong cells or the reason a load failed.
  auto rows_of = [&](const std::string& name) -> std::string {
    auto grid = open_excel_source(root_ / name, std::nullopt);
    if (!grid) return grid.error().text();
    std::string out;
    for (const auto& row : grid->rows) out += csv_line_of_strs(row) + "|";
    return out;
  };
  // Escapes of characters XML cannot carry, and CR LF written raw in the part.
  write_package(root_ / "text.xlsx",
                workbook_parts({{"S", "<sheetData><row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c>"
                                      "<c r=\"B1\" t=\"inlineStr\"><is><t>a_x0001_b_x005F_x0041_</t></is></c>"
                                      "<c r=\"C1\" t=\"inlineStr\"><is><t>x\r\ny&#13;z_xD83D__xDE00_</t></is></c></row></sheetData>"}},
                               "<si><t>ABC_x000D_\r\nDEF</t></si>"));
  // XML turns a raw CR LF into LF, so the CR in the first cell comes from _x000D_ alone, while
  // &#13; survives as a CR. Escapes are decoded in one pass: _x005F_ becomes an underscore, and
  // the x0041_ after it stays as text instead of forming an A. The two surrogate escapes join into
  // one four-byte UTF-8 character. The literal is split after \x01 because the b would otherwise
  // be read as another hex digit.
  EXPECT_EQ(rows_of("text.xlsx"), "\"ABC\r\nDEF\",\"a\x01" "b_x0041_\",\"x\ny\rz\xF0\x9F\x98\x80\"|");

  // An empty <v></v>, part names in another letter case, and a shared-strings
  // relationship whose part is missing.
  auto parts = workbook_parts({{"S", "<sheetData><row r=\"1\"><c r=\"A1\"><v></v></c><c r=\"B1\" t=\"b\"><v/></c>"
                                     "<c r=\"C1\"><v>2</v></c></row></sheetData>"}},
                              "<si><t>unused</t></si>");
  parts["xl/Worksheets/Sheet1.xml"] = parts["xl/worksheets/sheet1.xml"];
  parts.erase("xl/worksheets/sheet1.xml");
  parts.erase("xl/sharedStrings.xml");
  write_package(root_ / "odd.xlsx", parts);
  // A1 and B1 have value elements with nothing in them, so they do not count towards the used
  // range, which shrinks to C1 alone.
  EXPECT_EQ(rows_of("odd.xlsx"), "\"2\"|");

  // Parts in UTF-16, as a phone spreadsheet app writes them, with and without a byte-order mark.
  auto utf16 = [](const std::string& ascii, bool bom) {
    // Puts a zero byte after each character, which is little-endian UTF-16 for ASCII input only.
    // The mark FF FE announces the same byte order.
    std::string out = bom ? std::string("\xFF\xFE") : "";
    for (char c : ascii) out += std::string{c, '\0'};
    return out;
  };
  auto wide = workbook_parts({{"S", "<sheetData><row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c></row></sheetData>"}},
                             "<si><t>wide</t></si>");
  wide["xl/worksheets/sheet1.xml"] = utf16("<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + wide["xl/worksheets/sheet1.xml"], true);
  // Without a byte-order mark the reader has to tell the encoding from the bytes of the part.
  wide["xl/sharedStrings.xml"] = utf16(wide["xl/sharedStrings.xml"], false);
  write_package(root_ / "wide.xlsx", wide);
  EXPECT_EQ(rows_of("wide.xlsx"), "\"wide\"|");

  // A broken UTF-16 part fails with a text free of NUL bytes.
  wide["xl/worksheets/sheet1.xml"] = utf16("<worksheet><sheetData></worksheet>", false);
  write_package(root_ / "broken16.xlsx", wide);
  std::string broken = rows_of("broken16.xlsx");
  EXPECT_TRUE(broken.starts_with("execution error: XML error")) << broken;
  EXPECT_EQ(broken.find('\0'), std::string::npos);
}

TEST_F(SheetSourceTest, LoadFailuresCarryTheirTexts) {
  // Sheet A is sound and B has an unclosed row. Asking for A fails all the same, because the
  // merged regions are read from B too.
  write_package(root_ / "bad.xlsx", workbook_parts({{"A", "<sheetData/>"}, {"B", "<sheetData><row></sheetData>"}}));
  auto bad = open_excel_source(root_ / "bad.xlsx", std::string("A"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("execution error: merged regions: ")) << bad.error().text();

  write_package(root_ / "ok.xlsx", workbook_parts({{"A", "<sheetData/>"}}));
  EXPECT_EQ(open_excel_source(root_ / "ok.xlsx", std::string("Nope")).error().text(),
            "execution error: Worksheet 'Nope' not found");
  write_package(root_ / "none.xlsx", workbook_parts({}));
  EXPECT_EQ(open_excel_source(root_ / "none.xlsx", std::nullopt).error().text(), "execution error: xlsx has no sheets");

  put("text.xlsx", "a,b\n1,2\n");
  // The extension is accepted here and the failure comes from opening the content, so it is an
  // execution error. The two cases below are turned down by extension alone, as invalid arguments;
  // the match is case-sensitive, and the message repeats the extension as written.
  EXPECT_TRUE(open_excel_source(root_ / "text.xlsx", std::nullopt).error().text().starts_with("execution error: xlsx open: "));
  put("report.XLSX", "x");
  EXPECT_EQ(open_excel_source(root_ / "report.XLSX", std::nullopt).error().text(),
            "invalid args: unsupported excel type: Some(\"XLSX\")");
  put("noext", "x");
  EXPECT_EQ(open_excel_source(root_ / "noext", std::nullopt).error().text(), "invalid args: unsupported excel type: None");
}

TEST_F(SheetSourceTest, ASheetPartThatIsNotXmlFailsEveryReaderNamingThePart) {
  if (std::system("/usr/bin/python3 -c 'import openpyxl' 2>/dev/null") != 0) GTEST_SKIP() << "openpyxl missing";
  // A workbook by openpyxl whose sheet part is swapped for other bytes; the
  // last as a link entry, whose bytes are the text of its target.
  const std::string worksheet = std::string("<worksheet xmlns=\"") + kMainNs + "\"><sheetData/></worksheet>";
  // Each pair holds the bytes of the sheet part and the reason expected in the error. The link
  // case must stay last, since the loop picks it out by its index.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain text", "text outside any element"},
      {"", "it holds no element"},
      {"<?xml version=\"1.0\"?>\n  ", "it holds no element"},
      {worksheet + "\ntrailing", "text outside any element"},
      {worksheet + "<worksheet/>", "a second root element"},
      {"worksheets/sheet2.xml", "text outside any element"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [bytes, why] = cases[i];
    SCOPED_TRACE(i);
    put_file(root_ / "part.bin", bytes);
    // The script saves a real workbook under a .tmp name, then copies its entries into book.xlsx,
    // replacing only the first sheet with the bytes of part.bin. For a link it sets the Unix mode
    // 0120777, a symbolic link, in the upper 16 bits of the entry's attributes. The script and
    // both paths stand in single quotes for the shell, so neither may contain one.
    const std::string cmd =
        "/usr/bin/python3 -c 'import openpyxl,sys,zipfile\n"
        "wb=openpyxl.Workbook(); wb.active[\"A1\"]=1; wb.save(sys.argv[1]+\".tmp\")\n"
        "src=zipfile.ZipFile(sys.argv[1]+\".tmp\"); out=zipfile.ZipFile(sys.argv[1],\"w\")\n"
        "for e in src.infolist():\n"
        "  if e.filename!=\"xl/worksheets/sheet1.xml\": out.writestr(e, src.read(e)); continue\n"
        "  z=zipfile.ZipInfo(e.filename)\n"
        "  if sys.argv[3]==\"link\": z.create_system=3; z.external_attr=0o120777<<16\n"
        "  out.writestr(z, open(sys.argv[2],\"rb\").read())\n"
        "out.close()' '" +
        (root_ / "book.xlsx").string() + "' '" + (root_ / "part.bin").string() + "' " +
        (i + 1 == cases.size() ? "link" : "file");
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const std::string fault = "part xl/worksheets/sheet1.xml is not XML: " + why;
    EXPECT_EQ(text(call(tools::excel_read_spec(), {{"path", "book.xlsx"}})), "execution error: " + fault);
    const std::string load = "execution error: " + fault;
    EXPECT_EQ(text(call(tools::excel_describe_spec(), {{"path", "book.xlsx"}})), load);
    EXPECT_EQ(text(call(tools::excel_normalize_spec(), {{"path", "book.xlsx"}, {"out_path", "o.csv"}})), load);
    // The query never mentions table t, yet it fails: sources are loaded whether or not the SQL
    // uses them.
    EXPECT_EQ(text(call(tools::data_query_spec(),
                        {{"sources", nlohmann::json::array({{{"name", "t"}, {"path", "book.xlsx"}}})}, {"sql", "SELECT 1"}})),
              load);
  }
}

TEST_F(SheetSourceTest, LegacyWorkbookIsConvertedOnceThroughATemporaryFileThatIsRemoved) {
  if (!have_soffice()) GTEST_SKIP() << "LibreOffice missing";
  // Made before TMPDIR is redirected, so that the folder inspected below shows only what the load
  // leaves behind.
  fs::path xls = csv_workbook("old.xls", "name,qty\napple,3\n");
  ASSERT_FALSE(xls.empty());
  TempDir tmp;
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  auto grid = open_excel_source(xls, std::nullopt);
  ASSERT_TRUE(grid) << grid.error().text();
  EXPECT_EQ(grid->rows, (Rows{{"name", "qty"}, {"apple", "3"}}));
  // The temporary folder holds only the conversion cache, ours alone.
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(tmp.path())) left.push_back(e.path());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].filename().string().substr(0, 13), "pennorak-xls-");
  // Only the owner may enter the cache folder, since it keeps the contents of converted workbooks.
  EXPECT_EQ(fs::status(left[0]).permissions() & fs::perms::all, fs::perms::owner_all);

  // A second load of the unchanged file needs no LibreOffice; a changed
  // file is converted again.
  std::string saved_path = std::getenv("PATH");
  // An empty folder as PATH hides LibreOffice, so a load can succeed only from the cache.
  TempDir no_programs;
  ::setenv("PATH", no_programs.path().c_str(), 1);
  auto again = open_excel_source(xls, std::nullopt);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->rows, grid->rows);
  // Changed in place, with the same size and its modification time set back.
  const auto written = fs::last_write_time(xls);
  std::string bytes = get_file(xls);
  auto apple = bytes.find("apple");
  ASSERT_NE(apple, std::string::npos);
  // The replacement has the same five bytes as "apple", which keeps the file size and the position
  // of everything after it.
  bytes.replace(apple, 5, "pear!");
  {
    // Opening for both reading and writing does not truncate, so the existing file is overwritten
    // rather than replaced by a new one.
    std::fstream out(xls, std::ios::in | std::ios::out | std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  // Size and modification time now match the cached state, so a cache that compared only those two
  // would wrongly return "apple".
  fs::last_write_time(xls, written);
  auto changed = open_excel_source(xls, std::nullopt);
  ::setenv("PATH", saved_path.c_str(), 1);
  // The failure is the proof that a new conversion was attempted instead of old rows being served.
  // PATH is restored before this check because a failing ASSERT leaves the test at once.
  ASSERT_FALSE(changed) << changed->rows[1][0];
  EXPECT_TRUE(changed.error().text().starts_with("execution error: LibreOffice could not start")) << changed.error().text();
  // Converted again, it shows the new values.
  auto fresh = open_excel_source(xls, std::nullopt);
  ASSERT_TRUE(fresh) << fresh.error().text();
  EXPECT_EQ(fresh->rows, (Rows{{"name", "qty"}, {"pear!", "3"}}));
  ::unsetenv("TMPDIR");
  // Nothing was written into the project either.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(root_)) ++files;
  EXPECT_EQ(files, 1u);
}

// The file with its one occurrence of from replaced by to.
std::string patch_bytes(std::string file, std::string_view from, std::string_view to) {
  auto at = file.find(from);
  EXPECT_NE(at, std::string::npos);
  // A second match would mean the patch might hit an unrelated place in the file, so the tests
  // insist on exactly one. EXPECT only records a failure and carries on, hence the guard before
  // the replacement.
  EXPECT_EQ(file.find(from, at + 1), std::string::npos) << "pattern not unique";
  if (at != std::string::npos) file.replace(at, from.size(), to);
  return file;
}

TEST_F(SheetSourceTest, LegacyWorkbookGivesTheValuesTheFileStores) {
  if (!have_soffice()) GTEST_SKIP() << "LibreOffice missing";
  auto cell = [](std::string_view inner) { return "<table:table-cell " + std::string(inner) + "/>"; };
  // Builds a row with a label and a formula cell that has no result of its own; the conversion to
  // .xls calculates one and stores it. The formula lands inside an XML attribute, so its quotes
  // and ampersands must arrive already escaped.
  auto row = [&](std::string_view name, std::string_view formula) {
    return "<table:table-row><table:table-cell office:value-type=\"string\"><text:p>" + std::string(name) +
           "</text:p></table:table-cell>" + cell("table:formula=\"of:=" + std::string(formula) + "\"") + "</table:table-row>";
  };
  put("book.fods",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><office:document "
      "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
      "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
      "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
      "xmlns:of=\"urn:oasis:names:tc:opendocument:xmlns:of:1.2\" office:version=\"1.2\" "
      "office:mimetype=\"application/vnd.oasis.opendocument.spreadsheet\"><office:body><office:spreadsheet>"
      "<table:table table:name=\"Data\">" +
          row("sum", "2+3") + row("test", "1=2") + row("div", "1/0") + row("text", "&quot;ab&quot;&amp;&quot;cd&quot;") +
          row("rand", "RAND()") + "</table:table></office:spreadsheet></office:body></office:document>");
  fs::path made = soffice_convert(root_ / "book.fods", "xls");
  ASSERT_FALSE(made.empty());
  // Stored results that a fresh calculation would not give: 99 for 2+3
  // and #REF! for 1/0.
  const double five = 5, ninety_nine = 99;
  std::string file = get("book.xls");
  file = patch_bytes(file, std::string_view(reinterpret_cast<const char*>(&five), 8),
                     std::string_view(reinterpret_cast<const char*>(&ninety_nine), 8));
  // Only the third byte differs, 0x07 against 0x17, turning the stored #DIV/0! into #REF!. The
  // length is passed explicitly because the literals contain zero bytes, where a plain C string
  // would end.
  file = patch_bytes(file, std::string_view("\x02\x00\x07\x00\x00\x00\xFF\xFF", 8), std::string_view("\x02\x00\x17\x00\x00\x00\xFF\xFF", 8));
  put("book.xls", file);

  auto first = open_excel_source(root_ / "book.xls", std::nullopt);
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_EQ(first->rows.size(), 5u);
  // The RAND() value cannot be known beforehand, so it is taken from the first load. That row
  // proves nothing in the first comparison and counts only in the second, where a recalculation
  // would give another number.
  Rows want{{"sum", "99"}, {"test", "false"}, {"div", "#REF!"}, {"text", "abcd"}, {"rand", first->rows[4][1]}};
  EXPECT_EQ(first->rows, want);
  // RAND() keeps its stored value instead of drawing a new one each load.
  auto second = open_excel_source(root_ / "book.xls", std::nullopt);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->rows, want);

  // Damaged files give no stored values, never a fault.
  EXPECT_TRUE(read_xls_stored_values(std::string_view(file)).contains("Data"));
  // The fixed seed repeats the same damage on every run. Results are ignored: the loops only
  // require that the reader returns, first for prefixes cut every 97 bytes from the empty one on,
  // then for 300 copies with up to eight bytes overwritten.
  std::mt19937 rng(5);
  for (std::size_t cut = 0; cut < file.size(); cut += 97) read_xls_stored_values(std::string_view(file).substr(0, cut));
  for (int i = 0; i < 300; ++i) {
    std::string bent = file;
    for (int k = 0; k < 8; ++k) bent[rng() % bent.size()] = static_cast<char>(rng());
    read_xls_stored_values(std::string_view(bent));
  }
}

TEST(SuggestHeaderRow, ScoresTheFirstTenRows) {
  EXPECT_EQ(suggest_header_row({{"Title", "", ""}, {"Name", "Age", "City"}, {"Ann", "30", "Oslo"}}), 1u);
  // Both rows have one filled cell, and the earlier row wins the tie.
  EXPECT_EQ(suggest_header_row({{"a", ""}, {"", "b"}}), 0u);
  EXPECT_EQ(suggest_header_row({}), 0u);
  // Numbers count against a row; 1,000 and "12 kg" are not numbers.
  EXPECT_EQ(suggest_header_row({{"x", "1", "2", ""}, {"1,000", "12 kg", "y", ""}}), 1u);
  // Row 11 is the fullest, but it lies past the first ten and is not considered; the others tie,
  // which leaves row 0.
  Rows late(12, Rows::value_type{"t", ""});
  late[11] = {"a", "b"};
  EXPECT_EQ(suggest_header_row(late), 0u);
  EXPECT_TRUE(parses_as_double("-1.5e3") && parses_as_double("INFINITY") && parses_as_double("nan") &&
              parses_as_double(".5"));
  // The whole text has to be a number: a leading space, an exponent without digits, an empty
  // string and hexadecimal are all refused.
  EXPECT_FALSE(parses_as_double(" 1") || parses_as_double("1e") || parses_as_double("") || parses_as_double("0x10"));
}

TEST(UniqueColumnNames, SuffixesBlanksAndRenamings) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // The second "a" takes a_2, so the real a_2 after it finds its name in use and becomes a_2_2.
  // Names are settled from left to right, and earlier columns keep theirs.
  auto a = unique_column_names({"a", "a", "a_2"});
  EXPECT_EQ(a.names, (std::vector<std::string>{"a", "a_2", "a_2_2"}));
  EXPECT_EQ(a.renamings, (Pairs{{"a", "a_2"}, {"a_2", "a_2_2"}}));
  // Outer spaces are trimmed, the line break is dropped, and a blank gets its position counted
  // from 1. Each of these changes is reported as a renaming, not just the suffixes.
  auto b = unique_column_names({" id ", "", "x\ny"});
  EXPECT_EQ(b.names, (std::vector<std::string>{"id", "column_2", "xy"}));
  EXPECT_EQ(b.renamings.size(), 3u);
  // The suffix 2 is already taken by the first column, so the repeated x moves on to 3.
  EXPECT_EQ(unique_column_names({"x_2", "x", "x"}).names, (std::vector<std::string>{"x_2", "x", "x_3"}));
  EXPECT_EQ(unique_column_names({"", ""}).names, (std::vector<std::string>{"column_1", "column_2"}));
  // Names that differ only in letter case are one name to the SQL engine.
  EXPECT_EQ(unique_column_names({"ID", "id", "Id_2"}).names, (std::vector<std::string>{"ID", "id_2", "Id_2_2"}));
}

TEST(SheetToDataframe, HeaderRowBoundsAndPadding) {
  // The header index counts from 0 and rows above it are dropped. The last row lacks its second
  // cell, which is filled with an empty string so that the columns stay equally long.
  Rows rows{{"t", ""}, {"a", "b"}, {"1"}};
  auto t = sheet_to_dataframe(rows, 1);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(t->columns, (Rows{{"1"}, {""}}));
  // A header on the last row is valid and gives a table without data rows; the first index refused
  // equals the number of rows.
  EXPECT_EQ(sheet_to_dataframe(rows, 2)->row_count, 0u);
  EXPECT_EQ(sheet_to_dataframe(rows, 3).error().text(), "execution error: header row 3 out of range (3 rows)");
  EXPECT_EQ(sheet_to_dataframe({}, 0).error().text(), "execution error: header row 0 out of range (0 rows)");
}

TEST(CsvLine, QuotesEveryField) {
  // Inner quotes are doubled, and empty fields are quoted as well. No line ending is added, so a
  // caller writing several lines must supply it.
  EXPECT_EQ(csv_line({"a\"b", "", "\n"}), "\"a\"\"b\",\"\",\"\n\"");
  EXPECT_EQ(csv_line({}), "");
  EXPECT_EQ(csv_line_of_strs({" x ", "1,2"}), "\" x \",\"1,2\"");
}

}  // namespace
