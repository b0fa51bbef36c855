// Workbooks that would cost a reader gigabytes: each test runs in a child
// with bounded memory, so a fault shows as a kill, not a lost machine.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>

#include "support/bounded_child.h"
#include "data_fixture.h"
#include "tools/data/describe.h"
#include "tools/data/preprocess.h"
#include "tools/data/query.h"
#include "tools/data/xlsx_edit.h"
#include "tools/data/xlsx_reader.h"
#include "tools/data/excel.h"

using namespace pennorak;
using namespace pennorak::testing;
using namespace pennorak::tools;
using nlohmann::json;

namespace {

constexpr std::size_t kMiB = std::size_t(1) << 20;

class SheetBoundsTest : public ProjectTest {
 protected:
  // What excel_read, excel_describe and data_query answer for a workbook, a line each.
  std::string tool_answers(const std::string& path) {
    std::string s = text(call(excel_read_spec(), {{"path", path}})) + "\n";
    s += text(call(excel_describe_spec(), {{"path", path}})) + "\n";
    s += text(call(data_query_spec(), {{"sources", json::array({{{"name", "t"}, {"path", path}}})},
                                       {"sql", "SELECT 1"}})) + "\n";
    return s;
  }
  // The sheetData of rows of ten cells, numbers and inline strings by turns.
  static std::string ten_column_rows(int height) {
    std::string rows;
    for (int r = 1; r <= height; ++r) {
      rows += "<row r=\"" + std::to_string(r) + "\">";
      for (int c = 0; c < 10; ++c) {
        std::string ref = data::column_letters(c) + std::to_string(r);
        if (c % 2) rows += "<c r=\"" + ref + "\" t=\"inlineStr\"><is><t>w" + std::to_string((r * 7 + c) % 1000) + "</t></is></c>";
        else rows += "<c r=\"" + ref + "\"><v>" + std::to_string(r * 0.25 + c) + "</v></c>";
      }
      rows += "</row>";
    }
    return "<sheetData>" + rows + "</sheetData>";
  }
};

// The bound counts the cells a reader makes (those holding values, and the
// empty ones only where it makes them), not the box around them.
TEST_F(SheetBoundsTest, TheReadersBoundCountsTheCellsTheyMakeNotTheBoxAroundThem) {
  // 1.6 KB on disk: one value in A1 and one in the last cell of a sheet.
  write_package(root_ / "corners.xlsx",
                workbook_parts({{"S", "<sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c></row><row r=\"1048576\">"
                                      "<c r=\"XFD1048576\"><v>2</v></c></row></sheetData>"}}));
  // 1,000 rows of two columns and one value at XFD.
  std::string rows;
  for (int r = 1; r <= 1000; ++r) {
    rows += fmt::format("<row r=\"{0}\"><c r=\"A{0}\"><v>{0}</v></c><c r=\"B{0}\"><v>1</v></c>", r);
    if (r == 500) rows += "<c r=\"XFD500\"><v>9</v></c>";
    rows += "</row>";
  }
  write_package(root_ / "far.xlsx", workbook_parts({{"S", "<sheetData>" + rows + "</sheetData>"}}));
  // 700 rows each reaching XFD: the rows alone come to 11.5 M cells.
  rows.clear();
  for (int r = 1; r <= 700; ++r) rows += fmt::format("<row r=\"{0}\"><c r=\"A{0}\"><v>1</v></c><c r=\"XFD{0}\"><v>2</v></c></row>", r);
  write_package(root_ / "wide.xlsx", workbook_parts({{"S", "<sheetData>" + rows + "</sheetData>"}}));
  rows = {};
  std::string out = run_bounded([&] {
    std::string s;
    for (const char* name : {"corners.xlsx", "far.xlsx", "wide.xlsx"}) {
      s += std::string(name) + ":";
      auto read = call(excel_read_spec(), {{"path", name}});
      if (read) {
        std::size_t longest = 0, widest = 0;
        for (std::size_t r = 0; r < (*read)["rows"].size(); ++r)
          if ((*read)["rows"][r].size() > widest) widest = (*read)["rows"][r].size(), longest = r;
        s += fmt::format(" read {} rows, the longest {} of {} cells, {} bytes;", (*read)["rows"].size(), longest, widest,
                         read->dump().size());
      } else {
        s += " read: " + text(read) + ";";
      }
      auto described = call(excel_describe_spec(), {{"path", name}, {"preview_rows", 1}});
      s += described ? fmt::format(" described {}x{};", (*described)["rows"].dump(), (*described)["cols"].dump())
                     : " described: " + text(described) + ";";
      auto queried = call(data_query_spec(), {{"sources", json::array({{{"name", "t"}, {"path", name}}})},
                                              {"sql", "SELECT COUNT(*) AS n FROM t"}});
      s += " queried: " + (queried ? (*queried)["data"][0]["n"].get<std::string>() : text(queried)) + "\n";
    }
    return s;
  }, kAddressSanitizer ? 4096 * kMiB : 1536 * kMiB);  // the engine maps much it never touches
  EXPECT_EQ(out,
            "corners.xlsx: read 1048576 rows, the longest 1048575 of 16384 cells, 3194905 bytes; described 1048576x16384; "
            "queried: Int64(1048575)\n"
            "far.xlsx: read 1000 rows, the longest 499 of 16384 cells, 61062 bytes; described 1000x16384; "
            "queried: Int64(999)\n"
            "wide.xlsx: read: execution error: the sheet's rows come to 11469500 cells with the empty ones between their "
            "values, more than the 10000000 cells read here; excel_read answers with the whole sheet: query a sheet this "
            "large with data_query, or preview it with excel_describe; described 700x16384; queried: Int64(699)\n");
  // A reader that writes every cell of the box still counts them all.
  EXPECT_EQ(text(call(excel_normalize_spec(), {{"path", "corners.xlsx"}, {"out_path", "o.csv"}})),
            "execution error: the sheet's used range spans 1048576 rows and 16384 columns (17179869184 cells), more "
            "than the 10000000 cells read here");
}

// The sheet a spreadsheet program makes of one write far out beside a
// large table is read as before, by every reader.
TEST_F(SheetBoundsTest, AOneCellWriteBesideALargeTableLeavesItReadable) {
  std::string rows;
  for (int r = 1; r <= 200000; ++r) {
    rows += "<row r=\"" + std::to_string(r) + "\">";
    for (int c = 0; c < 10; ++c) rows += "<c r=\"" + data::column_letters(c) + std::to_string(r) + "\"><v>" + std::to_string(r + c) + "</v></c>";
    rows += "</row>";
  }
  write_package(root_ / "big.xlsx", workbook_parts({{"Data", "<sheetData>" + rows + "</sheetData>"}}));
  rows = {};
  ASSERT_TRUE(call(excel_write_spec(), {{"path", "big.xlsx"}, {"cells", json::array({{{"cell", "AZ5"}, {"value", "x"}}})}}));
  std::string out = run_bounded([&] {
    std::string s;
    auto read = call(excel_read_spec(), {{"path", "big.xlsx"}});
    s += read ? fmt::format("{} rows, row 5 of {} cells, row 6 of {}\n", (*read)["rows"].size(), (*read)["rows"][4].size(),
                            (*read)["rows"][5].size())
              : text(read) + "\n";
    auto described = call(excel_describe_spec(), {{"path", "big.xlsx"}});
    s += described ? fmt::format("{}x{}\n", (*described)["rows"].dump(), (*described)["cols"].dump()) : text(described) + "\n";
    auto queried = call(data_query_spec(), {{"sources", json::array({{{"name", "t"}, {"path", "big.xlsx"}}})},
                                            {"sql", "SELECT COUNT(*) AS n, MAX(column_52) AS x FROM t"}});
    s += queried ? queried->dump() : text(queried);
    return s;
  }, kAddressSanitizer ? 4096 * kMiB : 2048 * kMiB);
  EXPECT_EQ(out, "200000 rows, row 5 of 52 cells, row 6 of 10\n200000x52\n"
                 "{\"data\":[{\"n\":\"Int64(199999)\",\"x\":\"String(\\\"x\\\")\"}],\"rows\":1}");
}

TEST_F(SheetBoundsTest, CellsRepeatingALongSharedStringAreRefusedByEveryReader) {
  // 20,000 cells of some 25 bytes each, all naming one string of 32,000
  // characters: 640 MB of text from a sheet of 600 KB.
  std::string rows;
  for (int r = 1; r <= 2000; ++r) {
    rows += "<row r=\"" + std::to_string(r) + "\">";
    for (char c = 'A'; c <= 'J'; ++c) rows += std::string("<c r=\"") + c + std::to_string(r) + "\" t=\"s\"><v>0</v></c>";
    rows += "</row>";
  }
  write_package(root_ / "repeat.xlsx",
                workbook_parts({{"S", "<sheetData>" + rows + "</sheetData>"}}, "<si><t>" + std::string(32000, 'x') + "</t></si>"));
  auto named = workbook_parts({{"S", "<sheetData>" + rows.substr(0, rows.find("<row r=\"201\"")) + "</sheetData>"}},
                              "<si><t>" + std::string(32000, 'x') + "</t></si>");
  std::string sheets;
  for (int i = 1; i <= 100; ++i) sheets += fmt::format("<sheet name=\"S{0}\" sheetId=\"{0}\" r:id=\"rId1\"/>", i);
  std::string& book = named["xl/workbook.xml"];
  const std::size_t first = book.find("<sheet ");
  book.replace(first, book.find("</sheets>") - first, sheets);
  write_package(root_ / "named.xlsx", named);
  // Letters that do not pack well, so the strings' part is no bomb itself.
  std::string once, texts;
  std::uint32_t seed = 1;
  for (int i = 0; i < 2200; ++i) {
    once += fmt::format("<row r=\"{0}\"><c r=\"A{0}\" t=\"s\"><v>{1}</v></c></row>", i + 1, i);
    std::string text(32000, 'a');
    for (char& c : text) c = static_cast<char>('a' + ((seed = seed * 1664525 + 1013904223) >> 24) % 26);
    texts += "<si><t>" + text + "</t></si>";
  }
  write_package(root_ / "distinct.xlsx", workbook_parts({{"S", "<sheetData>" + once + "</sheetData>"}}, texts));
  const std::string refusal =
      "the cells of part xl/worksheets/sheet1.xml repeat the shared strings past 67108864 bytes of text, 16 times the "
      "size of the sheets read and the strings; refusing to read a likely bomb";
  std::string out = run_bounded([&] {
    std::string s = tool_answers("repeat.xlsx");
    auto wb = data::XlsxWorkbook::open(root_ / "repeat.xlsx");
    auto cells = wb->read_sheet_at(0);
    s += cells ? std::string("cells") : cells.error();
    // 100 sheets naming one part of 2,000 such cells, 64 MB of text each:
    // the bound holds for the workbook's readings together.
    auto wide = data::XlsxWorkbook::open(root_ / "named.xlsx");
    std::vector<data::SheetContents> kept;
    for (std::size_t i = 0; i < wide->sheet_names().size(); ++i) {
      auto read = wide->read_sheet_at(i);
      if (!read) {
        s += "\nsheet " + std::to_string(i + 1) + ": " + read.error();
        break;
      }
      kept.push_back(std::move(*read));
    }
    return s;
  });
  EXPECT_EQ(out, "execution error: " + refusal + "\nexecution error: " + refusal + "\nexecution error: " + refusal +
                     "\n" + refusal + "\nsheet 2: " + refusal);
  // Long texts each named once are the strings' own size, not a bomb.
  out = run_bounded([&] {
    auto distinct = data::XlsxWorkbook::open(root_ / "distinct.xlsx");
    if (!distinct) return distinct.error();
    auto all = distinct->read_sheet_at(0);
    return all ? std::to_string(all->cells.size()) + " cells" : all.error();
  }, kAddressSanitizer ? 3ull << 30 : 1ull << 30);
  EXPECT_EQ(out, "2200 cells");
}

TEST_F(SheetBoundsTest, ReadersTakeAtMostAFixedAmountOfTextFromTheSharedStrings) {
  // Some 100 MiB of distinct strings in a workbook of well under a
  // megabyte, named by 40,000 cells: 1.3 GB of text, within sixteen times
  // the parts' size but far past what an answer may hold.
  std::string texts, rows;
  std::uint32_t seed = 7;
  constexpr int kStrings = 3200;
  for (int i = 0; i < kStrings; ++i) {
    std::string head(200, 'a');
    for (char& c : head) c = static_cast<char>('a' + ((seed = seed * 1664525 + 1013904223) >> 24) % 26);
    texts += "<si><t>" + head + std::string(32500, 'x') + "</t></si>";
  }
  for (int r = 1; r <= 4000; ++r) {
    rows += fmt::format("<row r=\"{}\">", r);
    for (int c = 0; c < 10; ++c) rows += fmt::format("<c r=\"{}{}\" t=\"s\"><v>{}</v></c>", data::column_letters(c), r, (r * 10 + c) % kStrings);
    rows += "</row>";
  }
  write_package(root_ / "strings.xlsx", workbook_parts({{"S", "<sheetData>" + rows + "</sheetData>"}}, texts));
  texts = rows = {};
  ASSERT_LT(fs::file_size(root_ / "strings.xlsx"), 2 * kMiB);
  const std::string refusal =
      "execution error: the cells of part xl/worksheets/sheet1.xml take more than 268435456 bytes of text from the "
      "shared strings, the most a reading holds; refusing to read a likely bomb";
  const std::string before = get("strings.xlsx");
  std::string out = run_bounded([&] {
    return tool_answers("strings.xlsx") +
           text(call(excel_write_spec(), {{"path", "strings.xlsx"}, {"cells", json::array({{{"cell", "K9"}, {"value", 1}}})}}));
  }, kAddressSanitizer ? 4096 * kMiB : 1024 * kMiB);
  // The writer refuses it alike, and leaves it as it was.
  EXPECT_EQ(out, refusal + "\n" + refusal + "\n" + refusal + "\n" + refusal);
  EXPECT_TRUE(get("strings.xlsx") == before) << "the workbook changed";
}

TEST_F(SheetBoundsTest, TheWriterRefusesASharedStringTheReadersRefuseWithTheirText) {
  // A1 names a shared string longer than a cell holds.
  std::string big(1u << 20, 'a');
  std::uint32_t seed = 3;
  for (char& c : big) c = static_cast<char>('a' + ((seed = seed * 1664525 + 1013904223) >> 24) % 26);
  write_package(root_ / "long.xlsx", workbook_parts({{"S", "<sheetData><row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c>"
                                                           "</row></sheetData>"}}, "<si><t>" + big + "</t></si>"));
  const std::string refusal = "execution error: the text of A1 has 1048576 characters, more than the 32,767 a cell holds";
  EXPECT_EQ(tool_answers("long.xlsx"), refusal + "\n" + refusal + "\n" + refusal + "\n");
  const std::string before = get("long.xlsx");
  EXPECT_EQ(text(call(excel_write_spec(), {{"path", "long.xlsx"}, {"cells", json::array({{{"cell", "B1"}, {"value", 1}}})}})),
            refusal);
  EXPECT_TRUE(get("long.xlsx") == before) << "the workbook changed";
  // A write replacing the cell leaves a workbook every reader reads.
  ASSERT_TRUE(call(excel_write_spec(), {{"path", "long.xlsx"}, {"cells", json::array({{{"cell", "A1"}, {"value", "k"}}})}}));
  EXPECT_EQ(text(call(excel_read_spec(), {{"path", "long.xlsx"}})), "OK {\"rows\":[[\"k\"]],\"sheet\":\"S\"}");
}

TEST_F(SheetBoundsTest, AQueryOverASheetReachingColumnXFDLoadsTheColumnsHoldingValues) {
  // Values in A, M and XFD only: the table has the three columns, named as
  // in the whole sheet (M has no header), and no 16,381 empty ones.
  write_package(root_ / "wide.xlsx",
                workbook_parts({{"S", "<sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>a</t></is></c>"
                                      "<c r=\"XFD1\" t=\"inlineStr\"><is><t>z</t></is></c></row><row r=\"2\">"
                                      "<c r=\"A2\"><v>1</v></c><c r=\"M2\"><v>3</v></c><c r=\"XFD2\"><v>2</v></c></row>"
                                      "</sheetData>"}}));
  const json source = json::array({{{"name", "t"}, {"path", "wide.xlsx"}}});
  std::string out = run_bounded([&] {
    std::string s = text(call(data_query_spec(), {{"sources", source}, {"sql", "SELECT COUNT(*) AS n FROM t"}})) + "\n";
    s += text(call(data_query_spec(), {{"sources", source}, {"sql", "SELECT * FROM t"}})) + "\n";
    s += text(call(data_query_spec(), {{"sources", source}, {"sql", "SELECT b FROM t"}}));
    return s;
  }, kAddressSanitizer ? 1024 * kMiB : 256 * kMiB);
  EXPECT_EQ(out, "OK {\"data\":[{\"n\":\"Int64(1)\"}],\"rows\":1}\n"
                 "OK {\"data\":[{\"a\":\"String(\\\"1\\\")\",\"column_13\":\"String(\\\"3\\\")\",\"z\":\"String(\\\"2\\\")\"}],\"rows\":1}\n"
                 "execution error: Binder Error: Referenced column \"b\" not found in FROM clause!\nCandidate bindings: \"a\"\n\n"
                 "LINE 1: SELECT b FROM t\n               ^\n可用表结构: t: [\"a\", \"column_13\", \"z\"]\n"
                 "提示: 结构不规则的 Excel 请先用 excel_describe / excel_normalize 清洗为 CSV 再查询");
}

TEST_F(SheetBoundsTest, TheBoundCountsTheCellsOfTheRange) {
  // 10,000,000 cells: 10000 rows by 1000 columns, two values.
  write_package(root_ / "edge.xlsx",
                workbook_parts({{"S", "<sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c></row><row r=\"10000\">"
                                      "<c r=\"ALL10000\"><v>2</v></c></row></sheetData>"}}));
  auto wb = data::XlsxWorkbook::open(root_ / "edge.xlsx");
  auto cells = wb->read_sheet_at(0);
  data::RangeBox box;
  for (const auto& c : cells->cells) box.widen(c.row, c.col);
  EXPECT_EQ(box.height, 10000u);
  EXPECT_EQ(box.width, 1000u);
  EXPECT_TRUE(box.check());
  box.widen(10000, 0);
  EXPECT_EQ(box.check().error(),
            "the sheet's used range spans 10001 rows and 1000 columns (10001000 cells), more than the 10000000 cells "
            "read here");
}

TEST_F(SheetBoundsTest, ARowOfMillionsOfCellsIsRefusedByEveryToolWithinABoundedAddressSpace) {
  if (std::system("command -v /usr/bin/python3 >/dev/null") != 0) GTEST_SKIP() << "python3 missing";
  // One row of millions of empty cells, stored rather than deflated so no
  // bomb check stops it first: without references, and all naming A1.
  put_file(root_ / "row.py", R"py(import sys, zipfile
src = zipfile.ZipFile(sys.argv[1])
parts = {e.filename: src.read(e) for e in src.infolist()}
src.close()
parts["xl/worksheets/sheet1.xml"] = ('<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">'
    '<sheetData><row r="1">' + sys.argv[2] * int(sys.argv[3]) + '</row></sheetData></worksheet>').encode()
out = zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_STORED)
for name, data in parts.items(): out.writestr(name, data)
out.close()
)py");
  const std::vector<std::pair<std::string, std::string>> rows = {{"'<c/>' 4000000", "bare.xlsx"},
                                                                 {"'<c r=\"A1\"/>' 3000000", "same.xlsx"}};
  for (const auto& [cells, name] : rows) {
    SCOPED_TRACE(name);
    write_package(root_ / name, workbook_parts({{"S", "<sheetData/>"}}));
    const std::string cmd = "/usr/bin/python3 '" + (root_ / "row.py").string() + "' '" + (root_ / name).string() + "' " + cells;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    ASSERT_GT(fs::file_size(root_ / name), 15 * kMiB);
    const std::string before = get(name);
    std::string out = run_bounded([&] {
      std::string s = text(call(excel_read_spec(), {{"path", name}})) + "\n";
      s += text(call(excel_describe_spec(), {{"path", name}})) + "\n";
      s += text(call(data_query_spec(), {{"sources", json::array({{{"name", "t"}, {"path", name}}})},
                                         {"sql", "SELECT 1"}})) + "\n";
      s += text(call(excel_write_spec(), {{"path", name}, {"cells", json::array({{{"cell", "A2"}, {"value", 1}}})}}));
      return s;
    }, kAddressSanitizer ? 1024 * kMiB : 256 * kMiB);  // the sanitizer holds freed blocks back
    const std::string limit = "row 1 of part xl/worksheets/sheet1.xml holds more than 16384 cells, the most a sheet row holds";
    EXPECT_EQ(out, "execution error: " + limit + "\nexecution error: " + limit + "\nexecution error: " + limit +
                       "\nexecution error: " + limit);
    EXPECT_TRUE(get(name) == before) << "the workbook changed";
  }
}

