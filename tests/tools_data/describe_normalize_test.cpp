/*
 * Runs the workbook describe and normalize tools through their specs on small xlsx packages and
 * checks the JSON they return, their error texts and the CSV they write. The fixture puts odd.xlsx
 * into the project root before each test, and tests that need other shapes write their own
 * workbook next to it. Results count rows from the first row that holds a value, while merges keep
 * the sheet's own addresses, so many expectations turn on the difference between the two. The
 * tools are called with paths relative to root_, and the outputs are read back from there.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "data_fixture.h"
#include "tools/data/describe.h"
#include "tools/data/preprocess.h"

using namespace pennorak;
using namespace pennorak::testing;
using namespace pennorak::tools;
using nlohmann::json;

namespace {

// A title row merged over B2:D2, then a header with two blanks and a
// duplicate, then data; values start at B2.
std::string irregular_sheet() {
  // One character over the 80 that a preview cell keeps, so the preview has to cut it while the
  // CSV must keep it whole.
  std::string long_text(81, 'x');
  // The values span B2:E4, a grid of 3 rows and 4 columns. D3 is empty and E3 holds only spaces,
  // so both count as blank headers; C3 equals B3 once its spaces are trimmed, so it counts as a
  // duplicate. AB10:AC11 lies wholly outside the grid.
  return "<sheetData>"
         "<row r=\"2\"><c r=\"B2\" t=\"inlineStr\"><is><t>地区</t></is></c></row>"
         "<row r=\"3\"><c r=\"B3\" t=\"inlineStr\"><is><t>名称</t></is></c><c r=\"C3\" t=\"inlineStr\"><is><t> 名称 </t></is></c>"
         "<c r=\"D3\" t=\"inlineStr\"><is><t></t></is></c><c r=\"E3\" t=\"inlineStr\"><is><t>   </t></is></c></row>"
         "<row r=\"4\"><c r=\"B4\" t=\"inlineStr\"><is><t>" + long_text + "</t></is></c><c r=\"C4\"><v>2</v></c></row>"
         "</sheetData><mergeCells><mergeCell ref=\"B2:D2\"/><mergeCell ref=\"AB10:AC11\"/></mergeCells>";
}

// S2 has no rows at all and serves the empty-sheet cases; S1 comes first and is the sheet read
// when no sheet is named.
class DescribeTest : public ProjectTest {
 protected:
  void SetUp() override { write_package(root_ / "odd.xlsx", workbook_parts({{"S1", irregular_sheet()}, {"S2", "<sheetData/>"}})); }
};

TEST_F(DescribeTest, ReportsShapeMergesPreviewAndWarnings) {
  auto r = call(excel_describe_spec(), {{"path", "odd.xlsx"}, {"preview_rows", 2}});
  ASSERT_TRUE(r) << text(r);
  EXPECT_EQ((*r)["sheets"], json({"S1", "S2"}));
  EXPECT_EQ((*r)["sheet"], "S1");
  EXPECT_EQ((*r)["rows"], 3);
  EXPECT_EQ((*r)["cols"], 4);
  // Merges in the sheet's own addresses, though the grid starts at B2.
  EXPECT_EQ((*r)["merged_regions"],
            json({{{"anchor", "地区"}, {"range", "B2:D2"}}, {{"anchor", ""}, {"range", "AB10:AC11"}}}));
  EXPECT_EQ((*r)["preview"], json({{"地区", "", "", ""}, {"名称", " 名称 ", "", "   "}}));
  // Describe guesses on the unfilled grid, where the title occupies one cell of row 0. Normalize
  // fills the merge first and so arrives at row 0 for the same sheet.
  EXPECT_EQ((*r)["suggested_header_row"], 1);
  // The messages mix two bases: rows count from 0, so 第1行 is sheet row 3, while columns count from
  // 1, so [3, 4] are D and E.
  EXPECT_EQ((*r)["warnings"],
            json({"第1行（推测表头）存在 2 个空表头（第[3, 4]列），直接 SQL 查询会失败，建议先 excel_normalize",
                  "列名「名称」重复 2 次，将被自动改名为 名称_2 等",
                  "存在合并单元格 2 处，建议 excel_normalize（fill_merged=true）填充后再分析",
                  "推测表头不在首行（第1行），data_query 直查会把第0行当表头"}));

  // Without preview_rows all three rows come back, which brings the long cell at row 2, column 0
  // into view.
  auto full = call(excel_describe_spec(), {{"path", "odd.xlsx"}});
  EXPECT_EQ((*full)["preview"][2][0], std::string(80, 'x') + "…");
  // An empty sheet is a success with zero sizes and header row 0, not an error.
  auto empty = call(excel_describe_spec(), {{"path", "odd.xlsx"}, {"sheet", "S2"}});
  EXPECT_EQ(text(empty), "OK {\"cols\":0,\"merged_regions\":[],\"preview\":[],\"rows\":0,\"sheet\":\"S2\",\"sheets\":[\"S1\",\"S2\"],"
                         "\"suggested_header_row\":0,\"warnings\":[]}");
}

TEST_F(DescribeTest, MergesOfAWorkbookByOpenpyxlAreReportedInTheSheetsAddresses) {
  if (std::system("/usr/bin/python3 -c 'import openpyxl' 2>/dev/null") != 0) GTEST_SKIP() << "openpyxl missing";
  // Values from C4 on; merges inside the grid, beside it and wholly above
  // and left of it, where the grid holds no anchor.
  const std::string cmd =
      "/usr/bin/python3 -c 'import openpyxl,sys\n"
      "wb=openpyxl.Workbook(); ws=wb.active\n"
      "ws[\"C4\"]=\"region\"; ws[\"D4\"]=\"amount\"; ws[\"C5\"]=\"north\"; ws[\"D5\"]=3\n"
      "ws.merge_cells(\"C5:C6\"); ws.merge_cells(\"B4:B5\"); ws.merge_cells(\"A1:B2\")\n"
      "wb.save(sys.argv[1])' '" +
      (root_ / "merged.xlsx").string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto r = call(excel_describe_spec(), {{"path", "merged.xlsx"}});
  ASSERT_TRUE(r) << text(r);
  // Parsed from text because nlohmann turns a braced list of pairs that start with strings into an
  // object, not an array of arrays. The number 3 is shown as the string "3", and the merge down to
  // C6 adds no third row.
  EXPECT_EQ((*r)["preview"], json::parse(R"([["region", "amount"], ["north", "3"]])"));
  EXPECT_EQ((*r)["merged_regions"], json({{{"anchor", "north"}, {"range", "C5:C6"}},
                                          {{"anchor", ""}, {"range", "B4:B5"}},
                                          {{"anchor", ""}, {"range", "A1:B2"}}}));
}

TEST_F(DescribeTest, PreviewRowsArgumentAndHelpers) {
  // 0 is raised to one row, but -3, a fraction, a string and null do not shrink the preview. The
  // sheet has only three rows, so 51 and 1000 can show no more than 3.
  const std::vector<std::pair<json, std::size_t>> cases = {{0, 1}, {51, 3}, {1000, 3}, {-3, 3}, {2.5, 3}, {"10", 3}, {nullptr, 3}, {1, 1}};
  for (const auto& [arg, want] : cases)
    EXPECT_EQ((*call(excel_describe_spec(), {{"path", "odd.xlsx"}, {"preview_rows", arg}}))["preview"].size(), want) << arg;
  EXPECT_EQ(cell_ref(0, 0), "A1");
  // Both arguments count from 0, row first: row 4 is 5, and column 27 is one past AA (26), hence
  // AB.
  EXPECT_EQ(cell_ref(4, 27), "AB5");
  // There are 26 + 26 * 26 = 702 names of one or two letters, so index 701 is the last of them and
  // 702 starts the three-letter names.
  EXPECT_EQ(cell_ref(0, 701), "ZZ1");
  EXPECT_EQ(cell_ref(0, 702), "AAA1");
  // Text of exactly the limit is returned without an ellipsis.
  EXPECT_EQ(truncate_cell(std::string(80 * 3 / 3, 'a'), 80), std::string(80, 'a'));
  std::string cjk;
  for (int i = 0; i < 80; ++i) cjk += "中";
  // The limit counts characters, not bytes: these 80 take 240 bytes in UTF-8 and still pass uncut.
  EXPECT_EQ(truncate_cell(cjk, 80), cjk);
  EXPECT_EQ(text(call(excel_describe_spec(), {{"path", "missing.xlsx"}})).substr(0, 14), "sandbox error:");
}

TEST_F(DescribeTest, NormalizeFillsMergesNamesColumnsAndWritesQuotedCsv) {
  auto r = call(excel_normalize_spec(), {{"path", "odd.xlsx"}, {"out_path", "norm/out.csv"}});
  ASSERT_TRUE(r) << text(r);
  // After filling, row 0 (地区 ×3) is the best header guess.
  EXPECT_EQ(text(r), "OK " + json({{"columns", {"地区", "地区_2", "地区_3", "column_4"}},
                                    {"path", (root_ / "norm/out.csv").string()},
                                    {"renamed", {{"地区", "地区_3"}, {"", "column_4"}}},
                                    {"rows", 2}})
                                  .dump());
  // Data cells keep their spaces and full length, each field is quoted, numbers and blanks
  // included, and the two-cell last row is padded to four fields.
  EXPECT_EQ(get("norm/out.csv"),
            "\"地区\",\"地区_2\",\"地区_3\",\"column_4\"\n\"名称\",\" 名称 \",\"\",\"   \"\n\"" + std::string(81, 'x') +
                "\",\"2\",\"\",\"\"\n");

  // Row 2 is the last row of the grid, so no data follows it and its two missing cells become
  // column_3 and column_4.
  auto unfilled = call(excel_normalize_spec(), {{"path", "odd.xlsx"}, {"out_path", "u.csv"}, {"fill_merged", false}, {"header_row", 2}});
  ASSERT_TRUE(unfilled) << text(unfilled);
  EXPECT_EQ((*unfilled)["rows"], 0);
  EXPECT_EQ(get("u.csv"), "\"" + std::string(81, 'x') + "\",\"2\",\"column_3\",\"column_4\"\n");
  // header_row -1, 1.5 and "2" fall back to the suggestion; fill_merged "false" still fills.
  for (const json& h : {json(-1), json(1.5), json("2")})
    EXPECT_EQ((*call(excel_normalize_spec(), {{"path", "odd.xlsx"}, {"out_path", "h.csv"}, {"header_row", h}, {"fill_merged", "false"}}))["columns"][0], "地区");
}

// Merges at the edge of the values, by openpyxl: C5:D6 reaches a column
// past them, A7:A8 a row below them; the cells of each inside the grid
// show its anchor, and the grid stays the values' own.
TEST_F(DescribeTest, NormalizeFillsMergesReachingPastTheValues) {
  if (std::system("/usr/bin/python3 -c 'import openpyxl' 2>/dev/null") != 0) GTEST_SKIP() << "openpyxl missing";
  // The three empty appends move openpyxl's row counter on, so the header lands in row 4 and the
  // grid is A4:C7.
  const std::string cmd =
      "/usr/bin/python3 -c 'import openpyxl,sys\n"
      "wb=openpyxl.Workbook(); ws=wb.active\n"
      "ws.append([]); ws.append([]); ws.append([])\n"
      "ws.append([\"region\",\"n\",\"note\"]); ws.append([\"north\",1,\"x\"]); ws.append([\"south\",2])\n"
      "ws[\"A7\"]=\"east\"\n"
      "ws.merge_cells(\"C5:D6\"); ws.merge_cells(\"A7:A8\")\n"
      "wb.save(sys.argv[1])' '" +
      (root_ / "edge.xlsx").string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto r = call(excel_normalize_spec(), {{"path", "edge.xlsx"}, {"out_path", "edge.csv"}, {"header_row", 0}});
  ASSERT_TRUE(r) << text(r);
  EXPECT_EQ((*r)["columns"], json({"region", "n", "note"}));
  EXPECT_EQ((*r)["rows"], 3);
  // C6 takes "x" from its anchor C5, giving the south row its third field. Column D and row 8 lie
  // outside the grid, so there is no fourth field and no row after east.
  EXPECT_EQ(get("edge.csv"),
            "\"region\",\"n\",\"note\"\n\"north\",\"1\",\"x\"\n\"south\",\"2\",\"x\"\n\"east\",\"\",\"\"\n");
  // Unfilled, the grid is the values' own.
  auto unfilled = call(excel_normalize_spec(), {{"path", "edge.xlsx"}, {"out_path", "u.csv"}, {"header_row", 0}, {"fill_merged", false}});
  ASSERT_TRUE(unfilled) << text(unfilled);
  EXPECT_EQ((*unfilled)["rows"], 3);
  EXPECT_EQ((*unfilled)["columns"], json({"region", "n", "note"}));
}

// A merge fills only cells the grid of values already has: it adds no
// row, column or cell, however far it reaches.
TEST_F(DescribeTest, NormalizeFillsMergesOnlyWithinTheGrid) {
  auto inline_cell = [](const std::string& ref, const std::string& t) {
    return "<c r=\"" + ref + "\" t=\"inlineStr\"><is><t>" + t + "</t></is></c>";
  };
  // A title over A1:J1 above a table of five columns.
  std::string title = "<sheetData><row r=\"1\">" + inline_cell("A1", "Sales report 2024") + "</row><row r=\"2\">";
  // Adding 32 turns an ASCII capital into its small letter, so A2 to E2 hold a to e.
  for (char c = 'A'; c <= 'E'; ++c) title += inline_cell(std::string(1, c) + "2", std::string(1, static_cast<char>(c + 32)));
  title += "</row><row r=\"3\"><c r=\"A3\"><v>1</v></c><c r=\"E3\"><v>5</v></c></row>"
           "<row r=\"4\"><c r=\"A4\"><v>2</v></c></row></sheetData><mergeCells><mergeCell ref=\"A1:J1\"/></mergeCells>";
  write_package(root_ / "title.xlsx", workbook_parts({{"S", title}}));
  // A vertical merge running past the last row.
  write_package(root_ / "tall.xlsx",
                workbook_parts({{"S", "<sheetData><row r=\"1\">" + inline_cell("A1", "k") + inline_cell("B1", "v") +
                                          "</row><row r=\"2\">" + inline_cell("A2", "x") +
                                          "<c r=\"B2\"><v>1</v></c></row></sheetData><mergeCells>"
                                          "<mergeCell ref=\"A2:A9\"/></mergeCells>"}}));
  // A title merged over a whole row, above 1,000 rows of two columns.
  std::string wide = "<sheetData><row r=\"1\">" + inline_cell("A1", "T") + "</row><row r=\"2\">" + inline_cell("A2", "k") +
                     inline_cell("B2", "v") + "</row>";
  // Rows 3 to 1000 make the 998 data rows expected below.
  for (int r = 3; r <= 1000; ++r) wide += fmt::format("<row r=\"{0}\"><c r=\"A{0}\"><v>{0}</v></c><c r=\"B{0}\"><v>1</v></c></row>", r);
  wide += "</sheetData><mergeCells><mergeCell ref=\"A1:XFD1\"/></mergeCells>";
  write_package(root_ / "wide.xlsx", workbook_parts({{"S", wide}}));
  // A merge over the whole sheet.
  write_package(root_ / "huge.xlsx",
                workbook_parts({{"S", "<sheetData><row r=\"1\">" + inline_cell("A1", "a") +
                                          "</row></sheetData><mergeCells><mergeCell ref=\"A1:XFD1048576\"/></mergeCells>"}}));
  // A null header_row means the argument is left out, so the tool has to suggest the row itself.
  struct Case {
    std::string path;
    json header_row;
    json columns;
    std::size_t rows;
    std::string head;  // the CSV's first lines
  };
  // Filled across A1:E1, the title takes all five columns of row 0, yet the suggestion must still
  // pick row 1. With header_row 0 the title is used as the header, its repeats are numbered, and
  // the a to e row becomes data, giving 3 rows.
  const std::vector<Case> cases = {
      {"title.xlsx", json(), {"a", "b", "c", "d", "e"}, 2, "\"a\",\"b\",\"c\",\"d\",\"e\"\n\"1\",\"\",\"\",\"\",\"5\"\n"},
      {"title.xlsx", 1, {"a", "b", "c", "d", "e"}, 2, "\"a\",\"b\""},
      {"title.xlsx", 0,
       {"Sales report 2024", "Sales report 2024_2", "Sales report 2024_3", "Sales report 2024_4", "Sales report 2024_5"}, 3,
       "\"Sales report 2024\",\"Sales report 2024_2\",\"Sales report 2024_3\",\"Sales report 2024_4\",\"Sales report "
       "2024_5\"\n\"a\",\"b\",\"c\",\"d\",\"e\"\n"},
      {"tall.xlsx", 0, {"k", "v"}, 1, "\"k\",\"v\"\n\"x\",\"1\"\n"},
      {"wide.xlsx", 1, {"k", "v"}, 998, "\"k\",\"v\"\n\"3\",\"1\"\n"},
      {"huge.xlsx", 0, {"a"}, 0, "\"a\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.header_row.dump());
    json args = {{"path", c.path}, {"out_path", "out.csv"}};
    if (!c.header_row.is_null()) args["header_row"] = c.header_row;
    auto r = call(excel_normalize_spec(), args);
    ASSERT_TRUE(r) << text(r);
    EXPECT_EQ((*r)["columns"], c.columns);
    EXPECT_EQ((*r)["rows"], c.rows);
    // Each case overwrites out.csv, so it is read before the next call.
    const std::string csv = get("out.csv");
    EXPECT_EQ(csv.substr(0, c.head.size()), c.head);
    // The longest output, wide.xlsx, is just under 10 KB. Padding even one row to XFD, 16384
    // columns, would add about 3 bytes a field and pass the bound.
    EXPECT_LT(csv.size(), 16u << 10);
  }
}

TEST_F(DescribeTest, NormalizeRefusals) {
  EXPECT_EQ(text(call(excel_normalize_spec(), {})), "invalid args: path required");
  EXPECT_EQ(text(call(excel_normalize_spec(), {{"path", "odd.xlsx"}})), "invalid args: out_path required");
  // A whole number past the last row is refused, unlike -1 or 1.5, which fall back to the
  // suggestion.
  EXPECT_EQ(text(call(excel_normalize_spec(), {{"path", "odd.xlsx"}, {"out_path", "x.csv"}, {"header_row", 5}})),
            "invalid args: header_row 5 超出范围（共 3 行）");
  // With no rows even the suggested row 0 is out of range, so a sheet that describe accepts is
  // refused here.
  EXPECT_EQ(text(call(excel_normalize_spec(), {{"path", "odd.xlsx"}, {"sheet", "S2"}, {"out_path", "x.csv"}})),
            "invalid args: header_row 0 超出范围（共 0 行）");
  // Both range errors must come before the output is opened, or an empty x.csv would be left
  // behind.
  EXPECT_FALSE(fs::exists(root_ / "x.csv"));
  EXPECT_EQ(text(call(excel_normalize_spec(), {{"path", "odd.xlsx"}, {"out_path", "../x.csv"}})),
            "sandbox error: path escapes project sandbox");
}

}  // namespace
