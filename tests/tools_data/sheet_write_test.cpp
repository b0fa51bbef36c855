// excel_write on workbooks other programs made: what it writes is a
// sheet a strict reader takes, what the readers refuse it refuses, table
// headers are the names of their columns, and formulas are worked out
// again where the write reaches them.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <malloc.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <tuple>
#include <string>
#include <vector>

#include "data_fixture.h"
#include "support/bounded_child.h"
#include "tools/data/excel.h"
#include "tools/data/xlsx_edit.h"
#include "tools/data/query.h"
#include "tools/data/sheet_text.h"
#include "tools/data/xlsx_reader.h"
#include "tools/ooxml/office_convert_legacy.h"
#include "tools/registry.h"

using namespace pennorak;
using namespace pennorak::testing;
using namespace pennorak::tools;
using nlohmann::json;

namespace {

bool have_python_module(const char* name) {
  return std::system(fmt::format("/usr/bin/python3 -c 'import {}' 2>/dev/null", name).c_str()) == 0;
}

class SheetWriteTest : public ProjectTest {
 protected:
  // Runs a Python script with the project folder as its first argument.
  bool python(const std::string& script) {
    put("make.py", script);
    return std::system(fmt::format("cd '{0}' && /usr/bin/python3 make.py '{0}' >/dev/null 2>&1", root_.string()).c_str()) == 0;
  }
  // A workbook made by xlsxwriter: a table Sales over A1:C3 (Item, Qty and
  // Total = [@Qty]*2, which it stores as [[#This Row],Qty]*2).
  bool xlsxwriter_table(const std::string& name) {
    if (!have_python_module("xlsxwriter")) return false;
    return python("import xlsxwriter,sys\n"
                  "wb=xlsxwriter.Workbook(sys.argv[1]+'/" + name + "')\n"
                  "ws=wb.add_worksheet()\n"
                  "ws.add_table('A1:C3',{'name':'Sales','data':[['a',1],['b',2]],'columns':[{'header':'Item'},"
                  "{'header':'Qty'},{'header':'Total','formula':'=[@Qty]*2'}]})\n"
                  "wb.close()\n");
  }
  std::string sheet_of(const std::string& name) { return read_entry(root_ / name, "xl/worksheets/sheet1.xml"); }
  // Whether a write of one cell holds under `percent` of `size` at its
  // peak, past what the process held before it.
  std::string held_under(const std::string& path, const std::string& cell, std::size_t size, std::size_t percent) {
    return run_bounded([&] {
      std::size_t peak = 0;
      const std::string written = held_by(path, cell, peak);
      return fmt::format("{}; held under {}% of the sheet: {}", written, percent, peak * 100 < size * percent);
    }, std::uint64_t(1) << 30);
  }
  // "written" or the refusal, with what the write held at its peak.
  std::string held_by(const std::string& path, const std::string& cell, std::size_t& peak) {
    // Memory let go of before, still resident, would take the write's
    // first allocations unseen.
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::size_t before = proc_status_bytes(0, "VmRSS");
    auto written = call(excel_write_spec(), {{"path", path}, {"cells", json::array({{{"cell", cell}, {"value", 1}}})}});
    peak = proc_status_bytes(0, "VmHWM") - before;
    return written ? "written" : text(written);
  }
  // (kind, text) of a cell of the first sheet.
  std::pair<int, std::string> cell(const std::string& name, std::uint32_t row, std::uint32_t col) {
    auto wb = data::XlsxWorkbook::open(root_ / name);
    if (!wb) return {-1, wb.error()};
    auto sheet = wb->read_sheet_at(0);
    if (!sheet) return {-1, sheet.error()};
    for (const auto& c : sheet->cells)
      if (c.row == row && c.col == col) return {static_cast<int>(c.value.kind), data::cell_text(c.value)};
    return {-1, "no cell"};
  }
};

// The content model of a sheet's rows and cells, as the schema of
// SpreadsheetML states it (CT_Row, CT_Cell), the rest of a worksheet left open.
constexpr const char* kSheetSchema = R"(<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema"
  xmlns:m="http://schemas.openxmlformats.org/spreadsheetml/2006/main"
  targetNamespace="http://schemas.openxmlformats.org/spreadsheetml/2006/main" elementFormDefault="qualified">
  <xs:element name="worksheet"><xs:complexType><xs:sequence>
    <xs:element name="dimension" minOccurs="0"><xs:complexType><xs:attribute name="ref" type="xs:string"/></xs:complexType></xs:element>
    <xs:element name="sheetData"><xs:complexType><xs:sequence>
      <xs:element name="row" type="m:CT_Row" minOccurs="0" maxOccurs="unbounded"/>
    </xs:sequence></xs:complexType></xs:element>
    <xs:any processContents="skip" minOccurs="0" maxOccurs="unbounded" namespace="##any"/>
  </xs:sequence></xs:complexType></xs:element>
  <xs:complexType name="CT_Row"><xs:sequence>
    <xs:element name="c" type="m:CT_Cell" minOccurs="0" maxOccurs="unbounded"/>
  </xs:sequence>
    <xs:attribute name="r" type="xs:unsignedInt"/>
    <xs:anyAttribute processContents="skip"/>
  </xs:complexType>
  <xs:complexType name="CT_Cell"><xs:sequence>
    <xs:element name="f" type="xs:string" minOccurs="0"/>
    <xs:element name="v" type="xs:string" minOccurs="0"/>
    <xs:element name="is" minOccurs="0"><xs:complexType><xs:sequence>
      <xs:any processContents="skip" minOccurs="0" maxOccurs="unbounded"/></xs:sequence></xs:complexType></xs:element>
  </xs:sequence>
    <xs:attribute name="r"><xs:simpleType><xs:restriction base="xs:string">
      <xs:pattern value="[A-Z]{1,3}[0-9]+"/></xs:restriction></xs:simpleType></xs:attribute>
    <xs:attribute name="s" type="xs:unsignedInt"/>
    <xs:attribute name="t" type="xs:string"/>
    <xs:anyAttribute processContents="skip"/>
  </xs:complexType>
</xs:schema>)";