TEST_F(SheetBoundsTest, ExcelReadOfTwoMillionCellsBuildsItsAnswerAsItReadsAndGivesMemoryBack) {
  // AddressSanitizer keeps freed memory in quarantine and pads every block,
  // so the amounts mean something only in a plain build.
  if (kAddressSanitizer) GTEST_SKIP() << "memory amounts are measured in a build without AddressSanitizer";
  write_package(root_ / "big.xlsx", workbook_parts({{"Data", ten_column_rows(200000)}}));
  std::string out = run_bounded([&] {
    std::ofstream("/proc/self/clear_refs") << "5";  // peak resident size starts again from here
    const std::size_t before = proc_status_bytes(0, "VmRSS");
    std::size_t cells = 0;
    {
      auto r = call(excel_read_spec(), {{"path", "big.xlsx"}});
      if (!r) return r.error().text();
      for (const auto& row : (*r)["rows"]) cells += row.size();
    }
    malloc_trim(0);  // as the turn's tool step does after a large answer
    const std::size_t peak = proc_status_bytes(0, "VmHWM"), after = proc_status_bytes(0, "VmRSS");
    return json({{"cells", cells}, {"peak_mib", (peak - before) / kMiB}, {"kept_mib", (after - before) / kMiB}}).dump();
  }, 2048 * kMiB);
  auto measured = json::parse(out, nullptr, false);
  ASSERT_FALSE(measured.is_discarded()) << out;
  EXPECT_EQ(measured["cells"], 2000000);
  EXPECT_LT(measured["peak_mib"].get<int>(), 300) << out;
  EXPECT_LT(measured["kept_mib"].get<int>(), 40) << out;
}

