// Number cells shown as dates and times: the data tools keep their serials
// on the 1900 base whatever the workbook's base.
#include <gtest/gtest.h>

#include <fmt/format.h>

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
      // Digits of a second's fraction: zeros after a point that follows the seconds.
      {"mm:ss.0", kShowsTime | 1 << kSecondDigitsShift},
      {"[h]:mm:ss.00", kShowsTime | kElapsedHours | 2 << kSecondDigitsShift},
      {"ss.000", kShowsTime | 3 << kSecondDigitsShift},
      {"[ss].00", kShowsTime | kElapsedHours | 2 << kSecondDigitsShift},
      {"yyyy-mm-dd hh:mm:ss.0000", kShowsDate | kShowsTime | 3 << kSecondDigitsShift},
      {"h:mm:ss.0 AM/PM", kShowsTime | 1 << kSecondDigitsShift},
      {"h:mm.00", kShowsTime},
      {"h:mm:ss\" .0\"", kShowsTime},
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
      // The fraction a format shows, rounded to its digits and carried on.
      {184.5 / 86400, kShowsTime | 1 << kSecondDigitsShift, "00:03:04.5"},
      {184.46 / 86400, kShowsTime | 1 << kSecondDigitsShift, "00:03:04.5"},
      {184.5 / 86400, kShowsTime | 2 << kSecondDigitsShift, "00:03:04.50"},
      {4.5678 / 86400, kShowsTime | 3 << kSecondDigitsShift, "00:00:04.568"},
      {239.96 / 86400, kShowsTime | 1 << kSecondDigitsShift, "00:04:00.0"},
      {1.5 + 0.123 / 86400, kShowsTime | kElapsedHours | 2 << kSecondDigitsShift, "36:00:00.12"},
      {44197 + 86399.96 / 86400, kShowsDate | kShowsTime | 1 << kSecondDigitsShift, "2021-01-02 00:00:00.0"},
      {184.5 / 86400, kShowsTime, "00:03:05"},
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