// Rows and cells without r, their places given by their order, as some
// programs write them: every row the write touches or not stays valid, and
// each cell reads where it read before.
TEST_F(SheetWriteTest, ASheetWithoutCellReferencesStaysValidAfterAWrite) {
  if (std::system("command -v xmllint >/dev/null 2>&1") != 0) GTEST_SKIP() << "xmllint missing";
  put("sheet.xsd", kSheetSchema);
  const std::string rows =
      "<sheetData><row><c><v>1</v></c><c t=\"inlineStr\"><is><t xml:space=\"preserve\">a b</t></is></c><c><v>3</v></c></row>"
      "<row><c><v>4</v></c><c/><c s=\"0\"><v>6</v></c></row><row><c><v>7</v></c></row></sheetData>";
  struct Case {
    json cells;
    std::vector<std::string> read;  // row by row, as excel_read answers them (to their last value)
  };
  const std::vector<Case> cases = {
      {json::array({{{"cell", "A1"}, {"value", 10}}}), {R"(["10","a b","3"])", R"(["4","","6"])", R"(["7"])"}},
      {json::array({{{"cell", "B2"}, {"value", "x"}}}), {R"(["1","a b","3"])", R"(["4","x","6"])", R"(["7"])"}},
      {json::array({{{"cell", "D1"}, {"value", 5}}, {{"cell", "A3"}, {"value", nullptr}}}),
       {R"(["1","a b","3","5"])", R"(["4","","6"])"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cells.dump());
    write_package(root_ / "b.xlsx", workbook_parts({{"S", rows}}));
    ASSERT_TRUE(call(excel_write_spec(), {{"path", "b.xlsx"}, {"cells", c.cells}}));
    put("sheet1.xml", sheet_of("b.xlsx"));
    EXPECT_EQ(std::system(fmt::format("xmllint --noout --schema '{}' '{}' 2>/dev/null", (root_ / "sheet.xsd").string(),
                                      (root_ / "sheet1.xml").string())
                              .c_str()),
              0)
        << get("sheet1.xml");
    auto read = call(excel_read_spec(), {{"path", "b.xlsx"}});
    ASSERT_TRUE(read) << text(read);
    std::vector<std::string> seen;
    for (const auto& row : (*read)["rows"]) seen.push_back(row.dump());
    EXPECT_EQ(seen, c.read);
  }
}

// Cells naming shared strings that are not there: the readers refuse the
// workbook, and so does the writer, in their words, leaving it as it was.
TEST_F(SheetWriteTest, AWorkbookTheReadersRefuseForItsSharedStringsIsNotWritten) {
  if (!xlsxwriter_table("made.xlsx")) GTEST_SKIP() << "xlsxwriter missing";
  ASSERT_TRUE(python("import zipfile,sys\n"
                     "src=zipfile.ZipFile(sys.argv[1]+'/made.xlsx')\n"
                     "for name,edit in (('gone',None),('past','<v>99</v>')):\n"
                     "  out=zipfile.ZipFile(sys.argv[1]+'/'+name+'.xlsx','w',zipfile.ZIP_DEFLATED)\n"
                     "  for i in src.infolist():\n"
                     "    data=src.read(i.filename)\n"
                     "    if i.filename=='xl/sharedStrings.xml' and edit is None: continue\n"
                     "    if i.filename=='xl/worksheets/sheet1.xml' and edit: data=data.replace(b'<v>3</v>',edit.encode(),1)\n"
                     "    out.writestr(i.filename,data)\n"
                     "  out.close()\n"));
  for (const char* name : {"gone.xlsx", "past.xlsx"}) {
    SCOPED_TRACE(name);
    auto read = call(excel_read_spec(), {{"path", name}});
    ASSERT_FALSE(read);
    EXPECT_TRUE(text(read).starts_with("execution error: invalid shared string index: ")) << text(read);
    const std::string before = get(name);
    for (const char* at : {"B2", "F9"}) {
      EXPECT_EQ(text(call(excel_write_spec(), {{"path", name}, {"cells", json::array({{{"cell", at}, {"value", 5}}})}})),
                text(read));
      EXPECT_EQ(get(name), before);
    }
  }
}

// An argument excel_write does not have is refused, naming it, before
// anything is written: the sheet it names would not be the one written.
TEST_F(SheetWriteTest, AnArgumentTheToolDoesNotHaveIsRefusedAndNothingWritten) {
  write_package(root_ / "b.xlsx", workbook_parts({{"Sum", "<sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>Head</t>"
                                                          "</is></c></row></sheetData>"},
                                                  {"Rep", "<sheetData/>"}}));
  // The same two sheets as xlsxwriter writes them, where it is there.
  std::vector<std::string> files = {"b.xlsx"};
  if (have_python_module("xlsxwriter") &&
      python("import xlsxwriter,sys\n"
             "wb=xlsxwriter.Workbook(sys.argv[1]+'/x.xlsx')\n"
             "wb.add_worksheet('Sum').write('A1','Head')\n"
             "wb.add_worksheet('Rep')\n"
             "wb.close()\n"))
    files.push_back("x.xlsx");
  ToolRegistry registry;
  registry.specs.push_back(excel_write_spec());
  const std::pair<json, std::string> cases[] = {
      {{{"sheet", "Rep"}, {"cells", json::array({{{"cell", "A1"}, {"value", 1}}})}},
       "invalid args: excel_write has no argument \"sheet\": excel_write writes the first sheet only; it takes cells, "
       "path, and nothing was written"},
      {{{"cells", json::array({{{"cell", "A1"}, {"value", 1}, {"sheet", "Rep"}}})}},
       "invalid args: excel_write has no argument \"cells[0].sheet\"; it takes cells, path, and nothing was written"},
  };
  for (const auto& file : files) {
    const std::string before = get(file);
    for (auto [args, refusal] : cases) {
      args["path"] = file;
      EXPECT_EQ(text(dispatch_tool(args, registry, ctx_, "excel_write")), refusal) << file;
      EXPECT_EQ(get(file), before) << file;
    }
    EXPECT_TRUE(dispatch_tool({{"path", file}, {"cells", json::array({{{"cell", "B1"}, {"value", 1}}})}}, registry, ctx_,
                              "excel_write"))
        << file;
  }
  EXPECT_EQ(files.size(), have_python_module("xlsxwriter") ? 2u : 1u);
}

// Header cells written into a table of xlsxwriter's become the text of the
// column's new name, and its calculated column, written in xlsxwriter's
// own form, is renamed along.
TEST_F(SheetWriteTest, TableHeadersAreWrittenAsTheirColumnsNames) {
  if (!xlsxwriter_table("t.xlsx")) GTEST_SKIP() << "xlsxwriter missing";
  ASSERT_TRUE(call(excel_write_spec(), {{"path", "t.xlsx"}, {"cells", json::array({{{"cell", "A1"}, {"value", 2024}},
                                                                                 {{"cell", "B1"}, {"value", "Count"}},
                                                                                 {{"cell", "C1"}, {"value", nullptr}}})}}))
      << "write";
  const std::string table = read_entry(root_ / "t.xlsx", "xl/tables/table1.xml");
  EXPECT_NE(table.find("<tableColumn id=\"1\" name=\"2024\"/><tableColumn id=\"2\" name=\"Count\"/><tableColumn id=\"3\" "
                       "name=\"Column1\"><calculatedColumnFormula>[[#This Row],[Count]]*2</calculatedColumnFormula>"),
            std::string::npos)
      << table;
  const int text_kind = static_cast<int>(data::CellKind::Text);
  EXPECT_EQ(cell("t.xlsx", 0, 0), std::pair(text_kind, std::string("2024")));
  EXPECT_EQ(cell("t.xlsx", 0, 1), std::pair(text_kind, std::string("Count")));
  EXPECT_EQ(cell("t.xlsx", 0, 2), std::pair(text_kind, std::string("Column1")));
  const std::string sheet = sheet_of("t.xlsx");
  EXPECT_NE(sheet.find("<f>[[#This Row],[Count]]*2</f>"), std::string::npos) << sheet;
  EXPECT_EQ(sheet.find(",Qty]"), std::string::npos) << sheet;
}

// A value written under a formula: LibreOffice, opening the workbook with
// its default settings (which trust cached results), shows the formula's
// new result, and the workbook asks to be worked out again on opening.
TEST_F(SheetWriteTest, AFormulaShowsItsNewResultInAProgramThatTrustsCachedResults) {
  if (!have_soffice()) GTEST_SKIP() << "soffice missing";
  ASSERT_FALSE(csv_workbook("f.xlsx", "10,=A1*2,=B1+1,x\n").empty());
  ASSERT_NE(sheet_of("f.xlsx").find("<v>20</v>"), std::string::npos);
  auto written = call(excel_write_spec(), {{"path", "f.xlsx"}, {"cells", json::array({{{"cell", "A1"}, {"value", 100}}})}});
  ASSERT_TRUE(written) << text(written);
  EXPECT_EQ((*written)["note"],
            "the cached results of 2 formula cells that may read a cell written were dropped: f!B1, f!C1; a spreadsheet "
            "program recalculates them when it opens the workbook, and until then they read as empty; every other "
            "formula keeps its cached result");
  EXPECT_NE(read_entry(root_ / "f.xlsx", "xl/workbook.xml").find("fullCalcOnLoad=\"1\""), std::string::npos);
  fs::create_directories(root_ / "csv");
  fs::copy_file(root_ / "f.xlsx", root_ / "csv" / "f.xlsx");
  const fs::path csv = soffice_convert(root_ / "csv" / "f.xlsx", "csv");
  ASSERT_FALSE(csv.empty());
  EXPECT_EQ(get_file(csv), "100,200,201,x\n");
  // A workbook without formulas keeps its workbook part as it was.
  ASSERT_FALSE(csv_workbook("plain.xlsx", "1,2\n").empty());
  const std::string workbook = read_entry(root_ / "plain.xlsx", "xl/workbook.xml");
  written = call(excel_write_spec(), {{"path", "plain.xlsx"}, {"cells", json::array({{{"cell", "A1"}, {"value", 3}}})}});
  ASSERT_TRUE(written) << text(written);
  EXPECT_FALSE(written->contains("note"));
  EXPECT_EQ(read_entry(root_ / "plain.xlsx", "xl/workbook.xml"), workbook);
}


// A book LibreOffice saved, with true and false cells (which it saves as
// the formulas TRUE() and FALSE() with their values), an array formula and
// formulas on two sheets: a write keeps every result no written cell
// reaches, and drops, and names, the others'.
TEST_F(SheetWriteTest, AWriteDropsOnlyTheResultsOfFormulasReadingAWrittenCell) {
  if (!have_soffice()) GTEST_SKIP() << "soffice missing";
  // Data: n, tenfold = {A2:A4*10}, flag, sum (D2 = A2+A3, D3 = D2*2,
  // D4 = SUM(B2:B4)), rate in E2. Other: A2 = Data!E2*3, A3 = A2+1,
  // B2 = Data!A2.
  auto head = [](const char* ref, const char* text) {
    return fmt::format("<c r=\"{}\" t=\"inlineStr\"><is><t>{}</t></is></c>", ref, text);
  };
  const std::string data =
      "<sheetData><row r=\"1\">" + head("A1", "n") + head("B1", "tenfold") + head("C1", "flag") + head("D1", "sum") +
      head("E1", "rate") +
      "</row><row r=\"2\"><c r=\"A2\"><v>1</v></c><c r=\"B2\"><f t=\"array\" ref=\"B2:B4\">A2:A4*10</f><v>10</v></c>"
      "<c r=\"C2\" t=\"b\"><v>1</v></c><c r=\"D2\"><f>A2+A3</f><v>3</v></c><c r=\"E2\"><v>5</v></c></row>"
      "<row r=\"3\"><c r=\"A3\"><v>2</v></c><c r=\"B3\"><v>20</v></c><c r=\"C3\" t=\"b\"><v>0</v></c>"
      "<c r=\"D3\"><f>D2*2</f><v>6</v></c></row>"
      "<row r=\"4\"><c r=\"A4\"><v>3</v></c><c r=\"B4\"><v>30</v></c><c r=\"C4\" t=\"b\"><v>1</v></c>"
      "<c r=\"D4\"><f>SUM(B2:B4)</f><v>60</v></c></row></sheetData>";
  const std::string other = "<sheetData><row r=\"1\">" + head("A1", "x") + head("B1", "y") +
                            "</row><row r=\"2\"><c r=\"A2\"><f>Data!E2*3</f><v>15</v></c><c r=\"B2\"><f>Data!A2</f><v>1</v></c>"
                            "</row><row r=\"3\"><c r=\"A3\"><f>A2+1</f><v>16</v></c></row></sheetData>";
  write_package(root_ / "made.xlsm", workbook_parts({{"Data", data}, {"Other", other}}));
  ASSERT_FALSE(soffice_convert(root_ / "made.xlsm", "xlsx").empty());
  fs::remove(root_ / "made.xlsm");
  ASSERT_NE(sheet_of("made.xlsx").find(">TRUE()</f><v>1</v>"), std::string::npos) << sheet_of("made.xlsx");
  ASSERT_NE(sheet_of("made.xlsx").find(">FALSE()</f><v>0</v>"), std::string::npos);

  auto rows = [&](const char* sheet) {
    auto read = call(excel_read_spec(), {{"path", "made.xlsx"}, {"sheet", sheet}});
    return read ? (*read)["rows"] : json(text(read));
  };
  auto trues = [&] {
    auto q = call(data_query_spec(), {{"sources", json::array({{{"name", "d"}, {"path", "made.xlsx"}, {"sheet", "Data"}}})},
                                      {"sql", "SELECT count(*) AS n FROM d WHERE flag = 'true'"}});
    return q ? (*q)["data"][0]["n"].get<std::string>() : text(q);
  };
  const json data_rows = json::array({json::array({"n", "tenfold", "flag", "sum", "rate"}),
                                      json::array({"1", "10", "true", "3", "5"}), json::array({"2", "20", "false", "6"}),
                                      json::array({"3", "30", "true", "60"})});
  ASSERT_EQ(rows("Data"), data_rows);
  ASSERT_EQ(rows("Other"), json::array({json::array({"x", "y"}), json::array({"15", "1"}), json::array({"16"})}));
  ASSERT_EQ(trues(), "Int64(2)");
  const std::string workbook = read_entry(root_ / "made.xlsx", "xl/workbook.xml");

  // A cell no formula reads: every result stays, and nothing is said.
  auto written = call(excel_write_spec(), {{"path", "made.xlsx"}, {"cells", json::array({{{"cell", "Z9"}, {"value", 1}}})}});
  ASSERT_TRUE(written) << text(written);
  EXPECT_FALSE(written->contains("note")) << written->dump();
  json z9_row(25, "");
  z9_row.push_back("1");
  auto with_z9 = data_rows;
  for (int r = 5; r <= 8; ++r) with_z9.push_back(json::array());
  with_z9.push_back(z9_row);
  EXPECT_EQ(rows("Data"), with_z9);
  EXPECT_EQ(rows("Other"), json::array({json::array({"x", "y"}), json::array({"15", "1"}), json::array({"16"})}));
  EXPECT_EQ(trues(), "Int64(2)");
  EXPECT_EQ(read_entry(root_ / "made.xlsx", "xl/workbook.xml"), workbook);

  // The rate, which a formula on the other sheet reads, and one reading that.
  written = call(excel_write_spec(), {{"path", "made.xlsx"}, {"cells", json::array({{{"cell", "E2"}, {"value", 7}}})}});
  ASSERT_TRUE(written) << text(written);
  EXPECT_EQ((*written)["note"],
            "the cached results of 2 formula cells that may read a cell written were dropped: Other!A2:A3; a spreadsheet "
            "program recalculates them when it opens the workbook, and until then they read as empty; every other "
            "formula keeps its cached result");
  with_z9[1][4] = "7";
  EXPECT_EQ(rows("Data"), with_z9);
  EXPECT_EQ(rows("Other"), json::array({json::array({"x", "y"}), json::array({"", "1"})}));
  EXPECT_EQ(trues(), "Int64(2)");
  EXPECT_NE(read_entry(root_ / "made.xlsx", "xl/workbook.xml").find("fullCalcOnLoad=\"1\""), std::string::npos);
  // LibreOffice opening it works them out.
  fs::create_directories(root_ / "lo");
  fs::copy_file(root_ / "made.xlsx", root_ / "lo" / "made.xlsx");
  soffice_convert(root_ / "lo" / "made.xlsx", "csv:\"Text - txt - csv (StarCalc)\":44,34,76,1,,0,false,true,false,false,false,2");
  EXPECT_EQ(get("lo/made-Other.csv"), "x,y\n21,1\n22,\n");

  // A cell the array reads: its every cell goes, with what reads it and
  // the sum of the cell written; the other sheet's formulas read neither.
  written = call(excel_write_spec(), {{"path", "made.xlsx"}, {"cells", json::array({{{"cell", "A3"}, {"value", 4}}})}});
  ASSERT_TRUE(written) << text(written);
  EXPECT_EQ((*written)["note"],
            "the cached results of 6 formula cells that may read a cell written were dropped: Data!B2:B4, Data!D2:D4; a "
            "spreadsheet program recalculates them when it opens the workbook, and until then they read as empty; "
            "every other formula keeps its cached result");
  // Rows read up to their last value.
  EXPECT_EQ(rows("Data"), json::array({json::array({"n", "tenfold", "flag", "sum", "rate"}),
                                       json::array({"1", "", "true", "", "7"}), json::array({"4", "", "false"}),
                                       json::array({"3", "", "true"}), json::array(), json::array(), json::array(),
                                       json::array(), z9_row}));
  EXPECT_EQ(trues(), "Int64(2)");
  EXPECT_EQ(rows("Other"), json::array({json::array({"x", "y"}), json::array({"", "1"})}));
}


// A sheet beside the written one, large enough to be read through a window
// as it inflates, loses the results of the formulas reading a written cell
// and keeps every other byte, as a small one read whole does, and so does
// the written sheet (edited while that sheet is read) where its formulas
// read the cell through that sheet's; a cell no formula reads leaves it as
// it was.
TEST_F(SheetWriteTest, ASheetBesideReadThroughAWindowLosesTheResultsASmallOneLoses) {
  // Rows of a number and a shared string, a shared formula down column C
  // from row 5; S!B1 read at row 2 (and through it at row 3) and, with
  // markup in its text, at the row before the last; a text formula with
  // markup at the last.
  auto other = [](int rows, bool dropped) {
    std::string text = "<sheetData>";
    for (int r = 1; r <= rows; ++r) {
      text += fmt::format("<row r=\"{0}\"><c r=\"A{0}\"><v>{0}</v></c><c r=\"B{0}\" t=\"s\"><v>0</v></c>", r);
      const std::string v = dropped ? "" : "<v>7</v>";
      if (r == 2) text += "<c r=\"C2\"><f>S!B1*3</f>" + v + "</c>";
      if (r == 3) text += "<c r=\"C3\"><f>C2+1</f>" + v + "</c>";
      if (r == 5) text += fmt::format("<c r=\"C5\"><f t=\"shared\" ref=\"C5:C{}\" si=\"0\">A5*2</f><v>10</v></c>", rows - 2);
      if (r > 5 && r <= rows - 2) text += fmt::format("<c r=\"C{0}\"><f t=\"shared\" si=\"0\"/><v>{1}</v></c>", r, r * 2);
      if (r == rows - 1) text += fmt::format("<c r=\"D{}\"><f>IF(S!B1&gt;0,1,2)</f>{}</c>", r, v);
      if (r == rows) text += fmt::format("<c r=\"D{}\" t=\"str\"><f>\"a&amp;b\"&amp;A1</f><v>a&amp;b1</v></c>", r);
      text += "</row>";
    }
    return std::string("<worksheet xmlns=\"") + kMainNs + "\">" + text + "</sheetData></worksheet>";
  };
  // 180,000 rows are past the size from which such a sheet is read through a window.
  for (const int rows : {300, 180000}) {
    SCOPED_TRACE(rows);
    // S!C1 reads T!C2, which reads the cell written; S!D1 reads it itself.
    auto parts = workbook_parts({{"S", "<sheetData><row r=\"1\"><c r=\"C1\"><f>T!C2+1</f><v>22</v></c>"
                                       "<c r=\"D1\"><f>B1*2</f><v>2</v></c></row></sheetData>"},
                                 {"T", ""}},
                                "<si><t>x</t></si>");
    parts["xl/worksheets/sheet2.xml"] = other(rows, false);
    if (rows > 300) {
      ASSERT_GT(parts["xl/worksheets/sheet2.xml"].size(), std::size_t(17) << 20);
    }
    write_package(root_ / "beside.xlsx", parts);
    auto written = call(excel_write_spec(), {{"path", "beside.xlsx"}, {"cells", json::array({{{"cell", "B2"}, {"value", 1}}})}});
    ASSERT_TRUE(written) << text(written);
    EXPECT_FALSE(written->contains("note")) << written->dump();
    EXPECT_EQ(read_entry(root_ / "beside.xlsx", "xl/worksheets/sheet2.xml"), other(rows, false));
    written = call(excel_write_spec(), {{"path", "beside.xlsx"}, {"cells", json::array({{{"cell", "B1"}, {"value", 1}}})}});
    ASSERT_TRUE(written) << text(written);
    EXPECT_EQ((*written)["note"],
              fmt::format("the cached results of 5 formula cells that may read a cell written were dropped: S!C1, "
                          "S!D1, T!C2:C3, T!D{}; a spreadsheet program recalculates them when it opens the workbook, "
                          "and until then they read as empty; every other formula keeps its cached result",
                          rows - 1));
    EXPECT_EQ(read_entry(root_ / "beside.xlsx", "xl/worksheets/sheet2.xml"), other(rows, true));
    const std::string own = read_entry(root_ / "beside.xlsx", "xl/worksheets/sheet1.xml");
    EXPECT_NE(own.find("<c r=\"C1\"><f>T!C2+1</f></c><c r=\"D1\"><f>B1*2</f></c>"), std::string::npos) << own;
  }
}

// Every entry of a package, by name.
std::map<std::string, std::string> entries_of(const fs::path& path) {
  std::map<std::string, std::string> out;
  auto zip = ooxml::ZipReader::open(path);
  if (!zip) return {{"<no zip>", zip.error()}};
  for (std::uint64_t i = 0; i < zip->size(); ++i) {
    auto info = zip->info(i);
    auto bytes = zip->read_all(i);
    if (info) out[info->name] = bytes ? *bytes : "<unreadable>";
  }
  return out;
}

// A large sheet this writer wrote before is written again around the
// cells written alone (the rest neither held nor read twice), and ends up
// byte for byte as the same write into the same sheet stored plainly,
// which takes the sheet whole: cells in and between rows, rows before,
// between and past them, results dropped beside the rows written, further
// down the sheet and on another sheet, and the writes that go the whole
// way all the same (cells too far apart, a formula written over).
TEST_F(SheetWriteTest, ALargeSheetWrittenAgainIsEditedAroundTheCellsWritten) {
  // Rows of even numbers, each a number, a text and a formula reading the
  // number; D3 reads A150000, the other sheet's A1 reads A100000.
  std::string rows = "<dimension ref=\"A2:C280000\"/><sheetData>";
  for (int r = 2; r <= 280000; r += 2) {
    rows += fmt::format("<row r=\"{0}\"><c r=\"A{0}\"><v>{0}</v></c><c r=\"B{0}\" t=\"inlineStr\"><is><t>row {0} of the "
                        "sheet</t></is></c><c r=\"C{0}\"><f>A{0}*2</f><v>{1}</v></c>",
                        r, r * 2);
    if (r == 4) rows += "<c r=\"D4\"><f>A150000+1</f><v>150001</v></c>";
    rows += "</row>";
  }
  rows += "</sheetData>";
  ASSERT_GT(rows.size(), std::size_t(17) << 20);
  write_package(root_ / "plain.xlsx",
                workbook_parts({{"S", rows}, {"T", "<sheetData><row r=\"1\"><c r=\"A1\"><f>S!A100000</f><v>100000</v>"
                                               "</c></row></sheetData>"}}));
  rows = std::string();
  // A first write stores the sheet in stretches; the same package stored
  // plainly is the one written whole.
  auto written = call(excel_write_spec(), {{"path", "plain.xlsx"}, {"cells", json::array({{{"cell", "E2"}, {"value", 1}}})}});
  ASSERT_TRUE(written) << text(written);
  const auto first = entries_of(root_ / "plain.xlsx");
  fs::copy_file(root_ / "plain.xlsx", root_ / "stretched.xlsx");
  fs::remove(root_ / "plain.xlsx");
  write_package(root_ / "plain.xlsx", first);
  struct Case {
    const char* name;
    json cells;
    const char* note;
  };
  const std::vector<Case> cases = {
      {"a cell of a row, one new to a row, a row between two",
       {{{"cell", "B90000"}, {"value", "x <&> y"}}, {{"cell", "F90002"}, {"value", 5}}, {{"cell", "B90001"}, {"value", true}}},
       ""},
      {"before the first row and in it", {{{"cell", "A1"}, {"value", 3}}, {{"cell", "B2"}, {"value", 2}}}, ""},
      {"past the last row", {{{"cell", "Z280001"}, {"value", 1.5}}}, ""},
      {"results near, far and beside",
       {{{"cell", "A150000"}, {"value", 7}}, {{"cell", "A100000"}, {"value", 8}}},
       "the cached results of 4 formula cells that may read a cell written were dropped: S!C100000, S!C150000, "
       "S!D4, T!A1; a spreadsheet program recalculates them when it opens the workbook, and until then they read "
       "as empty; every other formula keeps its cached result"},
      {"cells too far apart", {{{"cell", "B10"}, {"value", 1}}, {{"cell", "B279998"}, {"value", 2}}}, ""},
      {"a formula written over", {{{"cell", "C5000"}, {"value", 1}}}, ""},
  };
  struct Way {
    const char* name;
    const char* from;
    bool whole;
  };
  // Stored in stretches; stored plainly, deflated anew in stretches as it
  // is read; stored plainly and held whole.
  const Way ways[] = {{"a.xlsx", "stretched.xlsx", false}, {"b.xlsx", "plain.xlsx", false}, {"c.xlsx", "plain.xlsx", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> held;
    for (const auto& way : ways) {
      SCOPED_TRACE(way.name);
      fs::copy_file(root_ / way.from, root_ / way.name, fs::copy_options::overwrite_existing);
      if (way.whole) data::set_sheet_window_from(UINT64_MAX);
      auto written = call(excel_write_spec(), {{"path", way.name}, {"cells", c.cells}});
      data::set_sheet_window_from(16 << 20);
      ASSERT_TRUE(written) << text(written);
      EXPECT_EQ(written->value("note", ""), c.note);
      if (!way.whole) continue;
      const auto whole = entries_of(root_ / way.name);
      for (const char* name : {"a.xlsx", "b.xlsx"}) {
        const auto around = entries_of(root_ / name);
        ASSERT_EQ(around.size(), whole.size()) << name;
        for (const auto& [entry, bytes] : around)
          EXPECT_TRUE(whole.count(entry) && whole.at(entry) == bytes) << name << " " << entry;
      }
    }
  }
}

// Where the formulas of large sheets are told as they are read, a write no
// formula may read leaves every result, and one that a formula may read
// drops what the whole reading drops: a shared formula's cells far from
// their master, on the written sheet and beside it, a cell before its
// master (which cannot be told), a name reading the cell written; and a
// formula naming a table is read with the tables, which refuse the write
// where one is damaged. Each written as the whole way writes it.
TEST_F(SheetWriteTest, FormulasToldAsLargeSheetsAreReadDropWhatTheWholeReadingDrops) {
  constexpr int kRows = 120000;
  // S: a number, a text and a shared formula reading the number (with,
  // told so, a text formula naming a table at row 9); T: a shared formula
  // reading S's text, a text (and, told so, more at rows 3 to 7).
  auto s = [](const std::string& row9) {
    std::string text = "<sheetData>";
    for (int r = 1; r <= kRows; ++r) {
      const std::string f = r == 1 ? "<f t=\"shared\" ref=\"C1:C120000\" si=\"0\">A1*2</f>" : "<f t=\"shared\" si=\"0\"/>";
      text += fmt::format("<row r=\"{0}\"><c r=\"A{0}\"><v>{0}</v></c><c r=\"B{0}\" t=\"inlineStr\"><is><t>row {0} of the "
                          "sheet</t></is></c><c r=\"C{0}\">{1}<v>{2}</v></c>{3}</row>",
                          r, f, r * 2, r == 9 ? row9 : "");
    }
    return text + "</sheetData>";
  };
  auto t = [](const std::map<int, std::string>& more) {
    std::string text = "<sheetData>";
    for (int r = 1; r <= kRows; ++r) {
      const std::string f = r == 1 ? "<f t=\"shared\" ref=\"A1:A120000\" si=\"0\">S!B1&amp;\"x\"</f>" : "<f t=\"shared\" si=\"0\"/>";
      text += fmt::format("<row r=\"{0}\"><c r=\"A{0}\" t=\"str\">{1}<v>x</v></c><c r=\"B{0}\" t=\"inlineStr\"><is><t>the "
                          "padding of row {0}</t></is></c>{2}</row>",
                          r, f, more.count(r) ? more.at(r) : "");
    }
    return text + "</sheetData>";
  };
  const std::string plain_s = s("");
  ASSERT_GT(plain_s.size(), std::size_t(17) << 20);
  using Cases = std::vector<std::pair<json, std::string>>;  // cells written, a formula cell whose result goes
  const json e_last = json::array({{{"cell", "E120000"}, {"value", 1}}});
  struct Variant {
    const char* name;
    std::string s_text, t_text;
    bool named = false, bad_table = false;
    Cases cases;
  };
  Variant variants[] = {
      {"plain", plain_s, t({}), false, false,
       {{e_last, ""},
        {json::array({{{"cell", "A119995"}, {"value", 1}}}), "S!C119995"},
        {json::array({{{"cell", "B119993"}, {"value", "y"}}}), "T!A119993"}}},
      {"a cell before its master", plain_s,
       t({{3, "<c r=\"C3\"><f t=\"shared\" si=\"1\"/><v>1</v></c>"},
          {5, "<c r=\"C5\"><f t=\"shared\" ref=\"C3:C5\" si=\"1\">S!A1</f><v>1</v></c>"}}),
       false, false, {{e_last, "T!C3"}}},
      {"a name", plain_s, t({{7, "<c r=\"C7\"><f>rate*2</f><v>1</v></c>"}}), true, false,
       {{json::array({{{"cell", "A119990"}, {"value", 1}}}), "T!C7"}}},
      {"a table named beside a damaged one", s("<c r=\"D9\" t=\"str\"><f>A9&amp;\"[kg]\"</f><v>x</v></c>"), t({}), false,
       true, {{e_last, ""}}},
  };
  for (auto& v : variants) {
    SCOPED_TRACE(v.name);
    ASSERT_GT(v.t_text.size(), std::size_t(17) << 20);
    auto parts = workbook_parts({{"S", v.s_text}, {"T", v.t_text}});
    if (v.named) {
      const std::string wb = parts["xl/workbook.xml"];
      parts["xl/workbook.xml"] = wb.substr(0, wb.size() - 11) +
                                 "<definedNames><definedName name=\"rate\">S!$A$119990</definedName></definedNames></workbook>";
    }
    if (v.bad_table) {
      parts["xl/worksheets/_rels/sheet2.xml.rels"] =
          "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship Id=\"rId1\" "
          "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/table\" Target=\"../tables/table1.xml\"/>"
          "</Relationships>";
      parts["xl/tables/table1.xml"] = std::string("<table xmlns=\"") + kMainNs + "\" id=\"1\" name=\"K\" displayName=\"K";
    }
    write_package(root_ / "book.xlsx", parts);
    for (const auto& [cells, dropped] : v.cases) {
      SCOPED_TRACE(cells.dump());
      std::map<std::string, std::string> ways[2];
      std::string notes[2];
      for (int whole = 0; whole < 2; ++whole) {
        fs::copy_file(root_ / "book.xlsx", root_ / "w.xlsx", fs::copy_options::overwrite_existing);
        if (whole) data::set_sheet_window_from(UINT64_MAX);
        auto written = call(excel_write_spec(), {{"path", "w.xlsx"}, {"cells", cells}});
        data::set_sheet_window_from(16 << 20);
        notes[whole] = written ? written->value("note", "") : "refused: " + text(written);
        ways[whole] = entries_of(root_ / "w.xlsx");
      }
      EXPECT_EQ(notes[0], notes[1]);
      if (v.bad_table) EXPECT_TRUE(notes[0].starts_with("refused: ")) << notes[0];
      else if (dropped.empty()) EXPECT_EQ(notes[0], "");
      else EXPECT_NE(notes[0].find(dropped), std::string::npos) << notes[0];
      ASSERT_EQ(ways[0].size(), ways[1].size());
      for (const auto& [entry, bytes] : ways[0]) EXPECT_TRUE(ways[1].count(entry) && ways[1].at(entry) == bytes) << entry;
    }
  }
}

// Past the ceiling on what the formulas read for a write hold, they are
// let go of as read, told still, and read again where one may lose its
// result: each write, into a sheet stored in one stream and then into the
// same stored in stretches, gives the book byte for byte and the note that
// keeping them gives, and that the whole way gives.
TEST_F(SheetWriteTest, FormulasLetGoOfAsReadAreReadAgainWhereResultsMayGo) {
  // S: a number, a text, a shared formula reading the number and a formula
  // reading the text (on 10 rows, told so); T: a shared formula reading S's
  // text (and, told so, a cell before its master at rows 3 and 5, reading
  // the number 1000 rows up from the last).
  enum Book { kPlain, kBeforeMaster, kSmallWritten };
  auto book = [](int rows, Book kind) {
    const bool before_master = kind == kBeforeMaster;
    std::string s = "<sheetData>", t = "<sheetData>";
    for (int r = 1; r <= rows; ++r) {
      const std::string fs = r == 1 ? fmt::format("<f t=\"shared\" ref=\"C1:C{}\" si=\"0\">A1*2</f>", rows)
                                    : "<f t=\"shared\" si=\"0\"/>";
      if (kind != kSmallWritten || r <= 10)
        s += fmt::format("<row r=\"{0}\"><c r=\"A{0}\"><v>{0}</v></c><c r=\"B{0}\" t=\"inlineStr\"><is><t>row {0}</t>"
                         "</is></c><c r=\"C{0}\">{1}<v>{2}</v></c>{3}</row>",
                         r, fs, r * 2, kind == kSmallWritten ? "" : fmt::format("<c r=\"D{0}\"><f>B{0}&amp;\"x\"</f><v>1</v></c>", r));
      const std::string ft = r == 1 ? fmt::format("<f t=\"shared\" ref=\"A1:A{}\" si=\"0\">S!B1&amp;\"x\"</f>", rows)
                                    : "<f t=\"shared\" si=\"0\"/>";
      const std::string more =
          !before_master ? ""
          : r == 3       ? "<c r=\"C3\"><f t=\"shared\" si=\"1\"/><v>1</v></c>"
          : r == 5 ? fmt::format("<c r=\"C5\"><f t=\"shared\" ref=\"C3:C5\" si=\"1\">S!A{}</f><v>1</v></c>", rows - 1000)
                   : "";
      t += fmt::format("<row r=\"{0}\"><c r=\"A{0}\" t=\"str\">{1}<v>x</v></c>{2}</row>", r, ft, more);
    }
    return workbook_parts({{"S", s + "</sheetData>"}, {"T", t + "</sheetData>"}});
  };
  // The book, a cell written, the formula cells whose results go (rows
  // counted up from the last).
  auto cell = [](const char* column, int row) { return json::array({{{"cell", fmt::format("{}{}", column, row)}, {"value", 1}}}); };
  // Read through windows from 1 MiB, side by side in stretches; and, the
  // sheets smaller than two stretches, row by row.
  for (const auto& [rows, window_from] : {std::pair{20000, 1 << 20}, std::pair{4000, 256 << 10}}) {
    SCOPED_TRACE(rows);
    const std::vector<std::tuple<Book, json, std::string>> cases = {
        {kPlain, cell("E", rows), ""},
        {kPlain, cell("A", rows - 5), fmt::format("S!C{}", rows - 5)},
        {kPlain, cell("B", rows - 7), fmt::format("S!D{0}, T!A{0}", rows - 7)},
        {kBeforeMaster, cell("A", rows - 1000), fmt::format("S!C{}, T!C3, T!C5", rows - 1000)},
        // A small sheet written, its own formulas reading none of it.
        {kSmallWritten, cell("E", 5), ""},
        {kSmallWritten, cell("B", 7), "T!A7"},
    };
    data::set_sheet_window_from(window_from);
    for (const auto& [kind, written, dropped] : cases) {
      SCOPED_TRACE(written.dump());
      write_package(root_ / "book.xlsx", book(rows, kind));
      // Kept, let go of, the whole way.
      std::map<std::string, std::string> ways[3];
      std::string notes[3][2];
      for (int way = 0; way < 3; ++way) {
        fs::copy_file(root_ / "book.xlsx", root_ / "w.xlsx", fs::copy_options::overwrite_existing);
        if (way == 1) data::set_formulas_held(0);
        if (way == 2) data::set_sheet_window_from(UINT64_MAX);
        for (int again = 0; again < 2; ++again) {
          auto done = call(excel_write_spec(), {{"path", "w.xlsx"}, {"cells", written}});
          notes[way][again] = done ? done->value("note", "") : "refused: " + text(done);
        }
        data::set_formulas_held(8 << 20);
        data::set_sheet_window_from(window_from);
        ways[way] = entries_of(root_ / "w.xlsx");
      }
      if (dropped.empty()) EXPECT_EQ(notes[0][0], "");
      else EXPECT_NE(notes[0][0].find(": " + dropped + ";"), std::string::npos) << notes[0][0];
      for (int way = 1; way < 3; ++way) {
        SCOPED_TRACE(way);
        EXPECT_EQ(notes[way][0], notes[0][0]);
        EXPECT_EQ(notes[way][1], notes[0][1]);
        ASSERT_EQ(ways[way].size(), ways[0].size());
        for (const auto& [entry, bytes] : ways[0])
          EXPECT_TRUE(ways[way].count(entry) && ways[way].at(entry) == bytes) << entry;
      }
    }
  }
  data::set_sheet_window_from(16 << 20);
}

// A million rows of a number and a shared string: some 80 MiB of sheet.
std::string million_rows() {
  std::string rows = "<sheetData>";
  for (int r = 1; r <= 1000000; ++r)
    rows += fmt::format("<row r=\"{0}\"><c r=\"A{0}\"><v>{0}</v></c><c r=\"B{0}\" t=\"s\"><v>0</v></c></row>", r);
  return rows + "</sheetData>";
}

// What a write holds of a large sheet beside the written one is a window
// of it and what its cells name, neither the sheet nor its stored bytes:
// some 128 MiB of rows of numbers that pack poorly, some 27 MB stored.
TEST_F(SheetWriteTest, AWriteBesideALargeSheetHoldsAWindowOfItNotTheSheet) {
  if (kAddressSanitizer) GTEST_SKIP() << "memory amounts are measured in a build without AddressSanitizer";
  std::uint64_t seed = 3;
  auto next = [&] { return (seed = seed * 6364136223846793005u + 1442695040888963407u) >> 33; };
  std::string rows = "<sheetData>";
  for (int r = 1; r <= 1000000; ++r)
    rows += fmt::format("<row r=\"{0}\"><c r=\"A{0}\"><v>{1}</v></c><c r=\"B{0}\" t=\"s\"><v>0</v></c>"
                        "<c r=\"C{0}\"><v>{2}{3}</v></c></row>",
                        r, next(), next(), next());
  rows += "</sheetData>";
  const std::size_t size = rows.size();
  write_package(root_ / "beside.xlsx", workbook_parts({{"S", "<sheetData/>"}, {"T", rows}}, "<si><t>x</t></si>"));
  rows = std::string();
  EXPECT_EQ(held_under("beside.xlsx", "B1", size, 25), "written; held under 25% of the sheet: true");
}

// So is what a write holds of a large sheet written: the first, of one
// stored in one stream, and the next, of one this writer stored in
// stretches.
TEST_F(SheetWriteTest, AWriteIntoALargeSheetHoldsAWindowOfIt) {
  if (kAddressSanitizer) GTEST_SKIP() << "memory amounts are measured in a build without AddressSanitizer";
  std::string rows = million_rows();
  const std::size_t size = rows.size();
  write_package(root_ / "big.xlsx", workbook_parts({{"S", rows}}, "<si><t>x</t></si>"));
  rows = std::string();
  // The first holds, beside its window, the sheet's bytes as this writer
  // stores them, deflated anew as it reads the sheet from the file; the
  // next reads those from the file as well, and holds the stretches it
  // deflates anew.
  EXPECT_EQ(held_under("big.xlsx", "C500000", size, 60), "written; held under 60% of the sheet: true");
  EXPECT_EQ(held_under("big.xlsx", "C500001", size, 35), "written; held under 35% of the sheet: true");
}

// Nor the formulas of a sheet of a million, where no formula reads the
// cell written (they would take some two thirds of the sheet's 97 MiB).
TEST_F(SheetWriteTest, AWriteNoFormulaReachesHoldsNotTheSheetsFormulas) {
  if (kAddressSanitizer) GTEST_SKIP() << "memory amounts are measured in a build without AddressSanitizer";
  std::string rows = "<sheetData>";
  for (int r = 1; r <= 1000000; ++r)
    rows += fmt::format("<row r=\"{0}\"><c r=\"A{0}\"><v>{0}</v></c><c r=\"B{0}\"><f>A{0}*2</f><v>{1}</v></c></row>", r,
                        2 * r);
  rows += "</sheetData>";
  const std::size_t size = rows.size();
  write_package(root_ / "f.xlsx", workbook_parts({{"S", rows}}));
  // The same sheet beside a small one written.
  write_package(root_ / "g.xlsx", workbook_parts({{"S", "<sheetData/>"}, {"T", rows}}));
  rows = std::string();
  EXPECT_EQ(held_under("f.xlsx", "C500000", size, 65), "written; held under 65% of the sheet: true");
  EXPECT_EQ(held_under("f.xlsx", "C500001", size, 45), "written; held under 45% of the sheet: true");
  EXPECT_EQ(held_under("g.xlsx", "B1", size, 50), "written; held under 50% of the sheet: true");
}

// What a write holds is bounded whatever the sheet's size: into a sheet
// of a million rows beside another as large, both with a formula column,
// no more than into one of a quarter million, the first write (which
// deflates the sheet anew) and the next.
TEST_F(SheetWriteTest, AWriteHoldsNoMoreForALargerSheet) {
  if (kAddressSanitizer) GTEST_SKIP() << "memory amounts are measured in a build without AddressSanitizer";
  std::map<int, std::pair<std::size_t, std::size_t>> held;  // by rows: first, next
  for (const int count : {250000, 1000000}) {
    // Numbers that pack poorly, so that a write holding the sheet's stored
    // bytes shows.
    std::uint64_t seed = 5;
    auto number = [&] { return (seed = seed * 6364136223846793005u + 1442695040888963407u) >> 34; };
    std::string rows = "<sheetData>";
    for (int r = 1; r <= count; ++r) {
      const std::uint64_t a = number();
      rows += fmt::format("<row r=\"{0}\"><c r=\"A{0}\"><v>{1}</v></c><c r=\"B{0}\"><f>A{0}*2</f><v>{2}</v></c></row>",
                          r, a, 2 * a);
    }
    rows += "</sheetData>";
    const std::string name = fmt::format("rows{}.xlsx", count);
    write_package(root_ / name, workbook_parts({{"S", rows}, {"T", rows}}));
    rows = std::string();
    // Each write in a child of its own: what it held comes back after its word.
    auto write = [&](std::size_t& peak, int row) {
      const std::string got = run_bounded([&] {
        std::size_t held_now = 0;
        std::string written = held_by(name, fmt::format("C{}", row), held_now);
        return written + " " + std::to_string(held_now);
      }, std::uint64_t(1) << 30);
      EXPECT_TRUE(got.starts_with("written ")) << got;
      peak = got.starts_with("written ") ? std::stoull(got.substr(8)) : 0;
    };
    write(held[count].first, count / 2);
    write(held[count].second, count / 2 + 1);
  }
  const auto [small_first, small_next] = held[250000];
  const auto [large_first, large_next] = held[1000000];
  // Room for what the allocator keeps of many more pieces let go of, and
  // for other tests' load; the larger sheet's stored bytes held would take
  // some 20 MiB more.
  auto bound = [](std::size_t small) { return small + (12 << 20); };
  EXPECT_LT(large_first, bound(small_first)) << small_first << " " << large_first;
  EXPECT_LT(large_next, bound(small_next)) << small_next << " " << large_next;
}

// The note names the first places whose results went, sheets quoted as
// references quote them, and counts the rest; a formula whose reading
// cannot be told goes at any write, and what reads it with it.
TEST_F(SheetWriteTest, TheNoteNamesTheFirstPlacesAndCountsTheRest) {
  std::string row = "<row r=\"1\"><c r=\"A1\"><v>1</v></c>";
  for (std::uint32_t c = 1; c <= 15; ++c) row += fmt::format("<c r=\"{}1\"><f>A1</f><v>1</v></c>", data::column_letters(c));
  row += "</row><row r=\"2\"><c r=\"A2\"><f>INDIRECT(\"Z1\")</f><v>0</v></c><c r=\"B2\"><f>A2+1</f><v>1</v></c>"
         "<c r=\"C2\"><f>NOW()</f><v>46000</v></c></row>";
  write_package(root_ / "many.xlsx", workbook_parts({{"My Sheet", "<sheetData>" + row + "</sheetData>"}}));
  auto written = call(excel_write_spec(), {{"path", "many.xlsx"}, {"cells", json::array({{{"cell", "A1"}, {"value", 2}}})}});
  ASSERT_TRUE(written) << text(written);
  EXPECT_EQ((*written)["note"],
            "the cached results of 17 formula cells that may read a cell written were dropped: 'My Sheet'!A2, "
            "'My Sheet'!B1:B2, 'My Sheet'!C1, 'My Sheet'!D1, 'My Sheet'!E1, 'My Sheet'!F1, 'My Sheet'!G1, "
            "'My Sheet'!H1, 'My Sheet'!I1, 'My Sheet'!J1, 'My Sheet'!K1, 'My Sheet'!L1 and 4 more; a spreadsheet program "
            "recalculates them when it opens the workbook, and until then they read as empty; every other formula "
            "keeps its cached result");
  EXPECT_NE(sheet_of("many.xlsx").find("<c r=\"C2\"><f>NOW()</f><v>46000</v></c>"), std::string::npos);
}


// Formulas reading through defined names (the book's, and one of a
// sheet's own) and a table's columns and headers lose their results only
// when what those name is written.
TEST_F(SheetWriteTest, ResultsGoThroughNamesAndTablesOnlyWhenWhatTheyNameIsWritten) {
  auto parts = workbook_parts(
      {{"Data", "<sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>Item</t></is></c><c r=\"B1\" t=\"inlineStr\">"
                "<is><t>Qty</t></is></c><c r=\"E1\"><v>5</v></c></row><row r=\"2\"><c r=\"A2\" t=\"inlineStr\"><is><t>a</t>"
                "</is></c><c r=\"B2\"><v>1</v></c></row><row r=\"3\"><c r=\"A3\" t=\"inlineStr\"><is><t>b</t></is></c>"
                "<c r=\"B3\"><v>2</v></c></row></sheetData>"},
       {"Other", "<sheetData><row r=\"1\"><c r=\"A1\"><f>rate*2</f><v>10</v></c><c r=\"B1\"><f>SUM(T[Qty])</f><v>3</v></c>"
                 "<c r=\"C1\"><f>mine+1</f><v>11</v></c><c r=\"D1\" t=\"str\"><f>T[[#Headers],[Item]]</f><v>Item</v></c>"
                 "</row></sheetData>"}});
  const std::string wb = parts["xl/workbook.xml"];
  parts["xl/workbook.xml"] = wb.substr(0, wb.size() - 11) +
                             "<definedNames><definedName name=\"rate\">Data!$E$1</definedName><definedName name=\"mine\" "
                             "localSheetId=\"1\">Other!$A$1</definedName></definedNames></workbook>";
  parts["xl/worksheets/_rels/sheet1.xml.rels"] =
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship Id=\"rId1\" "
      "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/table\" Target=\"../tables/table1.xml\"/>"
      "</Relationships>";
  parts["xl/tables/table1.xml"] = std::string("<table xmlns=\"") + kMainNs +
                                  "\" id=\"1\" name=\"T\" displayName=\"T\" ref=\"A1:B3\"><tableColumns count=\"2\">"
                                  "<tableColumn id=\"1\" name=\"Item\"/><tableColumn id=\"2\" name=\"Qty\"/></tableColumns></table>";
  write_package(root_ / "named.xlsx", parts);
  auto note = [&](const char* cell, const json& value) {
    auto written = call(excel_write_spec(), {{"path", "named.xlsx"}, {"cells", json::array({{{"cell", cell}, {"value", value}}})}});
    if (!written) return text(written);
    const std::string n = written->value("note", std::string());
    return n.substr(0, n.find(';'));
  };
  EXPECT_EQ(note("E1", 6), "the cached results of 2 formula cells that may read a cell written were dropped: Other!A1, Other!C1");
  EXPECT_EQ(note("B2", 7), "the cached result of 1 formula cell that may read a cell written was dropped: Other!B1");
  EXPECT_EQ(note("A3", "c"), "");
  EXPECT_EQ(note("A1", "Name"), "the cached result of 1 formula cell that may read a cell written was dropped: Other!D1");
  const std::string other = read_entry(root_ / "named.xlsx", "xl/worksheets/sheet2.xml");
  EXPECT_NE(other.find("<f>T[[#Headers],[Name]]</f></c>"), std::string::npos) << other;
}


// Every result a write keeps is the one LibreOffice works out when it
// recalculates every formula of the written workbook: none kept is stale,
// whatever form the formulas read the cells written in.
TEST_F(SheetWriteTest, NoResultAWriteKeepsIsStale) {
  if (!have_soffice()) GTEST_SKIP() << "LibreOffice missing";
  std::string rows;
  const std::vector<std::vector<std::string>> data_formulas = {
      {"A1+B1", "rate*2", "", "Other!A1+1"},
      {"SUM(A1:A5)", "", "", "TRUE()"},
      {"SUM(B:B)", "", "", "INDIRECT(\"A5\")"},
      {"D1*2", "SUM(E1:E3)", "", "C5*C4"},
      {"AVERAGE($A$2:$C$3)", "", "", "COUNT(Other!A:A)"},
  };
  for (int r = 1; r <= 5; ++r) {
    rows += fmt::format("<row r=\"{}\">", r);
    for (int c = 0; c < 3; ++c) rows += fmt::format("<c r=\"{}{}\"><v>{}</v></c>", data::column_letters(c), r, r * (c + 2));
    const auto& f = data_formulas[r - 1];
    rows += fmt::format("<c r=\"D{}\"><f>{}</f></c>", r, f[0]);
    if (r == 1) rows += "<c r=\"E1\"><f t=\"array\" ref=\"E1:E3\">A1:A3*10</f></c>";
    else if (r <= 3) rows += fmt::format("<c r=\"E{}\"/>", r);
    else if (!f[1].empty()) rows += fmt::format("<c r=\"E{}\"><f>{}</f></c>", r, f[1]);
    rows += fmt::format("<c r=\"F{}\"><f>{}</f></c></row>", r, f[3]);
  }
  auto parts = workbook_parts(
      {{"Data", "<sheetData>" + rows + "</sheetData>"},
       {"Other", "<sheetData><row r=\"1\"><c r=\"A1\"><f>Data!A2*3</f></c></row><row r=\"2\"><c r=\"A2\"><f>A1+Data!B5</f>"
                 "</c></row><row r=\"3\"><c r=\"A3\"><f>SUM(Data!C1:C5)</f></c></row><row r=\"4\"><c r=\"A4\"><f>Data!D4</f>"
                 "</c></row></sheetData>"}});
  const std::string wb = parts["xl/workbook.xml"];
  parts["xl/workbook.xml"] =
      wb.substr(0, wb.size() - 11) + "<definedNames><definedName name=\"rate\">Data!$C$1</definedName></definedNames></workbook>";
  write_package(root_ / "made.xlsx", parts);
  // Every cell's text, formulas worked out by LibreOffice.
  auto cells = [&](const fs::path& file) {
    std::map<std::string, std::string> out;
    auto wb = data::XlsxWorkbook::open(file);
    if (!wb) return std::map<std::string, std::string>{{"error", wb.error()}};
    for (std::size_t sheet = 0; sheet < 2; ++sheet) {
      auto contents = wb->read_sheet_at(sheet);
      if (!contents) return std::map<std::string, std::string>{{"error", contents.error()}};
      for (const auto& cell : contents->cells)
        if (const auto text = data::cell_text(cell.value); !text.empty())
          out[fmt::format("{}!{}{}", sheet, data::column_letters(cell.col), cell.row + 1)] = text;
    }
    return out;
  };
  auto recalculated = [&](const fs::path& file, const fs::path& into) {
    fs::remove(into);
    auto done = run_office_conversion(file, into, {.recalculate_on_load = true});
    return done ? cells(into) : std::map<std::string, std::string>{{"error", done.error().text}};
  };
  const auto worked_out = recalculated(root_ / "made.xlsx", root_ / "book.xlsx");
  ASSERT_FALSE(worked_out.contains("error")) << worked_out.at("error");
  ASSERT_EQ(worked_out.at("0!D4"), "10");
  for (const char* written : {"A1", "B3", "C1", "C5", "A2", "A4"}) {
    SCOPED_TRACE(written);
    fs::copy_file(root_ / "book.xlsx", root_ / "w.xlsx", fs::copy_options::overwrite_existing);
    ASSERT_TRUE(call(excel_write_spec(), {{"path", "w.xlsx"}, {"cells", json::array({{{"cell", written}, {"value", 100}}})}}));
    const auto kept = cells(root_ / "w.xlsx");
    const auto truth = recalculated(root_ / "w.xlsx", root_ / "truth.xlsx");
    ASSERT_FALSE(truth.contains("error")) << truth.at("error");
    std::size_t formulas_kept = 0;
    for (const auto& [cell, text] : kept) {
      EXPECT_EQ(text, truth.contains(cell) ? truth.at(cell) : "") << cell;
      if (cell[2] >= 'D' || cell[0] == '1') ++formulas_kept;
    }
    EXPECT_GT(formulas_kept, 3u);
    EXPECT_LT(kept.size(), truth.size());
  }
}

}  // namespace
