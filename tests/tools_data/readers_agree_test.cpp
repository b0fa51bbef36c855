// What excel_write leaves is what every reader shows, and what readers
// refuse the writer refuses, in the same words: raw fixtures checked
// against our reader, openpyxl and LibreOffice.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <map>
#include <sstream>
#include <utility>
#include <vector>

#include "data_fixture.h"
#include "tools/data/excel.h"
#include "tools/data/describe.h"
#include "tools/data/preprocess.h"
#include "tools/data/query.h"
#include "tools/data/xlsx_edit.h"
#include "tools/data/xlsx_reader.h"
#include "tools/ooxml/deflate_stretches.h"

using namespace pennorak;
using namespace pennorak::testing;
using namespace pennorak::tools;
using nlohmann::json;

namespace {

// The import runs in a child process and counts as present only on exit status 0, so a missing
// interpreter and a missing module both give false.
bool have_openpyxl() { return std::system("/usr/bin/python3 -c 'import openpyxl' 2>/dev/null") == 0; }

// The search resumes one character after each match, so overlapping matches count too. The number
// is returned as text to be compared with "1".
std::string count_of(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return std::to_string(n);
}

class ReadersAgreeTest : public ProjectTest {
 protected:
  // The texts of the given cells of the first sheet as our reader shows
  // them (a later copy of a cell wins, as in excel_read).
  std::string our_cells(const fs::path& rel, const std::vector<std::string>& refs) {
    auto wb = data::XlsxWorkbook::open(root_ / rel);
    // A failure is returned as text in place of the cells, so the caller's comparison fails and
    // prints the reason.
    if (!wb) return "open: " + wb.error();
    auto sheet = wb->read_sheet_at(0);
    if (!sheet) return "read: " + sheet.error();
    std::map<std::string, std::string> seen;
    // Rows and columns are counted from 0 in the reader and rows from 1 in a reference, hence the
    // + 1. Assigning by key lets a later copy of a cell replace an earlier one.
    for (const auto& c : sheet->cells) seen[data::column_letters(c.col) + std::to_string(c.row + 1)] = data::cell_text(c.value);
    std::string out;
    // Looking up a reference the sheet does not hold yields an empty string, so a missing cell
    // shows as an empty field rather than as an error.
    for (const auto& ref : refs) out += (out.empty() ? "" : ",") + seen[ref];
    return out;
  }
};

// Rows 1..count, each its number in A.
std::string plain_rows(int count) {
  // A count of 0 gives no rows at all, which is how the shapes are tested alone.
  std::string rows;
  for (int n = 1; n <= count; ++n) rows += fmt::format("<row r=\"{0}\"><c r=\"A{0}\"><v>{0}</v></c></row>", n);
  return rows;
}

TEST_F(ReadersAgreeTest, AWriteIntoARowHeldTwiceOrOutOfOrderIsWhatEveryReaderShows) {
  // Each shape alone, and after enough rows that the writer looks for the
  // row it writes rather than reading every row before it.
  struct Case {
    std::string what;
    std::string rows;  // {0} is the row number base
    std::string cell;
    std::vector<std::string> refs;
    std::string shown;   // after the write
    std::string row_tag;  // held once after the write
  };
  // B{5} is held twice, as 2 and then 3. Readers show the later copy, so before a write the row
  // reads 1,3,4, which is why writing 9 to A{5} must give 9,3,4 and not 9,2,4.
  const std::string twice =
      "<row r=\"{5}\"><c r=\"A{5}\"><v>1</v></c><c r=\"B{5}\"><v>2</v></c></row>"
      "<row r=\"{5}\"><c r=\"B{5}\"><v>3</v></c><c r=\"C{5}\"><v>4</v></c></row>";
  // Row 7 stands before row 6, so a writer that stopped at the first higher row number would take
  // row 6 for missing and add a second one.
  const std::string unordered =
      "<row r=\"{7}\"><c r=\"A{7}\"><v>7</v></c></row>"
      "<row r=\"{6}\"><c r=\"A{6}\"><v>6</v></c><c r=\"B{6}\"><v>66</v></c></row>";
  // The marks {5}, {6} and {7} are filled in per base. The last shape takes B10 from the rows
  // before it: A10 holds 10 in the first copy, the write puts 9 in B10, and so 10,9 is shown.
  const std::vector<Case> cases = {
      {"a row twice, the repeated cell", twice, "B{5}", {"A{5}", "B{5}", "C{5}"}, "1,9,4", "r=\"B{5}\""},
      {"a row twice, a cell of the first copy", twice, "A{5}", {"A{5}", "B{5}", "C{5}"}, "9,3,4", "r=\"A{5}\""},
      {"a row twice, a new cell", twice, "D{5}", {"A{5}", "B{5}", "C{5}", "D{5}"}, "1,3,4,9", "r=\"D{5}\""},
      {"rows out of order, the existing cell", unordered, "A{6}", {"A{6}", "B{6}", "A{7}"}, "9,66,7", "<row r=\"{6}\""},
      {"rows out of order, a new cell", unordered, "B{7}", {"A{6}", "B{6}", "A{7}", "B{7}"}, "6,66,7,9", "<row r=\"{7}\""},
      {"rows out of order, a new row", unordered, "A{5}", {"A{5}", "A{6}", "A{7}"}, "9,6,7", "<row r=\"{5}\""},
      {"a row repeated after many", "<row r=\"{5}\"><c r=\"B{5}\"><v>2</v></c></row>", "B10", {"A10", "B10"}, "10,9",
       "r=\"B10\""},
  };
  std::vector<std::pair<std::string, std::string>> books;  // file, "refs|shown" for LibreOffice
  int k = 0;
  for (const int base : {0, 4000}) {
    for (const auto& c : cases) {
      const bool after_many = c.what == "a row repeated after many";
      // This case repeats row 10, which is there only when the 4,000 plain rows come first.
      if (after_many && base == 0) continue;
      // {N} is row base + N; a row repeated after many repeats row 10 at the end.
      auto fill = [&](std::string s) {
        for (int n : {5, 6, 7}) {
          const std::string mark = fmt::format("{{{}}}", n);
          const std::string number = std::to_string(after_many ? 10 : base + n);
          // The search goes on from the place just replaced. The number put there holds no braces,
          // so it cannot match again and the loop ends. With base 4000, {5} becomes 4005.
          for (auto at = s.find(mark); at != std::string::npos; at = s.find(mark, at))
            s.replace(at, mark.size(), number);
        }
        return s;
      };
      std::vector<std::string> refs;
      for (const auto& r : c.refs) refs.push_back(fill(r));
      const std::string cell = fill(c.cell);
      SCOPED_TRACE(fmt::format("{} at row base {}", c.what, base));
      const std::string file = fmt::format("rows{}.xlsx", k++);
      write_package(root_ / file, workbook_parts({{"S", "<sheetData>" + plain_rows(base) + fill(c.rows) + "</sheetData>"}}));
      auto written = call(excel_write_spec(), {{"path", file}, {"cells", json::array({{{"cell", cell}, {"value", 9}}})}});
      ASSERT_TRUE(written) << text(written);
      EXPECT_EQ(our_cells(file, refs), c.shown);
      const std::string sheet = read_entry(root_ / file, "xl/worksheets/sheet1.xml");
      // A count of 1 shows that the write left a single copy of the cell or row. The tail of the
      // sheet is printed on failure, since the shapes follow the plain rows.
      EXPECT_EQ(count_of(sheet, fill(c.row_tag)), "1") << sheet.substr(sheet.size() > 600 ? sheet.size() - 600 : 0);
      std::string listed;
      for (const auto& r : refs) listed += r + " ";
      // One entry looks like "A5 B5 C5 |1,9,4": references separated by spaces, then a bar, then
      // the values expected. Both outside programs are checked against it.
      books.emplace_back(file, listed + "|" + c.shown);
    }
  }
  // openpyxl shows the same cells, whole numbers as such.
  if (have_openpyxl()) {
    std::string listed;
    // Each line becomes file|references|values, the three fields the script below splits at the
    // bars. The script drops the empty piece after the last newline.
    for (const auto& [file, expected] : books) listed += file + "|" + expected + "\n";
    put("books.txt", listed);
    // The script stands in single quotes for the shell, so it may use only double quotes inside.
    // Changing the directory first lets it open the books and write its answer by bare names.
    const std::string cmd =
        "cd '" + root_.string() + "' && /usr/bin/python3 -c 'import openpyxl\n"
        "out=[]\n"
        "for line in open(\"books.txt\").read().split(\"\\n\")[:-1]:\n"
        "  f,refs,_=line.split(\"|\")\n"
        "  ws=openpyxl.load_workbook(f).worksheets[0]\n"
        "  out.append(\",\".join(\"\" if ws[r].value is None else str(ws[r].value) for r in refs.split()))\n"
        "open(\"openpyxl.txt\",\"w\").write(\"\\n\".join(out))' >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::istringstream shown(get("openpyxl.txt"));
    for (const auto& [file, expected] : books) {
      std::string line;
      // The script writes one line per book in the order listed, so lines and books are matched by
      // position alone. A line that is missing reads as empty and fails the comparison.
      std::getline(shown, line);
      EXPECT_EQ(line, expected.substr(expected.find('|') + 1)) << file << " in openpyxl";
    }
  }
  // Without LibreOffice the test ends here and passes on the checks already made.
  if (!have_soffice()) return;
  // One LibreOffice start converts them all.
  static TempDir profile;
  // A profile directory of its own keeps this run apart from the user's settings and from an
  // instance that is already open.
  std::string cmd = "cd '" + root_.string() + "' && soffice -env:UserInstallation=file://" + (profile.path() / "p").string() +
                    " --headless --norestore --convert-to csv --outdir csv";
  for (const auto& [file, _] : books) cmd += " '" + file + "'";
  ASSERT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0);
  for (const auto& [file, expected] : books) {
    SCOPED_TRACE(file);
    std::vector<std::vector<std::string>> grid;
    // Each book gives a CSV of its own name, so rows4.xlsx is read from csv/rows4.csv.
    std::istringstream lines(get_file(root_ / "csv" / (fs::path(file).stem().string() + ".csv")));
    for (std::string line; std::getline(lines, line);) {
      std::vector<std::string> fields;
      std::istringstream in(line);
      // Splitting at every comma is enough because the cells hold only whole numbers, so no field
      // is quoted or holds a comma itself.
      for (std::string f; std::getline(in, f, ',');) fields.push_back(f);
      grid.push_back(fields);
    }
    const auto bar = expected.find('|');
    std::istringstream refs(expected.substr(0, bar));
    std::string shown;
    for (std::string ref; refs >> ref;) {
      std::uint32_t row = 0, col = 0;
      // Gives row and column counted from 0, which index the grid directly: B5 is grid[4][1].
      ASSERT_TRUE(data::parse_cell_ref(ref, row, col));
      shown += (shown.empty() ? "" : ",") +
               (row < grid.size() && col < grid[row].size() ? grid[row][col] : std::string());
    }
    EXPECT_EQ(shown, expected.substr(bar + 1));
  }
}