// A 1904 workbook by openpyxl: a date, a time of day, a date and time
// shown by its time alone, a duration and a number. Every tool answers the
// date and the date and time on the 1900 base, and a number written back
// into those cells is stored on the workbook's own: openpyxl reads the same
// instants after the write.
TEST_F(CellDatesTest, A1904WorkbookReadAndWrittenBackKeepsItsInstants) {
  if (std::system("/usr/bin/python3 -c 'import openpyxl' 2>/dev/null") != 0) GTEST_SKIP() << "openpyxl missing";
  const std::string made = "/usr/bin/python3 -c 'import openpyxl,sys,datetime\n"
                           "wb=openpyxl.Workbook(); wb.epoch=openpyxl.utils.datetime.CALENDAR_MAC_1904\n"
                           "ws=wb.active\n"
                           "ws.append([\"d\",\"t\",\"dt\",\"span\",\"n\"])\n"
                           "ws.append([datetime.date(2020,1,1),datetime.time(12,30),datetime.datetime(2020,1,1,12,30),1.5,5])\n"
                           "ws[\"C2\"].number_format=\"h:mm\"; ws[\"D2\"].number_format=\"[h]:mm:ss\"\n"
                           "wb.save(sys.argv[1])' '" + (root_ / "b.xlsx").string() + "'";
  ASSERT_EQ(std::system(made.c_str()), 0);
  auto openpyxl_row = [&] {
    const std::string cmd = "/usr/bin/python3 -c 'import openpyxl,sys\n"
                            "ws=openpyxl.load_workbook(sys.argv[1]).active\n"
                            "open(sys.argv[2],\"w\").write(\"|\".join(str(c.value) for c in ws[2]))' '" +
                            (root_ / "b.xlsx").string() + "' '" + (root_ / "seen.txt").string() + "'";
    return std::system(cmd.c_str()) == 0 ? get("seen.txt") : std::string("openpyxl failed");
  };
  const std::string instants = "2020-01-01 00:00:00|12:30:00|2020-01-01 12:30:00|1 day, 12:00:00|5";
  ASSERT_EQ(openpyxl_row(), instants);

  const json serials = {"43831", "0.5208333333333334", "43831.52083333334", "1.5", "5"};
  auto read = call(excel_read_spec(), {{"path", "b.xlsx"}});
  ASSERT_TRUE(read) << text(read);
  ASSERT_EQ((*read)["rows"][1], serials);
  // One instant, one base, in every tool's answer.
  ASSERT_TRUE(call(excel_normalize_spec(), {{"path", "b.xlsx"}, {"out_path", "out.csv"}}));
  EXPECT_EQ(get("out.csv"), "\"d\",\"t\",\"dt\",\"span\",\"n\"\n"
                            "\"43831\",\"0.5208333333333334\",\"43831.52083333334\",\"1.5\",\"5\"\n");
  auto queried = call(data_query_spec(), {{"sources", json::array({{{"name", "t"}, {"path", "b.xlsx"}}})},
                                          {"sql", "SELECT floor(CAST(dt AS DOUBLE)) = CAST(d AS DOUBLE) AS same_day FROM t"}});
  ASSERT_TRUE(queried) << text(queried);
  EXPECT_EQ((*queried)["data"][0]["same_day"], "Boolean(true)");

  // What was read, written back.
  json cells = json::array();
  for (std::size_t c = 0; c < serials.size(); ++c)
    cells.push_back({{"cell", std::string(1, static_cast<char>('A' + c)) + "2"}, {"value", std::stod(serials[c].get<std::string>())}});
  auto written = call(excel_write_spec(), {{"path", "b.xlsx"}, {"cells", cells}});
  ASSERT_TRUE(written) << text(written);
  EXPECT_EQ(openpyxl_row(), instants);
  EXPECT_EQ((*call(excel_read_spec(), {{"path", "b.xlsx"}}))["rows"][1], serials);

  // A new date goes in as the tools name it.
  ASSERT_TRUE(call(excel_write_spec(), {{"path", "b.xlsx"}, {"cells", json::array({{{"cell", "A2"}, {"value", 45292}}})}}));
  EXPECT_EQ(openpyxl_row().substr(0, 19), "2024-01-01 00:00:00");
  // A day before the 1904 base, as a date or as a time of day on it, is
  // refused alike, the file left as it was; a time of day alone is stored.
  const std::string before = get("b.xlsx");
  const std::pair<const char*, double> refused[] = {{"C2", 1.25}, {"C2", 1.5}, {"A2", 100}, {"A2", 0.25}, {"B2", 1.5}, {"A2", -3}};
  for (const auto& [cell, value] : refused) {
    EXPECT_EQ(text(call(excel_write_spec(), {{"path", "b.xlsx"}, {"cells", json::array({{{"cell", cell}, {"value", value}}})}})),
              fmt::format("execution error: {} is formatted as a date or time in a workbook counting its days from 1904, "
                          "where {} (days on the 1900 scale, as the tools answer them) names no day it can store; write "
                          "a date from 1904-01-01 on, or a time below 1",
                          cell, data::number_text(value)));
    EXPECT_EQ(get("b.xlsx"), before);
  }
  ASSERT_TRUE(call(excel_write_spec(), {{"path", "b.xlsx"}, {"cells", json::array({{{"cell", "C2"}, {"value", 0.25}}})}}));
  EXPECT_EQ((*call(excel_read_spec(), {{"path", "b.xlsx"}}))["rows"][1][2], "0.25");
}

TEST(NumberFormat, SerialsOfA1904WorkbookMoveByTheirDaysAlone) {
  const std::tuple<double, std::uint8_t, double> cases[] = {
      {42369, kShowsDate, 43831},
      {42369.5, kShowsDate | kShowsTime, 43831.5},
      {42369.5, kShowsTime, 43831.5},   // a date and time shown by its time
      {0.5, kShowsTime, 0.5},           // a time of day alone
      {1.5, kShowsTime | kElapsedHours, 1.5},
      {5, 0, 5},
  };
  for (auto [stored, parts, shown] : cases) {
    EXPECT_EQ(serial_from_1904(stored, parts), shown) << stored;
    EXPECT_EQ(serial_to_1904(shown, parts), stored) << shown;
  }
  // No stored serial reads back as a time of day on these days, and none
  // below zero stands for a day before the base.
  const std::pair<double, std::uint8_t> none[] = {{1.25, kShowsTime},   {1462.5, kShowsTime}, {1.5, kShowsTime},
                                                  {100, kShowsDate},    {0.25, kShowsDate},   {-3, kShowsDate},
                                                  {0.25, kShowsDate | kShowsTime}};
  for (auto [shown, parts] : none) EXPECT_EQ(serial_to_1904(shown, parts), std::nullopt) << shown << " " << int(parts);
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
