// Renaming a table column by writing its header renames every reference
// to the column with it.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <regex>

#include "data_fixture.h"
#include "tools/data/excel.h"
#include "tools/data/structured_refs.h"
#include "tools/data/xlsx_edit.h"
#include "tools/data/xml_text.h"
#include "tools/data/xlsx_reader.h"
#include "tools/ooxml/office_convert_legacy.h"

using namespace pennorak;
using namespace pennorak::testing;
using namespace pennorak::tools;
using nlohmann::json;

namespace {

// How the references name the two columns they use: as a lone name
// (Sales[x]), inside brackets of their own (Sales[[#This Row],x]).
struct Names {
  // Both spellings come ready-made from the test, brackets and escapes included, because
  // table_parts only pastes them in: with Amount and [Amount], single gives Sales[Amount] and
  // [@Amount], inner gives Sales[[#This Row],[Amount]]. For a header such as Q1 [eur]# both fields
  // hold the same bracketed text.
  std::string single, inner;  // the column headed Amount
  // lower is kept apart so that a reference typed in another letter case can be followed:
  // sales[name] keeps its own spelling while the column keeps its header, but takes the new
  // header's spelling once the column is renamed.
  std::string name, lower;    // the column headed Name, as Sales[x] and sales[x]
};

// The text goes in unescaped, so callers must pass text without XML special characters.
std::string inline_str(const std::string& ref, const std::string& text) {
  return fmt::format("<c r=\"{}\" t=\"inlineStr\"><is><t>{}</t></is></c>", ref, text);
}

// Table Sales over B3:E6 on sheet S (headers Name, Amount, Note, Calc; a
// totals row), referred to from cells, its totals row, its own column
// formulas, a conditional format, a validation, a defined name and sheet O.
std::map<std::string, std::string> table_parts(const Names& n, const std::string& extra_o = "") {
  // Builds one formula cell. A value that starts with a quote marks a text result: the quote is
  // dropped and the cell gets t="str", so "\"3Sales[Amount]" is stored as 3Sales[Amount]. An empty
  // value leaves out the v element. Only the formula is escaped, not the value.
  auto f = [](const std::string& ref, const std::string& formula, const std::string& value = "",
              const std::string& attrs = "") {
    std::string escaped;
    data::append_escaped(formula, escaped);
    return fmt::format("<c r=\"{}\"{}><f{}>{}</f>{}</c>", ref, value.starts_with("\"") ? " t=\"str\"" : "", attrs,
                       escaped, value.empty() ? "" : "<v>" + (value.starts_with("\"") ? value.substr(1) : value) + "</v>");
  };
  // The cached values agree with the data: Amount holds 1 and 2, Note doubles them to 2 and 4, so
  // H1 over both columns is 3+6=9. G1 also carries "Sales[Amount]" as a string literal, which has
  // to survive a rename. D4 holds the text of a shared formula and D5 only points to it by si, so
  // renaming D4 covers both rows.
  const std::string s =
      "<sheetData><row r=\"1\">" + f("G1", fmt::format("SUM(Sales[{}])&\"Sales[Amount]\"", n.single), "\"3Sales[Amount]") +
      f("H1", fmt::format("SUM(Sales[{}:[Note]])", n.inner), "9") + f("I1", fmt::format("COUNTA(sales[{}])", n.lower), "2") +
      "</row><row r=\"3\">" + inline_str("B3", "Name") + inline_str("C3", "Amount") + inline_str("D3", "Note") +
      inline_str("E3", "Calc") + "</row><row r=\"4\">" + inline_str("B4", "a") + "<c r=\"C4\"><v>1</v></c>" +
      f("D4", fmt::format("Sales[[#This Row],{}]*2", n.inner), "2", " t=\"shared\" ref=\"D4:D5\" si=\"0\"") +
      f("E4", fmt::format("[@{}]+1", n.single), "2") + "</row><row r=\"5\">" + inline_str("B5", "b") +
      "<c r=\"C5\"><v>2</v></c><c r=\"D5\"><f t=\"shared\" si=\"0\"/><v>4</v></c>" +
      f("E5", fmt::format("Sales[@{}]+1", n.inner), "3") + "</row><row r=\"6\">" + inline_str("B6", "Total") +
      f("C6", fmt::format("SUBTOTAL(109,Sales[{}])", n.single), "3") +
      "</row></sheetData><conditionalFormatting sqref=\"C4:C5\"><cfRule type=\"expression\" priority=\"1\">"
      "<formula>" + fmt::format("C4&gt;AVERAGE(Sales[{}])", n.single) + "</formula></cfRule></conditionalFormatting>"
      "<dataValidations count=\"1\"><dataValidation type=\"list\" allowBlank=\"1\" sqref=\"B4:B5\"><formula1>" +
      fmt::format("Sales[{}]", n.name) + "</formula1></dataValidation></dataValidations>"
      "<tableParts count=\"1\"><tablePart xmlns:r=\"" + kRelNs + "\" r:id=\"rId1\"/></tableParts>";
  // A3 uses a plain cell reference and the column Note, neither of which a rename of Name or
  // Amount may touch: 1+(2+4)=7. A4 reaches the column only through the defined name Amounts, so
  // its own text stays the same while the name's definition changes.
  const std::string o = "<sheetData><row r=\"1\">" + f("A1", fmt::format("SUM(Sales[{}])", n.single), "3") +
                        "</row><row r=\"2\">" + f("A2", fmt::format("COUNTA(Sales[{}])", n.name), "2") +
                        "</row><row r=\"3\">" + f("A3", "'S'!C4+SUM(Sales[Note])", "7") + "</row><row r=\"4\">" +
                        f("A4", "SUM(Amounts)", "3") + "</row>" + extra_o + "</sheetData>";
  auto parts = workbook_parts({{"S", s}, {"O", o}});
  std::string& wb = parts["xl/workbook.xml"];
  // The fragment goes in before the last closing tag, which keeps it inside the root element.
  wb.insert(wb.rfind("</workbook>"),
            fmt::format("<definedNames><definedName name=\"Amounts\">Sales[{}]</definedName></definedNames>", n.single));
  // The id rId1 has to match the r:id of the tablePart in sheet S, since that pair is what ties
  // the table to its sheet.
  parts["xl/worksheets/_rels/sheet1.xml.rels"] =
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship Id=\"rId1\" "
      "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/table\" Target=\"../tables/table1.xml\"/>"
      "</Relationships>";
  // ref takes in the totals row 6 while the autofilter stops at row 5. The table stores its own
  // copies of the formulas in C6, D4 and E4, so a rename has to change both places. The column
  // names here stay Name and Amount whatever n says, which does not disturb expected(), as
  // formulas_of reads formula elements only.
  parts["xl/tables/table1.xml"] =
      std::string("<table xmlns=\"") + kMainNs + "\" id=\"1\" name=\"Sales\" displayName=\"Sales\" ref=\"B3:E6\" "
      "totalsRowCount=\"1\"><autoFilter ref=\"B3:E5\"/><tableColumns count=\"4\">"
      "<tableColumn id=\"1\" name=\"Name\" totalsRowLabel=\"Total\"/>"
      "<tableColumn id=\"2\" name=\"Amount\" totalsRowFunction=\"custom\"><totalsRowFormula>" +
      fmt::format("SUBTOTAL(109,Sales[{}])", n.single) + "</totalsRowFormula></tableColumn>"
      "<tableColumn id=\"3\" name=\"Note\"><calculatedColumnFormula>" +
      fmt::format("Sales[[#This Row],{}]*2", n.inner) + "</calculatedColumnFormula></tableColumn>"
      "<tableColumn id=\"4\" name=\"Calc\"><calculatedColumnFormula>" + fmt::format("[@{}]+1", n.single) +
      "</calculatedColumnFormula></tableColumn></tableColumns>"
      "<tableStyleInfo name=\"TableStyleMedium2\" showRowStripes=\"1\"/></table>";
  // An xlsx package declares the content type of each part, so the added table needs an entry of
  // its own here.
  std::string& ct = parts["[Content_Types].xml"];
  ct.insert(ct.rfind("</Types>"), "<Override PartName=\"/xl/tables/table1.xml\" ContentType=\"application/"
                                  "vnd.openxmlformats-officedocument.spreadsheetml.table+xml\"/>");
  return parts;
}

// Every formula of the parts that hold them, decoded, in document order.
std::vector<std::string> formulas_of(const std::function<std::string(const std::string&)>& part) {
  // The closing tag must repeat the opening one through \1, and the content may hold no further
  // tag. The empty shared formula in D5 closes itself and is followed by a v element, so it yields
  // no entry.
  static const std::regex element(
      "<(f|formula|formula1|definedName|calculatedColumnFormula|totalsRowFormula)(?: [^>]*)?>([^<]*)</\\1>");
  std::vector<std::string> out;
  // The fixed list of parts gives both sides of a comparison the same order, so two vectors can be
  // compared element by element.
  for (const char* name : {"xl/worksheets/sheet1.xml", "xl/worksheets/sheet2.xml", "xl/tables/table1.xml", "xl/workbook.xml"}) {
    const std::string text = part(name);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), element); it != std::sregex_iterator(); ++it) {
      std::string decoded;
      // Comparing decoded text makes the choice of escapes irrelevant: &gt; and a bare > count as
      // the same formula. Text that cannot be decoded is kept with a mark, so it shows up as a
      // difference rather than disappearing.
      if (!data::append_decoded((*it)[2].str(), decoded)) decoded = "undecodable " + (*it)[2].str();
      out.push_back(std::string(name).substr(3) + ": " + decoded);
    }
  }
  return out;
}

