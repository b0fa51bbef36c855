/*
 * Checks that recalculating a workbook through LibreOffice reports the cells that end in an error,
 * and that the run of the office program is bounded and cleans up. The first three tests need a
 * real LibreOffice and are skipped without one; they build a workbook in the project directory,
 * call the tool on it and compare the whole answer text. The last test puts shell scripts in place
 * of the program, so time limit, cancel, crash and failing exit can be produced at will on any
 * machine with a shell.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "data_fixture.h"
#include "tools/data/recalc.h"
#include "tools/ooxml/office_convert_legacy.h"

using namespace pennorak;
using namespace pennorak::testing;
using namespace pennorak::tools;
using nlohmann::json;

namespace {

// The formula cells carry no stored value, so whatever the converted workbook holds for them was
// computed by LibreOffice. Three formulas fail in different ways, one on a second sheet, and one
// plain text cell merely mentions error names.
constexpr const char* kFlatSheet =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<office:document xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
    "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
    "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
    "xmlns:of=\"urn:oasis:names:tc:opendocument:xmlns:of:1.2\" office:version=\"1.2\" "
    "office:mimetype=\"application/vnd.oasis.opendocument.spreadsheet\"><office:body><office:spreadsheet>"
    "<table:table table:name=\"First\">"
    "<table:table-row><table:table-cell office:value-type=\"string\"><text:p>ok</text:p></table:table-cell>"
    "<table:table-cell office:value-type=\"float\" office:value=\"2\"/></table:table-row>"
    "<table:table-row><table:table-cell office:value-type=\"float\" office:value=\"1\"/>"
    "<table:table-cell table:formula=\"of:=1/0\"/></table:table-row>"
    "<table:table-row><table:table-cell table:formula=\"of:=NOSUCHFUNCTION(1)\"/>"
    "<table:table-cell office:value-type=\"string\"><text:p>mentions #REF! and #NAME?</text:p></table:table-cell>"
    "</table:table-row></table:table>"
    "<table:table table:name=\"Second\"><table:table-row>"
    "<table:table-cell table:formula=\"of:=&quot;a&quot;+1\"/></table:table-row></table:table>"
    "</office:spreadsheet></office:body></office:document>";

class RecalcTest : public ProjectTest {};

TEST_F(RecalcTest, ReportsErrorCellsAfterRecalculation) {
  if (!have_soffice()) GTEST_SKIP() << "LibreOffice missing";
  put("book.fods", kFlatSheet);
  fs::path book = soffice_convert(root_ / "book.fods", "xlsx");
  ASSERT_FALSE(book.empty());
  // Contents and modification time are taken before the call, because the check must leave the
  // user's workbook untouched.
  struct stat before;
  ::stat(book.c_str(), &before);
  const std::string bytes = get("book.xlsx");
  auto r = call(xlsx_recalc_spec(), {{"path", "book.xlsx"}});
  // Rows and columns count from 1 but sheets from 0: 1/0 in the second cell of the second row is
  // col 2, row 2, sheet 0. The unknown function lands in the warnings, while the text that only
  // mentions #REF! is listed as an error. The JSON object sorts its keys, so the dumped text can
  // be compared exactly.
  EXPECT_EQ(text(r), "OK " + json({{"errors",
                                    {{{"col", 2}, {"row", 2}, {"sheet", 0}, {"value", "#DIV/0!"}},
                                     {{"col", 2}, {"row", 3}, {"sheet", 0}, {"value", "mentions #REF! and #NAME?"}},
                                     {{"col", 1}, {"row", 1}, {"sheet", 1}, {"value", "#VALUE!"}}}},
                                   {"warnings", {{{"col", 1}, {"row", 3}, {"sheet", 0}, {"value", "#NAME?"}}}}})
                                .dump());
  struct stat after;
  ::stat(book.c_str(), &after);
  EXPECT_EQ(get("book.xlsx"), bytes);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  // A rewrite within the same second would show only in the nanoseconds.
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST_F(RecalcTest, CleanWorkbookAndRefusals) {
  if (!have_soffice()) GTEST_SKIP() << "LibreOffice missing";
  ASSERT_FALSE(csv_workbook("clean.xlsx", "a,b\n1,2\n").empty());
  EXPECT_EQ(text(call(xlsx_recalc_spec(), {{"path", "clean.xlsx"}})), "OK {\"errors\":[],\"warnings\":[]}");
  // CSV text under an .xlsx name passes the path checks and fails only in execution, unlike the
  // missing file below.
  put("fake.xlsx", "a,b\n1,2\n");
  EXPECT_TRUE(text(call(xlsx_recalc_spec(), {{"path", "fake.xlsx"}})).starts_with("execution error: "));
  EXPECT_EQ(text(call(xlsx_recalc_spec(), {{"path", "missing.xlsx"}})).substr(0, 14), "sandbox error:");
  EXPECT_EQ(text(call(xlsx_recalc_spec(), {})), "invalid args: path required");
}

// A workbook from another program whose stored value hides an error: the
// check sees it only if LibreOffice recalculates on load.
TEST_F(RecalcTest, StoredValuesAreRecalculated) {
  if (!have_soffice()) GTEST_SKIP() << "LibreOffice missing";
  // A1 holds the formula 1/0 with a stored result of 1, so reading the stored value alone would
  // find no error.
  auto parts = workbook_parts({{"S", "<sheetData><row r=\"1\"><c r=\"A1\"><f>1/0</f><v>1</v></c></row></sheetData>"}});
  parts["docProps/app.xml"] =
      "<Properties xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/extended-properties\">"
      "<Application>Microsoft Excel</Application><AppVersion>16.0300</AppVersion></Properties>";
  // The properties part is found only through a relationship in the package's root, which has to
  // go inside the closing tag.
  parts["_rels/.rels"].insert(parts["_rels/.rels"].find("</Relationships>"),
                              "<Relationship Id=\"rId2\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                              "relationships/extended-properties\" Target=\"docProps/app.xml\"/>");
  write_package(root_ / "stale.xlsx", parts);
  EXPECT_EQ(text(call(xlsx_recalc_spec(), {{"path", "stale.xlsx"}})),
            "OK " + json({{"errors", {{{"col", 1}, {"row", 1}, {"sheet", 0}, {"value", "#DIV/0!"}}}},
                          {"warnings", json::array()}})
                        .dump());
}

// A stand-in for LibreOffice that misbehaves in the given way.
fs::path fake_office(const fs::path& dir, const std::string& body) {
  // The name is fixed, so another call with the same directory replaces the earlier script; finish
  // with one before making the next.
  fs::path script = dir / "fake-soffice";
  put_file(script, "#!/bin/sh\n" + body + "\n");
  // Without the execute permission the script could not be started as a program.
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

TEST_F(RecalcTest, TheChildIsStoppedAtTheTimeLimitOnCancelAndWhenItCrashes) {
  // The scripts live outside the project directory, so the listing further down sees only what the
  // conversions left.
  TempDir bin;
  write_package(root_ / "w.xlsx", workbook_parts({{"S", "<sheetData/>"}}));
  fs::path sleeper = fake_office(bin.path(), "sleep 30");
  // The script sleeps 30 seconds against a limit of 200 ms, so the run can't end by itself first.
  auto late = run_office_conversion(root_ / "w.xlsx", root_ / "o.xlsx",
                                    {.time_limit = std::chrono::milliseconds(200), .program = sleeper.string()});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, OfficeRunError::Kind::TimedOut);

  auto cancel = util::new_cancel_flag();
  // The conversion blocks this thread, so the cancel has to come from another one.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel->cancel();
  });
  auto cancelled = run_office_conversion(root_ / "w.xlsx", root_ / "o.xlsx", {.cancel = cancel, .program = sleeper.string()});
  // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
  // still joinable ends the process.
  stopper.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, OfficeRunError::Kind::Cancelled);

  // A crash of the engine is a skipped check, not a failure: whether the
  // program itself dies or, as with the soffice wrapper script, reports
  // its child's death as exit status 139.
  for (const char* body : {"kill -SEGV $$", "sh -c 'kill -SEGV $$'; exit $?"}) {
    // In the first body $$ is the script's own shell, which dies by the signal. In the second only
    // the inner shell dies, and the outer one exits normally with 128 + 11 = 139.
    fs::path crasher = fake_office(bin.path(), body);
    auto skipped = recalc_check_workbook(root_ / "w.xlsx", {.program = crasher.string()});
    EXPECT_EQ(text(skipped), "OK {\"errors\":[],\"warnings\":[{\"message\":\"LibreOffice could not evaluate this workbook; "
                             "formula check skipped\"}]}")
        << body;
  }
  // An ordinary failing exit stays a failure.
  fs::path exit_3 = fake_office(bin.path(), "exit 3");
  EXPECT_EQ(text(recalc_check_workbook(root_ / "w.xlsx", {.program = exit_3.string()})),
            "execution error: LibreOffice could not convert book.xlsx: exit status 3");
  // Nothing is left beside the destination.
  std::vector<std::string> names;
  // Neither the stopped runs nor the crashed ones may leave o.xlsx or a temporary file here.
  for (const auto& e : fs::directory_iterator(root_)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"w.xlsx"});

  // When the program prints a reason, the message carries it in place of the exit status seen
  // above.
  fs::path failing = fake_office(bin.path(), "echo 'Error: source file could not be loaded'; exit 1");
  auto failed = convert_legacy_office(root_ / "w.xlsx", root_ / "o.xlsx", {.program = failing.string()});
  EXPECT_EQ(failed.error().text(), "execution error: LibreOffice could not convert w.xlsx: Error: source file could not be loaded");
  // The format is taken from the destination's extension, and an unknown one is refused by name.
  EXPECT_EQ(convert_legacy_office(root_ / "w.xlsx", root_ / "o.txt").error().text(), "execution error: unsupported format: txt");
}

}  // namespace