// A query over a table of several of the engine's row groups, within a
// bounded address space: the engine, short of room, answers or refuses,
// and does not end the process.
TEST_F(SheetBoundsTest, AQueryOverALargeSheetAnswersWithinABoundedAddressSpace) {
  const std::string rows = ten_column_rows(260000);
  for (std::size_t budget : {384 * kMiB, 448 * kMiB, 512 * kMiB, 640 * kMiB, 1024 * kMiB}) {
    write_package(root_ / "rows.xlsx", workbook_parts({{"Data", rows}}));
    std::string out = run_bounded([&] {
      return text(call(data_query_spec(), {{"sources", json::array({{{"name", "t"}, {"path", "rows.xlsx"}}})},
                                           {"sql", "SELECT count(*) AS n FROM t"}}));
    }, kAddressSanitizer ? budget * 4 : budget);
    EXPECT_EQ(out.find("child died: signal"), std::string::npos) << budget / kMiB << " MiB: " << out;
  }
}

TEST_F(SheetBoundsTest, ExcelDescribeKeepsWhatItShowsWhateverTheRows) {
  if (kAddressSanitizer) GTEST_SKIP() << "memory amounts are measured in a build without AddressSanitizer";
  write_package(root_ / "small.xlsx", workbook_parts({{"Data", ten_column_rows(20000)}}));
  write_package(root_ / "large.xlsx", workbook_parts({{"Data", ten_column_rows(200000)}}));
  auto peak_of = [&](const std::string& name) {
    return run_bounded([&] {
      std::ofstream("/proc/self/clear_refs") << "5";
      const std::size_t before = proc_status_bytes(0, "VmRSS");
      auto r = call(excel_describe_spec(), {{"path", name}});
      if (!r) return r.error().text();
      return json({{"rows", (*r)["rows"]}, {"peak_mib", (proc_status_bytes(0, "VmHWM") - before) / kMiB}}).dump();
    }, 2048 * kMiB);
  };
  auto small = json::parse(peak_of("small.xlsx"), nullptr, false), large = json::parse(peak_of("large.xlsx"), nullptr, false);
  ASSERT_FALSE(small.is_discarded() || large.is_discarded());
  EXPECT_EQ(small["rows"], 20000);
  EXPECT_EQ(large["rows"], 200000);
  // Ten times the rows, about the same memory: the part is read through a
  // window and only the rows shown are kept.
  EXPECT_LT(large["peak_mib"].get<int>(), 48) << large.dump();
  EXPECT_LT(large["peak_mib"].get<int>(), small["peak_mib"].get<int>() + 16) << small.dump() << large.dump();
}

}  // namespace