// Compares a written file with a package built directly from the names it should now use. Both go
// through formulas_of, so a test states only the four spellings it expects and a missed or
// needless rename shows up as a differing entry.
class TableRefsTest : public ProjectTest {
 protected:
  std::vector<std::string> formulas(const std::string& file) {
    return formulas_of([&](const std::string& name) { return read_entry(root_ / file, name); });
  }
  // Nothing is written to disk: the parts are built in memory and read from the map by name.
  static std::vector<std::string> expected(const Names& n) {
    auto parts = table_parts(n);
    return formulas_of([&](const std::string& name) { return parts[name]; });
  }
};

// Writes through the excel_write tool, so the link from a header cell to the column it names is
// covered along with the renaming itself.
TEST_F(TableRefsTest, HeadersWrittenOverRenameEveryReferenceToTheirColumns) {
  const Names original{"Amount", "[Amount]", "Name", "name"};
  struct Case {
    const char* what;
    json cells;
    Names names;
  };
  // In the swap, the old Amount references must become Name while the old Name references become
  // Amount, so renaming one column after the other in place would merge them. A null value leaves
  // the header as Column1. In Q1 [eur]# each bracket and the # get an apostrophe in front, giving
  // Sales[[Q1 '[eur']'#]]. C4 lies below the header row, so writing it renames nothing.
  const std::vector<Case> cases = {
      {"renamed", json::array({{{"cell", "C3"}, {"value", "Sum"}}}), {"Sum", "[Sum]", "Name", "name"}},
      {"swapped", json::array({{{"cell", "B3"}, {"value", "Amount"}}, {{"cell", "C3"}, {"value", "Name"}}}),
       {"Name", "[Name]", "Amount", "Amount"}},
      {"cleared", json::array({{{"cell", "C3"}, {"value", nullptr}}}), {"Column1", "[Column1]", "Name", "name"}},
      {"a name needing brackets and escapes", json::array({{{"cell", "C3"}, {"value", "Q1 [eur]#"}}}),
       {"[Q1 '[eur']'#]", "[Q1 '[eur']'#]", "Name", "name"}},
      {"only the letter case", json::array({{{"cell", "C3"}, {"value", "AMOUNT"}}}), {"AMOUNT", "[AMOUNT]", "Name", "name"}},
      {"a data cell", json::array({{{"cell", "C4"}, {"value", 5}}}), original},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a fresh package, because the previous write has already changed the
    // headers and references in t.xlsx.
    write_package(root_ / "t.xlsx", table_parts(original));
    ASSERT_TRUE(call(excel_write_spec(), {{"path", "t.xlsx"}, {"cells", c.cells}})) << c.what;
    EXPECT_EQ(formulas("t.xlsx"), expected(c.names));
  }
  // A sheet listed twice, and its table twice, are renamed once: a swap
  // renamed twice would be undone.
  auto parts = table_parts(original);
  std::string& wb = parts["xl/workbook.xml"];
  wb.insert(wb.find("</sheets>"), "<sheet name=\"O2\" sheetId=\"3\" r:id=\"rId2\"/>");
  // This relationship names the table by an absolute target, the existing one by a relative path.
  // Both lead to xl/tables/table1.xml, so the table can be recognised as the same only after the
  // targets are resolved.
  std::string& rels = parts["xl/worksheets/_rels/sheet1.xml.rels"];
  rels.insert(rels.find("</Relationships>"),
              "<Relationship Id=\"rId2\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
              "table\" Target=\"/xl/tables/table1.xml\"/>");
  write_package(root_ / "t.xlsx", parts);
  // cases[1] is the swap, so the order of the list above matters here.
  ASSERT_TRUE(call(excel_write_spec(), {{"path", "t.xlsx"}, {"cells", cases[1].cells}}));
  EXPECT_EQ(formulas("t.xlsx"), expected(cases[1].names));
}