// Adds a way to put one workbook to four reading tools and the writer, so that their refusals can
// be compared word for word.
class RefusalsTest : public ReadersAgreeTest {
 protected:
  // What each reader answers for the workbook, and excel_write writing B9.
  std::vector<std::string> answers(const std::string& file) {
    // The order matters to the callers: the readers come first and the writer last, where
    // got.back() finds it. The write comes after the reads because it may change the file they
    // read.
    std::vector<std::string> out;
    out.push_back(text(call(excel_read_spec(), {{"path", file}})));
    out.push_back(text(call(excel_describe_spec(), {{"path", file}})));
    out.push_back(text(call(excel_normalize_spec(), {{"path", file}, {"out_path", "out.csv"}})));
    out.push_back(text(call(data_query_spec(), {{"sources", json::array({{{"name", "t"}, {"path", file}}})},
                                                {"sql", "SELECT COUNT(*) AS n FROM t"}})));
    out.push_back(text(call(excel_write_spec(), {{"path", file}, {"cells", json::array({{{"cell", "B9"}, {"value", 1}}})}})));
    return out;
  }
};

TEST_F(RefusalsTest, ReadersRefuseWhatTheWriterRefusesInTheSameWords) {
  // A sound row 9 after the faulty one. The writer is asked for B9, so the fault lies in a row it
  // does not write to and must be found all the same.
  const std::string rest = "<row r=\"9\"><c r=\"A9\"><v>1</v></c></row>";
  struct Case {
    std::string what;
    std::map<std::string, std::string> parts;
    std::string refusal;
    // True where the readers refuse the workbook but the writer need not: it does not look at the
    // length of a text in a cell it leaves alone.
    bool written_by_writer = false;  // the writer reads no cell's value
  };
  auto inline_cell = [&](const std::string& t) {
    return "<sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>" + t + "</t></is></c></row>" + rest + "</sheetData>";
  };
  std::vector<Case> cases = {
      {"a reference to U+FFFF in an inline text", workbook_parts({{"S", inline_cell("a&#xFFFF;b")}}),
       "the reference &#xFFFF; stands for a character XML does not allow"},
      {"a reference to a control in a value",
       workbook_parts({{"S", "<sheetData><row r=\"1\"><c r=\"A1\" t=\"str\"><v>&#1;</v></c></row>" + rest + "</sheetData>"}}),
       "the reference &#1; stands for a character XML does not allow"},
      {"a reference to U+FFFE in a shared string",
       workbook_parts({{"S", "<sheetData><row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c></row>" + rest + "</sheetData>"}},
                      "<si><t>&#xfffe;</t></si>"),
       "shared strings: the reference &#xfffe; stands for a character XML does not allow"},
      {"a text longer than a cell holds", workbook_parts({{"S", inline_cell(std::string(40000, 'a'))}}),
       "the text of A1 has 40000 characters, more than the 32,767 a cell holds", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_package(root_ / "book.xlsx", c.parts);
    const std::string before = get("book.xlsx");
    const auto got = answers("book.xlsx");
    // Stops before the last answer, the writer's. The readers need only contain the refusal, since
    // they may put words of their own around it.
    for (std::size_t i = 0; i + 1 < got.size(); ++i) EXPECT_NE(got[i].find(c.refusal), std::string::npos) << i << ": " << got[i];
    // Where the writer need not refuse, its answer is compared with itself, which asks nothing of
    // it. Otherwise the whole answer must match, prefix included.
    EXPECT_EQ(got.back(), c.written_by_writer ? got.back() : "execution error: " + c.refusal);
    if (!c.written_by_writer) {
      // A refused write must leave the file as it was, byte for byte.
      EXPECT_EQ(get("book.xlsx"), before);
    }
  }

  // Two entries of one name, which openpyxl and LibreOffice read the last of.
  if (std::system("command -v /usr/bin/python3 >/dev/null") == 0) {
    write_package(root_ / "dup.xlsx", workbook_parts({{"S", "<sheetData>" + rest + "</sheetData>"}}));
    // Opening the archive for appending adds a second entry and leaves the first in place. Python
    // warns about the repeated name, which -W ignore silences.
    const std::string cmd = "/usr/bin/python3 -W ignore -c 'import sys,zipfile\n"
                            "zipfile.ZipFile(sys.argv[1],\"a\").writestr(\"xl/worksheets/sheet1.xml\",\"<worksheet/>\")' '" +
                            (root_ / "dup.xlsx").string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const std::string before = get("dup.xlsx");
    // All five answers are checked here, the writer's included.
    for (const auto& got : answers("dup.xlsx"))
      EXPECT_NE(got.find("the workbook holds two entries named xl/worksheets/sheet1.xml, which programs read "
                         "differently; it is not read or written as it is"),
                std::string::npos)
          << got;
    EXPECT_EQ(get("dup.xlsx"), before);
  }

  // The writer refuses a text past the bound naming its cell, counting as
  // spreadsheet programs count (a character beyond U+FFFF counts twice).
  write_package(root_ / "w.xlsx", workbook_parts({{"S", "<sheetData>" + rest + "</sheetData>"}}));
  std::string wide;
  // Each of these characters takes two UTF-16 units, so 16,384 of them count as 32,768, one more
  // than a cell holds, though they are far fewer as characters.
  for (int i = 0; i < 16384; ++i) wide += "\U0001F600";
  // The request names c3 in lower case and the refusal C3, so the message gives the cell in its
  // usual form and not as it was typed.
  EXPECT_EQ(text(call(excel_write_spec(), {{"path", "w.xlsx"}, {"cells", json::array({{{"cell", "c3"}, {"value", wide}}})}})),
            "execution error: the text of C3 has 32768 characters, more than the 32,767 a cell holds");
  EXPECT_EQ(text(call(excel_write_spec(), {{"path", "new.xlsx"}, {"cells", json::array({{{"cell", "c3"}, {"value", wide}}})}})),
            "execution error: the text of C3 has 32768 characters, more than the 32,767 a cell holds");
  // The text is refused before a new workbook is left on disk.
  EXPECT_FALSE(fs::exists(root_ / "new.xlsx"));
  // Exactly 32,767 characters are still accepted, which pins the bound from the other side.
  ASSERT_TRUE(call(excel_write_spec(),
                   {{"path", "w.xlsx"}, {"cells", json::array({{{"cell", "C3"}, {"value", std::string(32767, 'x')}}})}}));
  EXPECT_EQ(our_cells("w.xlsx", {"C3"}), std::string(32767, 'x'));
}

TEST_F(RefusalsTest, TheWriterRefusesADamagedWorkbookAsItsReaderDoes) {
  const std::string sheet = "<sheetData><row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c></row></sheetData>";
  // Builds a workbook whose sound first sheet S is the one written. For styles and shared, any
  // text that is not empty means "cut this part short"; second is used as the whole content of
  // sheet T.
  auto book = [&](const std::string& styles, const std::string& shared, const std::string& second) {
    auto parts = workbook_parts({{"S", sheet}, {"T", "<sheetData/>"}}, "<si><t>x</t></si>");
    std::string& rels = parts["xl/_rels/workbook.xml.rels"];
    // Put in before the last closing tag so that the relationships stay well formed. It points to
    // the styles part added below.
    rels.insert(rels.rfind("</Relationships>"),
                "<Relationship Id=\"rIdY\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
                "styles\" Target=\"styles.xml\"/>");
    parts["xl/styles.xml"] = fmt::format("<styleSheet xmlns=\"{}\"><cellXfs count=\"1\"><xf numFmtId=\"0\"/></cellXfs>"
                                         "</styleSheet>",
                                         kMainNs);
    // Keeping the first two thirds loses the closing tags, so the part is no longer well-formed
    // XML.
    auto cut = [](std::string& s) { s.resize(s.size() * 2 / 3); };
    if (!styles.empty()) cut(parts["xl/styles.xml"]);
    if (!shared.empty()) cut(parts["xl/sharedStrings.xml"]);
    if (!second.empty()) parts["xl/worksheets/sheet2.xml"] = second;
    return parts;
  };
  struct Case {
    std::string what;
    std::map<std::string, std::string> parts;
    json read;  // the excel_read call that meets the fault
  };
  // The workbook holds one shared string, number 0, so both 99 and 1 name none. The faults in
  // sheet T need a read that names it, since the default read takes the first sheet.
  const std::vector<Case> cases = {
      {"styles cut short", book("cut", "", ""), {{"path", "bad.xlsx"}}},
      {"shared strings cut short", book("", "cut", ""), {{"path", "bad.xlsx"}}},
      {"another sheet that is no XML", book("", "", "PK\x03\x04 not a sheet"), {{"path", "bad.xlsx"}, {"sheet", "T"}}},
      {"another sheet cut short", book("", "", "<worksheet><sheetData><row r=\"1\">"), {{"path", "bad.xlsx"}, {"sheet", "T"}}},
      {"another sheet naming a shared string not there",
       book("", "", fmt::format("<worksheet xmlns=\"{}\"><sheetData><row r=\"1\"><c r=\"A1\" t=\"s\"><v>99</v></c>"
                                "</row></sheetData></worksheet>",
                                kMainNs)),
       {{"path", "bad.xlsx"}, {"sheet", "T"}}},
      {"another sheet naming one in a row the row scanner leaves",
       book("", "", fmt::format("<worksheet xmlns=\"{}\"><sheetData><row r=\"1\"><!-- --><c r=\"A1\" t=\"s\">"
                                "<v>1</v></c></row></sheetData></worksheet>",
                                kMainNs)),
       {{"path", "bad.xlsx"}, {"sheet", "T"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_package(root_ / "bad.xlsx", c.parts);
    const std::string before = get("bad.xlsx");
    const std::string refusal = text(call(excel_read_spec(), c.read));
    // The read has to be a refusal before the write is compared with it; two successes would not
    // show what is tested here.
    ASSERT_TRUE(refusal.starts_with("execution error: ")) << refusal;
    EXPECT_EQ(text(call(excel_write_spec(), {{"path", "bad.xlsx"}, {"cells", json::array({{{"cell", "B1"}, {"value", 1}}})}})),
              refusal);
    EXPECT_EQ(get("bad.xlsx"), before);
  }
  // Whole, the same workbook is written.
  write_package(root_ / "good.xlsx", book("", "", ""));
  // Built by the same lambda with nothing spoiled, which shows that the refusals above come from
  // the faults and not from the way the workbook is put together.
  EXPECT_TRUE(call(excel_write_spec(), {{"path", "good.xlsx"}, {"cells", json::array({{{"cell", "B1"}, {"value", 1}}})}}));
}

// The sheets beside the one written are read for their rows' places side
// by side in stretches: a fault anywhere in a large one, also in rows
// that state no number, is refused in the words its reader gives, and the
// whole sheet is written beside.
TEST_F(RefusalsTest, AWriteBesideALargeDamagedSheetIsRefusedAsItsReaderRefusesIt) {
  // Puts bad_cell in place of the cells of row bad_at. Rows count from 1, so a bad_at of 0 leaves
  // the sheet whole.
  auto large = [](int bad_at, const std::string& bad_cell, int count = 30000) {
    std::string rows = "<sheetData>";
    for (int r = 1; r <= count; ++r) {
      // From row 12003 on, every third row states no number and takes the one after the row before
      // it. Faults further down are thus met only after rows whose place has to be counted.
      const std::string open = r > 12000 && r % 3 == 0 ? "<row>" : fmt::format("<row r=\"{}\">", r);
      rows += open + (r == bad_at ? bad_cell : fmt::format("<c r=\"A{0}\"><v>{0}</v></c><c r=\"B{0}\" t=\"s\"><v>0</v></c>", r)) +
              "</row>";
    }
    return rows + "</sheetData>";
  };
  // XFD is the last column a sheet can have, so XFE is one too far. The workbook's only shared
  // string is number 0, so 7 names none.
  const std::vector<std::pair<std::string, std::string>> faults = {
      {"a cell reference that is none", "<c r=\"A1A\"><v>1</v></c>"},
      {"a cell past column XFD", "<c r=\"XFE9\"><v>1</v></c>"},
      {"a shared string not there", "<c r=\"B9\" t=\"s\"><v>7</v></c>"},
      {"markup cut short", "<c r=\"A9\"><v>1</c>"},
  };
  // 300,000 rows are past the size from which such a sheet is read
  // through a window as it inflates.
  for (const auto& [what, cell] : faults) {
    // The faults lie near the start, well inside and close to the end of 30,000 rows, and then
    // late in 300,000, so that both ways of reading meet one.
    for (const auto& [at, count] : std::vector<std::pair<int, int>>{{200, 30000}, {20000, 30000}, {29999, 30000}, {299000, 300000}}) {
      SCOPED_TRACE(what + " at row " + std::to_string(at));
      // The write goes to the empty first sheet S, while the damage sits in T, which the write
      // does not change.
      write_package(root_ / "big.xlsx",
                    workbook_parts({{"S", "<sheetData/>"}, {"T", large(at, cell, count)}}, "<si><t>x</t></si>"));
      const std::string before = get("big.xlsx");
      const std::string refusal = text(call(excel_read_spec(), {{"path", "big.xlsx"}, {"sheet", "T"}}));
      ASSERT_TRUE(refusal.starts_with("execution error: ")) << refusal;
      EXPECT_EQ(text(call(excel_write_spec(), {{"path", "big.xlsx"}, {"cells", json::array({{{"cell", "B1"}, {"value", 1}}})}})),
                refusal);
      EXPECT_EQ(get("big.xlsx"), before);
    }
  }
  // The same sheets without a fault must be written at both sizes, rows without a number included.
  for (const int count : {30000, 300000}) {
    write_package(root_ / "big.xlsx", workbook_parts({{"S", "<sheetData/>"}, {"T", large(0, "", count)}}, "<si><t>x</t></si>"));
    EXPECT_TRUE(call(excel_write_spec(), {{"path", "big.xlsx"}, {"cells", json::array({{{"cell", "B1"}, {"value", 1}}})}}));
  }
}

// A write into a large sheet reads large shared strings through as they
// inflate, to count them: a fault anywhere in them is refused in the words
// their reader gives, and a sheet naming one past the last is refused as
// its reader refuses it.
TEST_F(RefusalsTest, AWriteIntoALargeSheetReadsLargeSharedStringsAsTheirReaderDoes) {
  // The strings are numbered from 0, and one more is added after the loop. So kStrings itself is
  // the number of the last string, and kStrings + 1 is the first that names none.
  constexpr int kStrings = 40000;
  // Some 2 MB of strings, with runs, phonetic runs and escapes.
  std::string strings;
  // The test for 7 comes first, so 77 is written as runs and not as an escape. The phonetic text
  // in rPh holds a t element of its own, which must not be counted as another string.
  for (int i = 0; i < kStrings; ++i)
    strings += i % 7 == 0 ? fmt::format("<si><r><t>run {}</t></r><r><rPr><b/></rPr><t xml:space=\"preserve\"> and</t></r>"
                                        "<rPh sb=\"0\" eb=\"1\"><t>ph</t></rPh></si>",
                                        i)
             : i % 11 == 0 ? fmt::format("<si><t>line_x000D_ {}</t></si>", i)
                           : fmt::format("<si><t>the string numbered {} of the book</t></si>", i);
  // A long run of one letter as the last string, so that a cell naming it can be told from one
  // naming any other.
  strings += "<si><t>" + std::string(3000, 'z') + "</t></si>";
  auto sheet = [](int named) {
    std::string rows = "<sheetData>";
    // Row 2000 names the string under test. The others name r * 13, at most 39,000, so they stay
    // among the strings that are there.
    for (int r = 1; r <= 3000; ++r)
      rows += fmt::format("<row r=\"{0}\"><c r=\"A{0}\"><v>{0}</v></c><c r=\"B{0}\" t=\"s\"><v>{1}</v></c></row>", r,
                          r == 2000 ? named : r * 13 % kStrings);
    return rows + "</sheetData>";
  };
  const std::size_t half = strings.size() / 2;
  // The faults sit two thirds in, at the middle and 5,000 characters before the end, so counting
  // the strings has to read them through to the end to meet them all.
  const std::vector<std::pair<std::string, std::string>> faults = {
      {"cut two thirds in", strings.substr(0, strings.size() * 2 / 3)},
      {"a tag closed by another", strings.substr(0, half) + "<si><t>a</b></si>" + strings.substr(half)},
      {"a reference XML does not allow near the end",
       strings.substr(0, strings.size() - 5000) + "<si><t>&#xFFFF;</t></si>" + strings.substr(strings.size() - 5000)},
  };
  // Lowered so that the 3,000 rows, well over 64 KB of XML, count as a large sheet without the
  // test having to build many megabytes.
  data::set_sheet_window_from(64 << 10);
  // Written into, the sheet naming them; and a small sheet beside it
  // (a write that goes the whole way).
  for (const bool small : {false, true}) {
    SCOPED_TRACE(small ? "a small sheet written" : "the sheet naming them written");
    // With small set, an empty sheet comes first and is the one written, while the sheet naming
    // the strings stands second. Otherwise the naming sheet is itself written.
    auto book = [&](int named, const std::string& text_of_strings) {
      return small ? workbook_parts({{"S", "<sheetData/>"}, {"T", sheet(named)}}, text_of_strings)
                   : workbook_parts({{"S", sheet(named)}}, text_of_strings);
    };
    const json read_call = small ? json{{"path", "big.xlsx"}, {"sheet", "T"}} : json{{"path", "big.xlsx"}};
    for (const auto& [what, text_of_strings] : faults) {
      SCOPED_TRACE(what);
      // The sheet names string 1, which is there, so the fault in the strings is the only one to
      // be found.
      write_package(root_ / "big.xlsx", book(1, text_of_strings));
      const std::string before = get("big.xlsx");
      const std::string refusal = text(call(excel_read_spec(), read_call));
      ASSERT_TRUE(refusal.starts_with("execution error: ")) << refusal;
      EXPECT_EQ(text(call(excel_write_spec(), {{"path", "big.xlsx"}, {"cells", json::array({{{"cell", "C1"}, {"value", 1}}})}})),
                refusal);
      EXPECT_EQ(get("big.xlsx"), before);
    }
    // Whole: a sheet naming the last string is written, one naming a
    // string past it refused as its reader refuses it.
    for (const int named : {kStrings, kStrings + 1}) {
      SCOPED_TRACE(named);
      write_package(root_ / "big.xlsx", book(named, strings));
      const std::string read = text(call(excel_read_spec(), read_call));
      const auto written =
          call(excel_write_spec(), {{"path", "big.xlsx"}, {"cells", json::array({{{"cell", "C1"}, {"value", 1}}})}});
      if (named == kStrings) {
        EXPECT_TRUE(written) << text(written);
        if (!small) {
          // our_cells reads only the first sheet, so this holds just where that sheet names the
          // strings. B2000 must still show the last string after the write, beside the new value
          // in C1.
          EXPECT_EQ(our_cells("big.xlsx", {"B2000", "C1"}), std::string(3000, 'z') + ",1");
        }
      } else {
        ASSERT_TRUE(read.starts_with("execution error: ")) << read;
        EXPECT_EQ(text(written), read);
      }
    }
  }
  // The setting outlives this test, so it is put to 16 MB for those that run after it in the same
  // process.
  data::set_sheet_window_from(16 << 20);
}

// A large sheet stored in stretches, as this writer leaves it, is read
// through a window as it is written again: a fault in it is refused in
// the words its reader gives, the file left as it was.
TEST_F(RefusalsTest, AWriteIntoALargeDamagedSheetStoredInStretchesIsRefusedAsItsReaderRefusesIt) {
  // Builds the whole worksheet element, namespace included, because this text is compressed and
  // put into the archive directly.
  auto rows = [](int bad_at, const std::string& bad_cell) {
    std::string out = "<worksheet xmlns=\"" + std::string(kMainNs) + "\"><sheetData>";
    for (int r = 1; r <= 300000; ++r)
      out += fmt::format("<row r=\"{}\">", r) +
             (r == bad_at ? bad_cell : fmt::format("<c r=\"A{0}\"><v>{0}</v></c><c r=\"B{0}\" t=\"s\"><v>0</v></c>", r)) +
             "</row>";
    return out + "</sheetData></worksheet>";
  };
  // Each fault in the sheet, and shared strings cut short beside one
  // near the cell written, which readers meet first.
  struct Fault {
    std::string what;
    int at;
    std::string cell;
    bool strings_cut = false;
  };
  // The last case holds two faults, a broken cell in row 3 and shared strings cut short. Only the
  // one readers meet first, in the strings, may be reported.
  const std::vector<Fault> faults = {
      {"a cell reference that is none", 299000, "<c r=\"A1A\"><v>1</v></c>"},
      {"a shared string not there", 299000, "<c r=\"B9\" t=\"s\"><v>7</v></c>"},
      {"markup cut short", 299000, "<c r=\"A9\"><v>1</c>"},
      {"markup cut short near the cell written", 3, "<c r=\"A9\"><v>1</c>"},
      {"shared strings cut short", 3, "<c r=\"A9\"><v>1</c>", true},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.what);
    auto parts = workbook_parts({{"S", "<sheetData/>"}}, "<si><t>x</t></si>");
    if (f.strings_cut) parts["xl/sharedStrings.xml"].resize(parts["xl/sharedStrings.xml"].size() * 2 / 3);
    // The package is first written with an empty sheet, whose entry is then replaced by the large
    // one already compressed in stretches.
    write_package(root_ / "big.xlsx", parts);
    auto part = tools::ooxml::deflate_stretched(rows(f.at, f.cell));
    ASSERT_TRUE(part) << part.error();
    // Makes sure that the sheet really is split into many stretches; with only a few, the test
    // would not exercise what it is for.
    ASSERT_GT(part->stretches.size(), 8u);
    ASSERT_TRUE(update_zip(root_ / "big.xlsx", {{"xl/worksheets/sheet1.xml", std::nullopt, 1, std::move(*part)}}));
    const std::string before = get("big.xlsx");
    const std::string refusal = text(call(excel_read_spec(), {{"path", "big.xlsx"}}));
    // Where the strings are cut, the prefix must name them, which proves that the reader reported
    // that fault and not the broken cell.
    ASSERT_TRUE(refusal.starts_with(f.strings_cut ? "execution error: shared strings: " : "execution error: ")) << refusal;
    // B2 lies at the top of the sheet while most faults are in row 299,000, so the writer has to
    // check rows far past the one it changes before it leaves a new file.
    EXPECT_EQ(text(call(excel_write_spec(), {{"path", "big.xlsx"}, {"cells", json::array({{{"cell", "B2"}, {"value", 1}}})}})),
              refusal);
    EXPECT_EQ(get("big.xlsx"), before);
  }
  // So is a fault in rows past those a write into a small sheet reads.
  write_package(root_ / "small.xlsx",
                workbook_parts({{"S", "<sheetData>" + plain_rows(4) + "<row r=\"5\"><c r=\"A1A\"><v>1</v></c></row></sheetData>"}}));
  const std::string before = get("small.xlsx");
  // The write goes to row 2 and the bad reference stands in row 5, after it. The words are spelled
  // out here instead of being taken from a read.
  EXPECT_EQ(text(call(excel_write_spec(), {{"path", "small.xlsx"}, {"cells", json::array({{{"cell", "B2"}, {"value", 1}}})}})),
            "execution error: invalid cell reference: A1A");
  EXPECT_EQ(get("small.xlsx"), before);
}

}  // namespace