namespace {

// A sheet at the format's row limit, 1,048,576 rows of ten columns (330 MB
// of XML, past what a part read whole may hold): a header of texts, then
// numbers and inline strings, with row 5 after row 6 and row 100 missing.
void write_row_limit_book(const fs::path& book, const fs::path& scratch, std::uint64_t& xml_size) {
  fs::create_directories(scratch);
  auto parts = workbook_parts({{"Data", "<sheetData/>"}});
  const std::string& sheet = parts["xl/worksheets/sheet1.xml"];
  std::FILE* f = std::fopen((scratch / "sheet1.xml").c_str(), "w");
  ASSERT_TRUE(f);
  std::fputs(sheet.substr(0, sheet.find("<sheetData/>")).c_str(), f);
  std::fputs("<sheetData><row r=\"1\">", f);
  for (int c = 0; c < 10; ++c)
    std::fputs(fmt::format("<c r=\"{0}1\" t=\"inlineStr\"><is><t>{1}</t></is></c>", data::column_letters(c),
                           static_cast<char>('a' + c)).c_str(), f);
  std::fputs("</row>", f);
  std::string rows;
  auto row = [&](int r) {
    rows += fmt::format("<row r=\"{0}\"><c r=\"A{0}\"><v>{0}</v></c><c r=\"B{0}\" t=\"inlineStr\"><is><t>n{1}</t></is></c>",
                        r, r % 1000);
    for (int c = 2; c < 10; ++c) fmt::format_to(std::back_inserter(rows), "<c r=\"{}{}\"><v>{}</v></c>", data::column_letters(c), r, r % 97 + c);
    rows += "</row>";
  };
  for (int r = 2; r <= 1048576; ++r) {
    if (r == 100) continue;
    if (r == 5) row(6);
    else if (r == 6) row(5);
    else row(r);
    if (rows.size() > (1 << 20)) std::fputs(rows.c_str(), f), rows.clear();
  }
  std::fputs((rows + "</sheetData></worksheet>").c_str(), f);
  std::fclose(f);
  std::vector<tools::ooxml::ZipWriteEntry> entries;
  for (const auto& [name, bytes] : parts) {
    if (name == "xl/worksheets/sheet1.xml") {
      entries.push_back({name, scratch / "sheet1.xml"});
      continue;
    }
    const fs::path file = scratch / std::to_string(entries.size());
    put_file(file, bytes);
    entries.push_back({name, file});
  }
  ASSERT_TRUE(tools::ooxml::write_zip(book, entries, 0));
  xml_size = fs::file_size(scratch / "sheet1.xml");
  ASSERT_GT(xml_size, 300ull << 20);
  fs::remove_all(scratch);
}

}  // namespace