TEST_F(TableRefsTest, AReferenceThatCannotBeRenamedRefusesTheWrite) {
  const Names original{"Amount", "[Amount]", "Name", "name"};
  struct Case {
    // cell holds a whole row element, which table_parts appends after row 4 of sheet O.
    std::string cell, error;
  };
  // The first formula has stray text after the inner bracket, the second lacks its last closing
  // bracket. Both name the table, one in lower case, so they cannot be passed over as unrelated
  // text.
  const std::vector<Case> cases = {
      {"<row r=\"5\"><c r=\"A5\"><f>Sales[[Amount]x]</f></c></row>",
       "execution error: cell A5 of the sheet O holds the reference Sales[[Amount]x] to the table Sales, which cannot be "
       "renamed with its column; the header is left as it is"},
      {"<row r=\"5\"><c r=\"A5\"><f>1+sales[[#This Row],[Amount]</f></c></row>",
       "execution error: cell A5 of the sheet O holds the reference sales[[#This Row],[Amount] to the table Sales, which "
       "cannot be renamed with its column; the header is left as it is"},
  };
  for (const auto& c : cases) {
    write_package(root_ / "t.xlsx", table_parts(original, c.cell));
    // The header written is on S and the broken reference on O, so the other sheets must be
    // checked before anything is saved. Comparing the whole file shows that no part of the write
    // got through.
    const std::string before = get("t.xlsx");
    EXPECT_EQ(text(call(excel_write_spec(), {{"path", "t.xlsx"}, {"cells", json::array({{{"cell", "C3"}, {"value", "Sum"}}})}})),
              c.error);
    EXPECT_EQ(get("t.xlsx"), before);
  }
  // Another table's references and texts are left alone.
  EXPECT_EQ(*data::rename_in_formula("T2[Amount]&\"Sales[Amount]\"&'Sales[x'!A1&[1]Sheet!A1", {{.table = "Sales", .sheet_part = "",
                                                                                         .columns = {{"Amount", "Sum"}}}},
                                    nullptr),
            std::optional<std::string>());
}

