// Number cells shown as dates and times: the data tools keep their serials
// on the 1900 base whatever the workbook's base.
#include <gtest/gtest.h>

#include <cstdlib>

#include "data_fixture.h"
#include "tools/data/describe.h"
#include "tools/data/number_format.h"
#include "tools/data/preprocess.h"
#include "tools/data/query.h"
#include "tools/data/xlsx_reader.h"
#include "tools/data/excel.h"

using namespace pennorak;
using namespace pennorak::testing;
using namespace pennorak::tools;
using namespace pennorak::tools::data;
using nlohmann::json;

namespace {

TEST(NumberFormat, DateAndTimeCodesOutsideQuotesEscapesAndBrackets) {
  const std::pair<const char*, std::uint8_t> cases[] = {
      {"General", 0},
      {"0.00", 0},
      {"yyyy-mm-dd", kShowsDate},
      {"mmm-yy", kShowsDate},
      {"yyyy\"年\"m\"月\"d\"日\"", kShowsDate},
      {"h:mm:ss", kShowsTime},
      {"mm:ss", kShowsTime},
      {"h:mm AM/PM", kShowsTime},
      {"yyyy-mm-dd h:mm", kShowsDate | kShowsTime},
      {"[h]:mm:ss", kShowsTime | kElapsedHours},
      {"[mm]:ss", kShowsTime | kElapsedHours},
      // Colours, conditions and locales are no codes; nor is quoted or escaped text.
      {"[Red]0.00", 0},
      {"[>=100]0;[Red]-0", 0},
      {"[$-409]0.00", 0},
      {"0 \"days\"", 0},
      {"0\\d", 0},
      {"#,##0_);[Red](#,##0)", 0},
      {"[$-F800]dddd\\,\\ mmmm\\ dd\\,\\ yyyy", kShowsDate},
  };
  for (auto [code, want] : cases) EXPECT_EQ(date_parts_of_code(code), want) << code;
  for (std::uint32_t id : {14u, 15u, 16u, 17u}) EXPECT_EQ(builtin_date_parts(id), kShowsDate) << id;
  for (std::uint32_t id : {18u, 19u, 20u, 21u, 45u, 47u}) EXPECT_EQ(builtin_date_parts(id), kShowsTime) << id;
  EXPECT_EQ(builtin_date_parts(22), kShowsDate | kShowsTime);
  EXPECT_EQ(builtin_date_parts(46), kShowsTime | kElapsedHours);
  for (std::uint32_t id : {0u, 1u, 13u, 23u, 44u, 48u, 49u}) EXPECT_EQ(builtin_date_parts(id), 0) << id;
}

TEST(NumberFormat, SerialsReadAsTheirDateOrTime) {
  const std::tuple<double, std::uint8_t, const char*> cases[] = {
      {44197, kShowsDate, "2021-01-01"},
      {0.5208333333333334, kShowsTime, "12:30:00"},
      {44197.52083333334, kShowsDate | kShowsTime, "2021-01-01 12:30:00"},
      // Rounded to the second, and the day after when it rounds up to it.
      {44197.999999999, kShowsDate | kShowsTime, "2021-01-02 00:00:00"},
      {1.5, kShowsTime, "12:00:00"},
      {1.5, kShowsTime | kElapsedHours, "36:00:00"},
      {61, kShowsDate, "1900-03-01"},
      {1462, kShowsDate, "1904-01-01"},
      {2958465, kShowsDate, "9999-12-31"},
      // Outside the days a date can show: the number.
      {2958466, kShowsDate, "2958466"},
      {-1, kShowsDate, "-1"},
      {44197, 0, "44197"},
  };
  for (auto [serial, parts, want] : cases) EXPECT_EQ(serial_date_text(serial, parts), want) << serial;
}

class CellDatesTest : public ProjectTest {
 protected:
  // A workbook by openpyxl: a header row, then a date, a time of day, both,
  // a duration and a plain number, on the given date base.
  bool make_book(const std::string& name, bool base1904) {
    if (std::system("/usr/bin/python3 -c 'import openpyxl' 2>/dev/null") != 0) return false;
    const std::string cmd =
        "/usr/bin/python3 -c 'import openpyxl,sys,datetime\n"
        "wb=openpyxl.Workbook()\n"
        "if sys.argv[2]==\"1904\": wb.epoch=openpyxl.utils.datetime.CALENDAR_MAC_1904\n"
        "ws=wb.active\n"
        "ws.append([\"d\",\"t\",\"dt\",\"span\",\"n\"])\n"
        "ws.append([datetime.date(2021,1,1),datetime.time(12,30),datetime.datetime(2021,1,1,12,30),1.5,5])\n"
        "ws[\"D2\"].number_format=\"[h]:mm:ss\"\n"
        "wb.save(sys.argv[1])' '" +
        (root_ / name).string() + "' " + (base1904 ? "1904" : "1900");
    return std::system(cmd.c_str()) == 0;
  }
};

TEST_F(CellDatesTest, ToolsKeepSerialsOnThe1900BaseWhateverTheWorkbooksBase) {
  if (!make_book("b1900.xlsx", false) || !make_book("b1904.xlsx", true)) GTEST_SKIP() << "openpyxl missing";
  const json serials = {"44197", "0.5208333333333334", "44197.52083333334", "1.5", "5"};
  for (const char* book : {"b1900.xlsx", "b1904.xlsx"}) {
    SCOPED_TRACE(book);
    auto read = call(excel_read_spec(), {{"path", book}});
    ASSERT_TRUE(read) << text(read);
    EXPECT_EQ((*read)["rows"][1], serials);

    auto described = call(excel_describe_spec(), {{"path", book}});
    ASSERT_TRUE(described) << text(described);
    EXPECT_EQ((*described)["preview"][1], serials);

    auto normalized = call(excel_normalize_spec(), {{"path", book}, {"out_path", "out.csv"}});
    ASSERT_TRUE(normalized) << text(normalized);
    EXPECT_EQ(get("out.csv"), "\"d\",\"t\",\"dt\",\"span\",\"n\"\n"
                              "\"44197\",\"0.5208333333333334\",\"44197.52083333334\",\"1.5\",\"5\"\n");

    auto queried = call(data_query_spec(), {{"sources", json::array({{{"name", "t"}, {"path", book}}})},
                                            {"sql", "SELECT d, dt FROM t"}});
    ASSERT_TRUE(queried) << text(queried);
    EXPECT_EQ((*queried)["data"], json::parse(R"j([{"d": "String(\"44197\")", "dt": "String(\"44197.52083333334\")"}])j"));
  }

  // The row scanner and the tokenizer read the styles alike.
  auto wb = XlsxWorkbook::open(root_ / "b1904.xlsx");
  ASSERT_TRUE(wb) << wb.error();
  auto part = read_zip_part(wb->zip(), wb->sheet_parts()[0]);
  ASSERT_TRUE(part);
  for (bool scan_rows : {true, false}) {
    std::string seen;
    CellVisitor visit = [&](std::uint32_t, std::uint32_t, CellValue&& v) -> std::expected<void, std::string> {
      if (v.kind == CellKind::Number) seen += cell_text(v) + "/" + std::to_string(v.date_parts) + " ";
      return {};
    };
    ASSERT_TRUE(visit_sheet_text(*part, {}, visit, nullptr, scan_rows, {&wb->styles(), "sheet"}));
    EXPECT_EQ(seen, "44197/1 0.5208333333333334/2 44197.52083333334/3 1.5/6 5/0 ") << scan_rows;
  }
}

// A styles part cut short fails what reads values, as a broken
// shared-strings part does; a write, which reads no value, goes on.
TEST_F(CellDatesTest, ABrokenStylesPartFailsTheReadersAndTheWriterAlike) {
  if (!make_book("b.xlsx", false)) GTEST_SKIP() << "openpyxl missing";
  const std::string cmd = "/usr/bin/python3 -c 'import zipfile,sys\n"
                          "src=zipfile.ZipFile(sys.argv[1]); dst=zipfile.ZipFile(sys.argv[2],\"w\")\n"
                          "[dst.writestr(i, b\"<styleSheet><cellXfs>\" if i.filename==\"xl/styles.xml\" else src.read(i)) for i in src.infolist()]\n"
                          "dst.close()' '" + (root_ / "b.xlsx").string() + "' '" + (root_ / "broken.xlsx").string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto read = call(excel_read_spec(), {{"path", "broken.xlsx"}});
  ASSERT_FALSE(read);
  EXPECT_TRUE(text(read).find("styles: ") != std::string::npos) << text(read);
  auto written = call(excel_write_spec(), {{"path", "broken.xlsx"}, {"cells", json::array({{{"cell", "E2"}, {"value", 6}}})}});
  EXPECT_EQ(text(written), text(read));
}

}  // namespace
