/*
 * Tests SQL queries over the CSV files and workbooks of a project. Most tests put sources into the
 * project folder, run the data_query tool through the fixture and compare the whole answer as
 * text. Values come back as tagged texts such as Int64(1), so a comparison covers the type along
 * with the value. Where a test needs its own time limit or must feed cells directly, it calls
 * run_data_query or a DuckSession instead of the tool. Sheets with unusual layouts are often
 * checked against a plainly written twin that is queried with the same SQL.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "data_fixture.h"
#include "tools/data/duckdb_session.h"
#include "tools/data/query.h"
#include "tools/data/sheet_source.h"

using namespace pennorak;
using namespace pennorak::testing;
using namespace pennorak::tools;
using nlohmann::json;

namespace {

// Drops the last character, which has to be the closing quote that debug_quoted adds.
std::string debug_string(const std::string& s) {
  std::string q = data::debug_quoted(s);
  return q.substr(0, q.size() - 1);  // open at the end, for a prefix match
}

class DataQueryTest : public ProjectTest {
 protected:
  // Entries of extra, such as out_path, are merged in last, so one named sources or sql would
  // replace the argument built here.
  ToolResult query(const json& sources, const std::string& sql, const json& extra = json::object()) {
    json args = {{"sources", sources}, {"sql", sql}};
    for (auto& [k, v] : extra.items()) args[k] = v;
    return call(data_query_spec(), args);
  }
  // Writes the header and then the numbers 1 to n, one a row.
  void numbers_csv(int n) {
    std::string csv = "n\n";
    for (int i = 1; i <= n; ++i) csv += std::to_string(i) + "\n";
    put("nums.csv", csv);
  }
};

TEST_F(DataQueryTest, FiftyRowsInlineAndFiftyOneToTheDefaultFile) {
  numbers_csv(60);
  json src = json::array({{{"name", "t"}, {"path", "nums.csv"}}});
  // Exactly 50 rows still come back inside the answer. The 51 rows further down go to
  // query_result.csv in the project root, and the answer then holds only the path and the row
  // count.
  auto fifty = query(src, "SELECT n FROM t WHERE n <= 50 ORDER BY n");
  ASSERT_TRUE(fifty) << text(fifty);
  EXPECT_EQ((*fifty)["rows"], 50);
  EXPECT_EQ((*fifty)["data"][0], json({{"n", "Int64(1)"}}));
  // The comma in the column name makes the CSV header need quotes.
  auto more = query(src, "SELECT n, n * 2 AS \"twice, quoted\" FROM t WHERE n <= 51 ORDER BY n");
  EXPECT_EQ(text(more), "OK " + json({{"path", (root_ / "query_result.csv").string()}, {"rows", 51}}).dump());
  EXPECT_TRUE(get("query_result.csv").starts_with("n,\"twice, quoted\"\n1,2\n2,4\n"));

  // An out_path sends even a single row to a file and creates its missing folder. In the CSV the
  // quote inside a,"b is doubled and NULL becomes an empty field.
  auto one = query(src, "SELECT 'a,\"b' AS s, NULL AS z, 1.5 AS f", {{"out_path", "out/one.csv"}});
  EXPECT_EQ(text(one), "OK " + json({{"path", (root_ / "out/one.csv").string()}, {"rows", 1}}).dump());
  EXPECT_EQ(get("out/one.csv"), "s,z,f\n\"a,\"\"b\",,1.5\n");
  // The file ends at 60, so nothing matches, and an empty result is still an answer with an empty
  // data list.
  EXPECT_EQ(text(query(src, "SELECT n FROM t WHERE n > 100")), "OK {\"data\":[],\"rows\":0}");
}

TEST_F(DataQueryTest, WorkbookColumnsAreTextAndCsvColumnsAreTyped) {
  if (!have_soffice()) GTEST_SKIP() << "LibreOffice missing";
  ASSERT_FALSE(csv_workbook("book.xlsx", "b,a\n3,x\n").empty());
  put("data.csv", "b,a,flag\n3,x,true\n");
  // The cell 3 comes back as a String from the workbook but as an Int64 from the CSV file. Column
  // a precedes b in the answer only because the dump sorts its keys.
  auto wb = query(json::array({{{"name", "w"}, {"path", "book.xlsx"}}}), "SELECT * FROM w");
  EXPECT_EQ(text(wb), "OK {\"data\":[{\"a\":\"String(\\\"x\\\")\",\"b\":\"String(\\\"3\\\")\"}],\"rows\":1}");
  // The sheet key is accepted on a CSV source and has no effect there.
  auto csv = query(json::array({{{"name", "c"}, {"path", "data.csv"}, {"sheet", "ignored"}}}), "SELECT * FROM c");
  EXPECT_EQ(text(csv), "OK {\"data\":[{\"a\":\"String(\\\"x\\\")\",\"b\":\"Int64(3)\",\"flag\":\"Boolean(true)\"}],\"rows\":1}");

  // An .xls source leaves no converted file in the project.
  ASSERT_FALSE(csv_workbook("old.xls", "k\n1\n2\n").empty());
  // The header row isn't counted, so the three lines give 2.
  auto xls = query(json::array({{{"name", "o"}, {"path", "old.xls"}}}), "SELECT count(*) AS c FROM o");
  EXPECT_EQ(text(xls), "OK {\"data\":[{\"c\":\"Int64(2)\"}],\"rows\":1}");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root_)) names.push_back(e.path().filename().string());
  // A directory iterator has no fixed order. The list holds only what the test itself made, as
  // csv_workbook has already removed its CSV files.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"book.xlsx", "data.csv", "old.xls"}));
}

TEST_F(DataQueryTest, HeadersDifferingOnlyInLetterCaseLoad) {
  // DuckDB matches column names without regard to letter case, so ID and id can't both stand in
  // one table. The second is renamed to id_2, and each keeps its own value.
  write_package(root_ / "case.xlsx",
                workbook_parts({{"S", "<sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>ID</t></is></c>"
                                      "<c r=\"B1\" t=\"inlineStr\"><is><t>id</t></is></c></row><row r=\"2\">"
                                      "<c r=\"A2\"><v>1</v></c><c r=\"B2\"><v>2</v></c></row></sheetData>"}}));
  EXPECT_EQ(text(query(json::array({{{"name", "t"}, {"path", "case.xlsx"}}}), "SELECT * FROM t")),
            "OK {\"data\":[{\"ID\":\"String(\\\"1\\\")\",\"id_2\":\"String(\\\"2\\\")\"}],\"rows\":1}");
}

TEST_F(DataQueryTest, AnEmptyColumnInsideTheGridIsAColumnOfTheTable) {
  // Values in A, B, C and E: D holds nothing, not even a header.
  write_package(root_ / "gap.xlsx",
                workbook_parts({{"S", "<sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>a</t></is></c>"
                                      "<c r=\"B1\" t=\"inlineStr\"><is><t>b</t></is></c><c r=\"C1\" t=\"inlineStr\"><is>"
                                      "<t>c</t></is></c><c r=\"E1\" t=\"inlineStr\"><is><t>e</t></is></c></row><row r=\"2\">"
                                      "<c r=\"A2\"><v>1</v></c><c r=\"E2\"><v>5</v></c></row></sheetData>"}}));
  // D is the fourth column and has no header, so it's called column_4. Its missing cell reads as
  // an empty string, not as Null.
  EXPECT_EQ(text(query(json::array({{{"name", "t"}, {"path", "gap.xlsx"}}}), "SELECT column_4, e FROM t")),
            "OK {\"data\":[{\"column_4\":\"String(\\\"\\\")\",\"e\":\"String(\\\"5\\\")\"}],\"rows\":1}");
}

TEST_F(DataQueryTest, TaggedTextsOfValueKinds) {
  // The casts pin the type of each numeric value, so every tag is tested on purpose. The string
  // ends in a quote, a backslash, a tab, a line feed, the control character 1 and a Chinese
  // character.
  auto r = query(json::array(),
                 "SELECT 1::TINYINT AS i8, 2::SMALLINT AS i16, 3::INTEGER AS i32, -3::BIGINT AS i64, 5::HUGEINT AS i128, "
                 "5::UTINYINT AS u8, 5::UBIGINT AS u64, 0.5::FLOAT AS f32, 3.0::DOUBLE AS f64, 1e16::DOUBLE AS big, "
                 "0.000015::DOUBLE AS small, 'nan'::DOUBLE AS nan, '-inf'::DOUBLE AS ninf, true AS b, NULL AS n, "
                 "DATE '1970-01-11' AS d, 'q\"\\' || chr(9) || chr(10) || chr(1) || '中' AS s");
  ASSERT_TRUE(r) << text(r);
  EXPECT_EQ((*r)["data"][0], json({{"i8", "Int8(1)"},         {"i16", "Int16(2)"},      {"i32", "Int32(3)"},
                                   {"i64", "Int64(-3)"},      {"i128", "Int128(5)"},    {"u8", "UInt8(5)"},
                                   {"u64", "UInt64(5)"},      {"f32", "Float32(0.5)"},  {"f64", "Float64(3.0)"},
                                   {"big", "Float64(1e16)"},  {"small", "Float64(1.5e-5)"}, {"nan", "Float64(NaN)"},
                                   {"ninf", "Float64(-inf)"}, {"b", "Boolean(true)"},   {"n", "Null"},
                                   {"d", "Date(10)"},         {"s", "String(\"q\\\"\\\\\\t\\n\\u{1}中\")"}}));
  // The sum isn't exactly 0.3 in binary, and the text must keep enough digits to tell the two
  // apart.
  EXPECT_EQ(data::tagged_float(0.1 + 0.2, false), "0.30000000000000004");
  // 0.0001 stays in plain digits while 0.000015 above is written with an exponent, so the switch
  // lies between these two.
  EXPECT_EQ(data::tagged_float(0.0001, false), "0.0001");
}

TEST_F(DataQueryTest, ListsAndStructuresComeWithTheirContents) {
  // range(3) yields 0, 1 and 2, and the descending order puts 2 first, with the list [2, 3]. The
  // semicolon and line end after the statement must do no harm.
  auto r = query(json::array(), "SELECT [n, n + 1] AS l, {'a': n, 'b': 'x'} AS s, n AS k FROM range(3) t(n) ORDER BY n DESC;\n");
  EXPECT_EQ(text(r), "OK " + json({{"data", {{{"k", "Int64(2)"}, {"l", "List([2, 3])"}, {"s", "Struct({'a': 2, 'b': x})"}},
                                             {{"k", "Int64(1)"}, {"l", "List([1, 2])"}, {"s", "Struct({'a': 1, 'b': x})"}},
                                             {{"k", "Int64(0)"}, {"l", "List([0, 1])"}, {"s", "Struct({'a': 0, 'b': x})"}}}},
                                    {"rows", 3}})
                                 .dump());
  // A trailing line comment would swallow text added behind it on the same line, so the SQL must
  // also run when it ends in one. In the file the list is quoted for its comma, while the map
  // {k=1} needs no quotes.
  auto file = query(json::array(), "SELECT [1, 2] AS l, MAP {'k': 1} AS m -- trailing comment", {{"out_path", "nested.csv"}});
  ASSERT_TRUE(file) << text(file);
  EXPECT_EQ(get("nested.csv"), "l,m\n\"[1, 2]\",{k=1}\n");
}

TEST_F(DataQueryTest, FailedQueriesListTheTablesAndTheHint) {
  put("sales.csv", "region,amount\nn,1\n");
  put("staff.csv", "id,name\n1,a\n");
  // The table name is misspelt on purpose, which DuckDB reports as a catalog error.
  auto r = query(json::array({{{"name", "sales"}, {"path", "sales.csv"}}, {{"name", "staff"}, {"path", "staff.csv"}}}),
                 "SELECT * FROM salez");
  ASSERT_FALSE(r);
  std::string t = r.error().text();
  EXPECT_TRUE(t.starts_with("execution error: Catalog Error")) << t;
  // After the engine's own message come the loaded tables with their columns in file order, then a
  // hint to clean irregular Excel sheets into CSV first. The search uses find because the engine's
  // wording in front may vary.
  EXPECT_NE(t.find("\n可用表结构: sales: [\"region\", \"amount\"]; staff: [\"id\", \"name\"]\n"
                   "提示: 结构不规则的 Excel 请先用 excel_describe / excel_normalize 清洗为 CSV 再查询"),
            std::string::npos)
      << t;
  // Without sources the table list is empty, but its label and the hint still appear.
  auto none = query(json::array(), "SELEC 1");
  EXPECT_NE(none.error().text().find("\n可用表结构: \n提示: "), std::string::npos);
  EXPECT_EQ(text(query(json::array(), "SELECT 1 AS x")), "OK {\"data\":[{\"x\":\"Int32(1)\"}],\"rows\":1}");
}

TEST_F(DataQueryTest, SourceRefusals) {
  put("a.csv", "x\n1\n");
  put("data.CSV", "x\n1\n");
  put("noext", "x\n1\n");
  // SELECT 1 uses no table, so these refusals show that sources are checked whether or not the SQL
  // reads them. data.CSV and noext exist on disk, so they fail for their extension, which is
  // matched by letter case. In the last case the first source is good and the second one still
  // stops the query.
  const std::vector<std::pair<json, std::string>> cases = {
      {json::array({{{"path", "a.csv"}}}), "invalid args: source.name required"},
      {json::array({"a.csv"}), "invalid args: source.name required"},
      {json::array({{{"name", "a"}}}), "invalid args: source.path required"},
      {json::array({{{"name", "a"}, {"path", "data.CSV"}}}), "invalid args: unsupported source type: Some(\"CSV\")"},
      {json::array({{{"name", "a"}, {"path", "noext"}}}), "invalid args: unsupported source type: None"},
      {json::array({{{"name", "a"}, {"path", "missing.csv"}}}), "sandbox error: path does not exist"},
      {json::array({{{"name", "a"}, {"path", "no/dir/missing.csv"}}}), "sandbox error: path does not exist"},
      {json::array({{{"name", "a"}, {"path", "../out.csv"}}}), "sandbox error: path escapes project sandbox"},
      {json::array({{{"name", "a"}, {"path", "a.csv"}}, {{"name", "b"}, {"path", "a.xlsx"}}}),
       "sandbox error: path does not exist"},
  };
  for (const auto& [sources, want] : cases) EXPECT_EQ(text(query(sources, "SELECT 1")), want) << sources.dump();
  // A missing sources argument is refused, although an empty list is accepted elsewhere in these
  // tests.
  EXPECT_EQ(text(call(data_query_spec(), {{"sql", "SELECT 1"}})), "invalid args: sources required");
  EXPECT_EQ(text(call(data_query_spec(), {{"sources", json::array()}})), "invalid args: sql required");
}

TEST_F(DataQueryTest, TheSqlCannotReachFilesOrSettings) {
  put("a.csv", "x\n1\n");
  json src = json::array({{{"name", "a"}, {"path", "a.csv"}}});
  // The statements try to read, write, change a setting, attach a database and install an
  // extension. Even the source's own file is refused when named by its path, though the SQL may
  // use it as table a.
  for (const std::string& sql : std::vector<std::string>{"SELECT * FROM read_csv('/etc/passwd')", "SELECT * FROM read_csv('" + (root_ / "a.csv").string() + "')",
        "COPY a TO '" + (root_ / "copy.csv").string() + "'", "SET enable_external_access = true",
        "ATTACH '" + (root_ / "x.db").string() + "' AS x", "INSTALL httpfs", "SELECT * FROM read_text('/etc/hostname')"}) {
    auto r = query(src, sql);
    EXPECT_FALSE(r) << sql << " -> " << text(r);
  }
  // An error alone wouldn't show that nothing was written before it, so the files are looked for
  // as well.
  EXPECT_FALSE(fs::exists(root_ / "copy.csv"));
  EXPECT_FALSE(fs::exists(root_ / "x.db"));
}

TEST_F(DataQueryTest, SourcePathsAreNeverReadAsPatterns) {
  // Project folders whose names read as patterns, beside folders such a
  // pattern would match.
  const std::vector<std::pair<std::string, std::vector<std::string>>> layouts = {
      {"Q [1]", {"Q 1"}}, {"a?b", {"axb"}}, {"s*", {"s1", "s2"}}};
  for (const auto& [project, siblings] : layouts) {
    put(fs::path(project) / "t.csv", "x\nmine\n");
    // The same trap inside the project: as a pattern, f[1].csv would match f1.csv and return
    // "plain".
    put(fs::path(project) / "f[1].csv", "x\nbracket\n");
    put(fs::path(project) / "f1.csv", "x\nplain\n");
    for (const auto& s : siblings) put(fs::path(s) / "t.csv", "x\nsibling\n");
    // Moves the project into the oddly named folder, which leaves the sibling folders outside it.
    ctx_.project_root = root_ / project;
    auto r = query(json::array({{{"name", "t"}, {"path", "t.csv"}}, {{"name", "f"}, {"path", "f[1].csv"}}}),
                   "SELECT x FROM t UNION ALL SELECT x FROM f");
    EXPECT_EQ(text(r), "OK {\"data\":[{\"x\":\"String(\\\"mine\\\")\"},{\"x\":\"String(\\\"bracket\\\")\"}],\"rows\":2}")
        << project;
  }
}

TEST_F(DataQueryTest, LongSqlStopsAtTheTimeLimitAndOnCancel) {
  using namespace std::chrono_literals;
  put("t.csv", "x\n1\n");
  // run_data_query takes the sources as a vector and the time limit as an argument, so the test
  // can set 300 ms.
  const std::vector<json> src = {{{"name", "t"}, {"path", "t.csv"}}};
  // The count runs over 1e14 rows joined with the one row of t, far more than it could finish
  // within the limit.
  const std::string endless = "SELECT count(*) FROM range(1e14::BIGINT) r, t";
  EXPECT_EQ(text(run_data_query(ctx_, src, endless, std::nullopt, 300ms)),
            "execution error: query stopped: the SQL ran longer than the time limit of 0.3 s");

  // The flag is set from another thread after 200 ms, while the query runs. The limit of 10
  // minutes in the next call leaves the cancel as what ends it. The thread holds its own copy of
  // the flag handle and is joined when the test ends.
  ctx_.cancel = util::new_cancel_flag();
  std::jthread canceller([flag = ctx_.cancel] {
    std::this_thread::sleep_for(200ms);
    flag->cancel();
  });
  EXPECT_EQ(text(run_data_query(ctx_, src, endless, std::nullopt, 10min)), "execution error: cancelled");
  // A cancel before the call stops it before anything is loaded.
  EXPECT_EQ(text(run_data_query(ctx_, src, "SELECT 1", std::nullopt)), "execution error: cancelled");
}

TEST_F(DataQueryTest, TheEngineGetsAShareOfTheMachineAndSpillsUnderTheTemporaryFolder) {
  auto r = query(json::array(),
                 "SELECT current_setting('threads')::INTEGER AS threads, current_setting('temp_directory') AS temp");
  ASSERT_TRUE(r) << text(r);
  const std::string threads = (*r)["data"][0]["threads"];
  // substr(6) skips "Int32(", and stoul stops at the closing bracket, so "Int32(8)" gives 8. The
  // lower bound of 1 covers a machine with one core and a hardware_concurrency of 0.
  EXPECT_LE(std::stoul(threads.substr(6)), std::max(1u, std::thread::hardware_concurrency() / 2)) << threads;
  const std::string temp = (*r)["data"][0]["temp"];
  // Only the start of the folder's name is fixed, so the expected text is left without its closing
  // quote.
  EXPECT_TRUE(temp.starts_with("String(" + debug_string((fs::temp_directory_path() / "pennorak-duckdb-").string())))
      << temp;
}

// A table of many row groups is loaded in ranges at once; it holds every
// row, each once and in the columns' order, across stretches whose
// borders fall inside the ranges and columns shorter than a stretch.
TEST_F(DataQueryTest, ALargeTableHoldsItsRowsInOrder) {
  constexpr std::size_t kRows = 400'000;
  data::TextColumns columns;
  columns.width = 2;
  // One row more than kRows, because row 0 is the header.
  columns.height = kRows + 1;
  for (std::size_t first : {std::size_t{0}, std::size_t{150'001}, std::size_t{300'007}}) {
    // Each stretch ends where the next begins: 0 to 150,000, 150,001 to 300,006, and 300,007 to
    // 400,000.
    const std::size_t end = first == 0 ? 150'001 : first == 150'001 ? 300'007 : kRows + 1;
    auto& stretch = columns.stretches.emplace_back();
    stretch.first = first;
    stretch.columns.resize(2);
    // Data row r holds its own number as text, which lets the query below find a row that is lost
    // or out of place.
    for (std::size_t r = first; r < end; ++r) stretch.columns[0].push_back(r ? std::to_string(r) : "i");
    // The second column stops short of the stretch's end.
    for (std::size_t r = first; r < end - 5; ++r) stretch.columns[1].push_back(r % 3 ? "x" : "");
  }
  auto session = data::DuckSession::open({});
  ASSERT_TRUE(session) << session.error();
  // The 1 starts the load at row 1, past the header, so the table has 400,000 rows.
  ASSERT_TRUE(session->load_text_table("t", {"i", "s"}, columns, 1, {0, 1}));
  // rowid starts at 0, so row r must have rowid r - 1, and the second count finds the rows where
  // that fails. The last count finds blanks in rows whose number isn't a multiple of 3, which can
  // come only from the short ends of the second column.
  auto r = session->query(
      "SELECT count(*), count(*) FILTER (WHERE CAST(i AS BIGINT) <> rowid + 1), "
      "count(*) FILTER (WHERE s = 'x'), count(*) FILTER (WHERE s = '' AND CAST(i AS BIGINT) % 3 <> 0) FROM t");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->tagged(0, 0), "Int64(400000)");
  EXPECT_EQ(r->tagged(1, 0), "Int64(0)");
  // Rows whose number is not a multiple of 3 hold "x", but for the last
  // five of each stretch.
  std::size_t x = 0, short_blank = 0;
  for (std::size_t r = 1; r <= kRows; ++r) {
    // The tails are rows 149,996 to 150,000, 300,002 to 300,006 and 399,996 to 400,000. Each has
    // three numbers that aren't multiples of 3, so short_blank comes to 9 and x to 266,667 - 9 =
    // 266,658.
    const bool tail = (r >= 150'001 - 5 && r < 150'001) || (r >= 300'007 - 5 && r < 300'007) || r > kRows - 5;
    if (r % 3 && !tail) ++x;
    if (r % 3 && tail) ++short_blank;
  }
  EXPECT_EQ(r->tagged(2, 0), "Int64(" + std::to_string(x) + ")");
  EXPECT_EQ(r->tagged(3, 0), "Int64(" + std::to_string(short_blank) + ")");
}


// Rows out of order give the table of the same rows in order, whether a few
// are swapped in a small sheet or in a large one read in stretches side by
// side, and a cell written again further down wins wherever it stands.
TEST_F(DataQueryTest, RowsOutOfOrderGiveTheTableOfTheRowsInOrder) {
  // An empty b leaves the B cell out altogether instead of writing an empty one.
  auto row = [](int r, const std::string& a, const std::string& b) {
    std::string out = "<row r=\"" + std::to_string(r) + "\"><c r=\"A" + std::to_string(r) + "\"><v>" + a + "</v></c>";
    if (!b.empty()) out += "<c r=\"B" + std::to_string(r) + "\" t=\"inlineStr\"><is><t>" + b + "</t></is></c>";
    return out + "</row>";
  };
  const std::string header = "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>n</t></is></c>"
                             "<c r=\"B1\" t=\"inlineStr\"><is><t>w</t></is></c></row>";
  struct Case {
    const char* name;
    int rows;
    std::vector<int> order;  // the rows written in this order, then the rest in order
    std::vector<std::pair<int, std::string>> again;  // rows written again at the end, with their B
  };
  // Rows missing from order follow in rising order: the first case writes 2, 3, 5, 4, 6, 7, 8. In
  // the third case row 3 is written three times and "last" has to win. The large sheet swaps rows
  // 60000 and 60001 and repeats row 70000 at its very end.
  const std::vector<Case> cases = {
      {"two rows swapped", 8, {2, 3, 5, 4}, {}},
      {"a row whose B comes only late", 8, {2, 4, 3}, {}},
      {"a cell written again further down", 8, {}, {{3, "again"}, {3, "last"}}},
      {"a large sheet read in stretches", 120000, {2, 3, 4, 60001, 60000}, {{70000, "again"}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string shuffled = header, sorted = header;
    std::vector<bool> done(static_cast<std::size_t>(c.rows + 2), false);
    // The case is recognised by its name, so renaming it would change its data: there only row 3
    // has a B. Otherwise B repeats every 50 rows, so rows 3 and 53 both hold w3.
    auto b_of = [&](int r) { return std::string(c.name).find("only late") != std::string::npos && r != 3 ? "" : "w" + std::to_string(r % 50); };
    for (int r : c.order) {
      shuffled += row(r, std::to_string(r), b_of(r));
      done[static_cast<std::size_t>(r)] = true;
    }
    for (int r = 2; r <= c.rows; ++r)
      if (!done[static_cast<std::size_t>(r)]) shuffled += row(r, std::to_string(r), b_of(r));
    for (const auto& [r, b] : c.again) shuffled += row(r, std::to_string(r), b);
    for (int r = 2; r <= c.rows; ++r) {
      std::string b = b_of(r);
      // The loop doesn't stop at the first match, so the last rewrite of a row decides its B, as
      // the reader is expected to do.
      for (const auto& [again, text] : c.again)
        if (again == r) b = text;
      sorted += row(r, std::to_string(r), b);
    }
    const std::string a = "a" + std::to_string(n) + ".xlsx", s = "s" + std::to_string(n) + ".xlsx";
    ++n;
    write_package(root_ / a, workbook_parts({{"S", "<sheetData>" + shuffled + "</sheetData>"}}));
    write_package(root_ / s, workbook_parts({{"S", "<sheetData>" + sorted + "</sheetData>"}}));
    // Joins the whole table into one value in rowid order, so a single comparison covers every
    // row. A NULL w would make its whole piece NULL and string_agg would skip it, hence the
    // coalesce.
    const std::string sql = "SELECT string_agg(n || ':' || coalesce(w, ''), ',' ORDER BY rowid) AS t, count(*) AS c FROM t";
    auto got = query(json::array({{{"name", "t"}, {"path", a}}}), sql);
    auto want = query(json::array({{{"name", "t"}, {"path", s}}}), sql);
    // Checked first, so that two equal errors can't pass as two equal tables.
    ASSERT_TRUE(want) << text(want);
    EXPECT_EQ(text(got), text(want));
  }
}

// A pretty-printed sheet (whitespace between rows, between cells and
// around a cell's value, in any mix of spaces, tabs and line ends) gives
// the table of the same sheet written plainly, small or read in stretches.
TEST_F(DataQueryTest, APrettyPrintedSheetGivesTheTableOfThePlainOne) {
  struct Shape {
    const char* name;
    const char *row_in, *cell_in, *value_in, *row_out;
  };
  const Shape shapes[] = {
      {"lines and indents", "\n  ", "\n    ", "\n      ", "\n  "},
      {"tabs and CRLF", "\r\n\t", "\r\n\t\t", "\t", "\r\n\t"},
  };
  auto sheet = [](int rows, const Shape* shape) {
    // A null shape makes all four pieces empty and so gives the plain sheet.
    const std::string ri = shape ? shape->row_in : "", ci = shape ? shape->cell_in : "",
                      vi = shape ? shape->value_in : "", ro = shape ? shape->row_out : "";
    std::string out = "<row r=\"1\">" + ci + "<c r=\"A1\" t=\"inlineStr\"><is><t>n</t></is></c>" + ci +
                      "<c r=\"B1\" t=\"inlineStr\"><is><t>w</t></is></c>" + ro + "</row>" + ri;
    for (int r = 2; r <= rows; ++r) {
      const std::string n = std::to_string(r);
      // B holds r % 7 followed by .5, so row 8 has 1.5. C is an empty, self-closed cell, another
      // form the reader must get past between the whitespace.
      out += "<row r=\"" + n + "\">" + ci + "<c r=\"A" + n + "\">" + vi + "<v>" + n + "</v>" + vi + "</c>" + ci +
             "<c r=\"B" + n + "\" s=\"0\">" + vi + "<v>" + std::to_string(r % 7) + ".5</v></c>" + ci + "<c r=\"C" + n +
             "\"/>" + ro + "</row>" + ri;
    }
    return "<sheetData>" + ri + out + "</sheetData>";
  };
  int k = 0;
  // The plain sheet is written once per size and compared with both shapes. The counter k runs on
  // across the sizes, so pretty files never share a name.
  for (int rows : {6, 90000}) {
    write_package(root_ / ("plain" + std::to_string(rows) + ".xlsx"), workbook_parts({{"S", sheet(rows, nullptr)}}));
    for (const Shape& shape : shapes) {
      SCOPED_TRACE(std::string(shape.name) + ", " + std::to_string(rows) + " rows");
      const std::string name = "pretty" + std::to_string(k++) + ".xlsx";
      write_package(root_ / name, workbook_parts({{"S", sheet(rows, &shape)}}));
      const std::string sql = "SELECT string_agg(n || ':' || w, ',' ORDER BY rowid) AS t, count(*) AS c FROM t";
      auto got = query(json::array({{{"name", "t"}, {"path", name}}}), sql);
      auto want = query(json::array({{{"name", "t"}, {"path", "plain" + std::to_string(rows) + ".xlsx"}}}), sql);
      ASSERT_TRUE(want) << text(want);
      EXPECT_EQ(text(got), text(want));
    }
  }
}

// A sheet streamed into the engine row by row gives the table the whole
// reading gives: the first row names the columns, rows missing between are
// empty rows, rows out of order take their place, a column first holding a
// cell far down is empty above it, a later cell at one place wins, and a
// column of the range that holds nothing is an empty one.
TEST_F(DataQueryTest, ASheetStreamedRowByRowGivesTheTableOfItsUsedRange) {
  // Rows and columns count from 0 here, unlike the cell references in the sheets above.
  struct Cell {
    std::uint32_t row, col;
    std::string text;
  };
  struct Case {
    const char* name;
    std::vector<Cell> cells;
    std::string want;  // the rows of SELECT * in order, then the names
  };
  // In the second case row 3 is the header and the used range starts at column 1. Row 4 has only
  // its second column and gives ",4", row 6 is missing and gives ",", and row 7 gives "7,". In the
  // third case the unnamed columns are named by position, so the value at column 3 falls under
  // column_4. With only a header, no row precedes the names.
  const std::vector<Case> cases = {
      {"in order", {{0, 0, "a"}, {0, 1, "b"}, {1, 0, "1"}, {1, 1, "x"}, {2, 0, "2"}, {2, 1, "y"}},
       "1,x|2,y|a,b"},
      {"a gap and rows out of order",
       {{3, 1, "b"}, {3, 2, "c"}, {7, 1, "7"}, {5, 1, "5"}, {5, 2, "five"}, {4, 2, "4"}},
       "," "4|5,five|,|7,|b,c"},
      {"a column first met far down, and a later cell at one place",
       {{0, 0, "a"}, {1, 0, "1"}, {2, 0, "2"}, {2, 3, "late"}, {2, 3, "later"}},
       "1,,,|2,,,later|a,column_2,column_3,column_4"},
      {"only a header", {{0, 0, "a"}, {0, 2, "c"}}, "a,column_2,c"},
  };
  auto session = data::DuckSession::open({});
  ASSERT_TRUE(session) << session.error();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All the cases load into one session, so each needs a table name of its own.
    const std::string table = "t" + std::to_string(n++);
    // Stops at the first cell the sink refuses and hands that error back to the loader.
    auto feed = [&](const data::CellSink& sink) -> std::expected<void, std::string> {
      for (const auto& cell : c.cells)
        if (auto put = sink(cell.row, cell.col, cell.text); !put) return put;
      return {};
    };
    // Passes the header through sheet_to_dataframe as a sheet of one row, so the streamed table
    // gets the names that the whole reading would give.
    auto namer = [](const std::vector<std::string>& header) -> std::expected<std::vector<std::string>, std::string> {
      auto frame = data::sheet_to_dataframe({header}, 0);
      if (!frame) return std::unexpected(frame.error().text());
      return frame->names;
    };
    ASSERT_TRUE(session->load_sheet_rows(table, feed, namer));
    auto r = session->query("SELECT * FROM " + table);
    ASSERT_TRUE(r) << r.error();
    std::string got;
    for (std::size_t row = 0; row < r->row_count(); ++row) {
      for (std::size_t col = 0; col < r->column_count(); ++col) {
        std::string v = r->tagged(col, row);
        // Cuts the 8 characters in front of the text and the 2 behind it, so an empty string of 10
        // characters gives nothing. This needs a String value in every cell, since a bare Null is
        // shorter than 8 characters and substr would throw.
        got += (col ? "," : "") + v.substr(8, v.size() - 10);  // String("...")
      }
      got += "|";
    }
    for (std::size_t col = 0; col < r->column_count(); ++col) got += (col ? "," : "") + r->column_name(col);
    EXPECT_EQ(got, c.want);
  }
  // Past the cells a streamed table may come to, a refusal.
  auto wide = [&](const data::CellSink& sink) -> std::expected<void, std::string> {
    for (std::uint32_t col = 0; col < 16384; ++col)
      if (auto put = sink(0, col, "h"); !put) return put;
    for (std::uint32_t row = 1; row < 1048576; ++row)
      if (auto put = sink(row, 0, "v"); !put) return put;
    return {};
  };
  auto names = [](const std::vector<std::string>& header) -> std::expected<std::vector<std::string>, std::string> {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < header.size(); ++i) out.push_back("c" + std::to_string(i));
    return out;
  };
  auto refused = session->load_sheet_rows("w", wide, names);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the sheet's table comes to more than 100000000 cells with the empty ones between its "
                             "values, the most data_query loads");
  // A cancel made while the rows arrive stops the reading of them.
  auto cancel = util::new_cancel_flag();
  auto cancelled = data::DuckSession::open({.cancel = cancel});
  ASSERT_TRUE(cancelled) << cancelled.error();
  std::uint32_t fed = 0;
  auto endless = [&](const data::CellSink& sink) -> std::expected<void, std::string> {
    // fed rises only after the sink has taken a row, so it counts the accepted ones.
    for (std::uint32_t row = 0; row < 1048576; ++row, ++fed) {
      if (row == 10000) cancel->cancel();
      if (auto put = sink(row, 0, "v"); !put) return put;
    }
    return {};
  };
  auto stopped = cancelled->load_sheet_rows("c", endless, names);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "cancelled");
  // The loader may notice the cancel some rows late, so the bound leaves room for that while still
  // showing that the feed of 1,048,576 rows was cut short.
  EXPECT_LT(fed, 20000u);
}

}  // namespace