TEST(StructuredRefs, FormsOfAReferenceRenamedOrLeftAlone) {
  const data::TableColumnRenames sales{.table = "Sales", .sheet_part = "xl/worksheets/sheet1.xml", .columns = {
                                           {"Amount", "Sum"}, {"\u00C4rger [x]", "Note"}, {"Note", "\u00C4rger"}}};
  const std::vector<data::TableColumnRenames> renames{sales};
  struct Case {
    const char* formula;
    // The table whose cells hold the formula, or null for a formula outside any table. A reference
    // without a table name, such as [@Amount], can be resolved only through it.
    const data::TableColumnRenames* inside;
    const char* renamed;  // null: left as it is
  };
  // Column and table names match regardless of letter case, also beyond ASCII, and the table's own
  // spelling is kept: SALES[amount] turns into SALES[Sum]. The prefix [0]! means this workbook and
  // is followed, while [1]! means another one and is left alone. String literals, quoted sheet
  // names and columns without a rename stay as they are.
  const std::vector<Case> cases = {
      {"SALES[amount]", nullptr, "SALES[Sum]"},
      {"Sales[[#Headers], [Amount]]", nullptr, "Sales[[#Headers], [Sum]]"},
      {"Sales[[#Data],[Amount]:[Note]]", nullptr, "Sales[[#Data],[Sum]:[\u00C4rger]]"},
      {"Sales[[\u00E4rger '[x']]]+Sales[Note]", nullptr, "Sales[[Note]]+Sales[\u00C4rger]"},
      {"Sales[#Totals]+Sales[]+Sales", nullptr, nullptr},
      {"[@Amount]*[Amount]", &sales, "[@Sum]*[Sum]"},
      {"[@Amount]*[Amount]", nullptr, nullptr},
      {"[1]Amount!A1+[Amount]", &sales, "[1]Amount!A1+[Sum]"},
      {"[0]!Sales[Amount]+[1]!Sales[Amount]", nullptr, "[0]!Sales[Sum]+[1]!Sales[Amount]"},
      {"IF(A1=\"Sales[Amount]\",'Sales[Amount]'!B2,Sales[Other])", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.formula);
    auto got = data::rename_in_formula(c.formula, renames, c.inside);
    // There are two levels of result: the outer one fails when a reference cannot be renamed, the
    // inner optional is empty when the formula needs no change.
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.renamed ? std::optional<std::string>(c.renamed) : std::nullopt);
  }
}