// excel_describe and data_query read a sheet of the format's whole height
// within a bounded address space, the first keeping little whatever the
// rows; excel_read, whose answer is the whole sheet, refuses it and says
// where such a sheet is read.
TEST_F(SheetBoundsTest, ASheetAtTheRowLimitIsDescribedAndQueriedWithinABoundedAddressSpace) {
  if (kAddressSanitizer) GTEST_SKIP() << "memory amounts are measured in a build without AddressSanitizer";
  std::uint64_t xml_size = 0;
  write_row_limit_book(root_ / "max.xlsx", dir_.path() / "scratch", xml_size);
  if (HasFatalFailure()) return;
  std::string out = run_bounded([&] {
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::size_t before = proc_status_bytes(0, "VmRSS");
    auto d = call(excel_describe_spec(), {{"path", "max.xlsx"}, {"preview_rows", 6}});
    const std::size_t described_peak = proc_status_bytes(0, "VmHWM") - before;
    std::string s = d ? json({{"rows", (*d)["rows"]}, {"cols", (*d)["cols"]}, {"preview", (*d)["preview"]},
                              {"header", (*d)["suggested_header_row"]}}).dump()
                      : text(d);
    s += fmt::format("\ndescribe kept under 64 MiB: {}\n", described_peak < 64 * kMiB);
    const json source = json::array({{{"name", "t"}, {"path", "max.xlsx"}}});
    s += text(call(data_query_spec(), {{"sources", source},
                                       {"sql", "SELECT count(*) AS n, sum(TRY_CAST(a AS BIGINT)) AS total, "
                                               "count(*) FILTER (WHERE a = '') AS blank, max(j) AS j FROM t"}})) + "\n";
    s += text(call(data_query_spec(), {{"sources", source}, {"sql", "SELECT a, b FROM t LIMIT 5"}})) + "\n";
    s += text(call(excel_read_spec(), {{"path", "max.xlsx"}}));
    return s;
  }, 1024 * kMiB);
  // The preview in sheet order, row 5 before row 6; the sum of 2 to
  // 1,048,576 without the missing 100.
  json preview = json::array({{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}});
  for (int r = 2; r <= 6; ++r) {
    json row = {std::to_string(r), "n" + std::to_string(r)};
    for (int c = 2; c < 10; ++c) row.push_back(std::to_string(r % 97 + c));
    preview.push_back(row);
  }
  const std::uint64_t total = 1048576ull * 1048577 / 2 - 1 - 100;
  json first = json::array();
  for (int r = 2; r <= 6; ++r) first.push_back({{"a", fmt::format("String(\"{}\")", r)}, {"b", fmt::format("String(\"n{}\")", r)}});
  EXPECT_EQ(out,
            json({{"rows", 1048576}, {"cols", 10}, {"preview", preview}, {"header", 0}}).dump() +
                "\ndescribe kept under 64 MiB: true\n"
                "OK {\"data\":[{\"blank\":\"Int64(1)\",\"j\":\"String(\\\"99\\\")\",\"n\":\"Int64(1048575)\",\"total\":"
                "\"Int128(" + std::to_string(total) + ")\"}],\"rows\":1}\n"
                "OK " + json({{"data", first}, {"rows", 5}}).dump() + "\n"
                "execution error: part xl/worksheets/sheet1.xml expands to " + std::to_string(xml_size) +
                " bytes, more than the limit of 268435456 bytes for one part; excel_read answers with the whole sheet: "
                "query a sheet this large with data_query, or preview it with excel_describe");
}