// What LibreOffice computes from the written workbook, which it recalculates.
TEST_F(TableRefsTest, LibreOfficeComputesTheSameValuesAfterARenameOrASwap) {
  if (!have_soffice()) GTEST_SKIP() << "LibreOffice missing";
  const Names original{"Amount", "[Amount]", "Name", "name"};
  // Returns one line per cell, such as "0!C3 Amount" with the sheet index first. A failure comes
  // back as a single line of error text, so it appears in the comparison's output.
  auto values = [&](const fs::path& file) {
    std::vector<std::string> out;
    const fs::path recalculated = root_ / "recalculated.xlsx";
    // An old result is removed first, so a conversion that writes nothing cannot be mistaken for a
    // new one.
    fs::remove(recalculated);
    auto done = run_office_conversion(root_ / file, recalculated, {.recalculate_on_load = true});
    if (!done) return std::vector<std::string>{"conversion failed: " + done.error().text};
    auto wb = data::XlsxWorkbook::open(recalculated);
    if (!wb) return std::vector<std::string>{wb.error()};
    for (std::size_t sheet = 0; sheet < 2; ++sheet) {
      auto contents = wb->read_sheet_at(sheet);
      if (!contents) return std::vector<std::string>{contents.error()};
      for (const auto& cell : contents->cells)
        out.push_back(fmt::format("{}!{}{} {}", sheet, data::column_letters(cell.col), cell.row + 1,
                                  data::cell_text(cell.value)));
    }
    return out;
  };
  write_package(root_ / "t.xlsx", table_parts(original));
  const auto before = values("t.xlsx");
  ASSERT_FALSE(before.empty());
  // The swap has to stay last, because the openpyxl check below reads the t.xlsx that this loop
  // leaves behind.
  for (const json& cells : {json::array({{{"cell", "C3"}, {"value", "Sum"}}}),
                            json::array({{{"cell", "B3"}, {"value", "Amount"}}, {{"cell", "C3"}, {"value", "Name"}}})}) {
    SCOPED_TRACE(cells.dump());
    write_package(root_ / "t.xlsx", table_parts(original));
    ASSERT_TRUE(call(excel_write_spec(), {{"path", "t.xlsx"}, {"cells", cells}}));
    auto after = values("t.xlsx");
    // Only the headers written differ.
    auto shown_before = before;
    // Puts the written headers into the earlier values, turning "0!C3 Amount" into "0!C3 Sum". The
    // space that ends the prefix keeps C3 from matching a cell such as C30. All other values must
    // be equal, since a rename may not change what a formula computes.
    for (auto& v : shown_before)
      for (const auto& c : cells)
        if (v.starts_with("0!" + c["cell"].get<std::string>() + " ")) v = "0!" + c["cell"].get<std::string>() + " " + c["value"].get<std::string>();
    EXPECT_EQ(after, shown_before);
  }
  // openpyxl is optional: without it this last check is left out and the test still counts.
  if (std::system("/usr/bin/python3 -c 'import openpyxl' 2>/dev/null") == 0) {
    const fs::path out = root_ / "openpyxl.txt";
    // The two file names are passed as arguments, so the script itself stays free of paths. It
    // writes the repr of the column names and two formulas, which after the swap must name the
    // second column Name.
    const std::string cmd = "/usr/bin/python3 -c 'import openpyxl,sys\n"
                            "wb=openpyxl.load_workbook(sys.argv[1])\n"
                            "t=wb[\"S\"].tables[\"Sales\"]\n"
                            "open(sys.argv[2],\"w\").write(repr(([c.name for c in t.tableColumns],wb[\"O\"][\"A1\"].value,"
                            "wb[\"S\"][\"D4\"].value)))' '" + (root_ / "t.xlsx").string() + "' '" + out.string() +
                            "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(get_file(out), "(['Amount', 'Name', 'Note', 'Calc'], '=SUM(Sales[Name])', '=Sales[[#This Row],[Name]]*2')");
  }
}

}  // namespace
