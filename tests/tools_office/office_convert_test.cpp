#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "tools/office/office.h"
#include "tools/ooxml/office_convert_legacy.h"
#include "util/group_memory.h"
#include "util/process_ceiling.h"
#include "tools_office/office_fixture.h"

namespace pennorak::testing {
namespace {

using nlohmann::json;

class OfficeConvertTest : public OfficeProject {
 protected:
  tools::ToolResult convert(const json& args) { return call(tools::office_convert_spec(), args); }
};

TEST_F(OfficeConvertTest, WritesTheConvertedNeighbourOnceAndLibreOfficeOpensIt) {
  SKIP_WITHOUT_SOFFICE();
  make("html", kReportHtml, "doc:MS Word 97", "docs/report.doc");
  // Taken before the conversion, to show afterwards that the source is left byte for byte as it
  // was.
  std::string source = read_file(root_ / "docs/report.doc");
  auto r = convert({{"path", "docs/report.doc"}});
  ASSERT_TRUE(r) << text(r);
  // With no out_path the output goes beside the source: the name without its extension, then
  // -converted, then the newer extension.
  EXPECT_EQ(r->dump(), R"({"format":"docx","path":"docs/report-converted.docx"})");
  EXPECT_EQ(read_file(root_ / "docs/report.doc"), source);
  // LibreOffice reads our output back.
  ASSERT_TRUE(soffice_convert("docs/report-converted.docx", "txt:Text", "back.txt"));
  EXPECT_NE(read_file(root_ / "back.txt").find("Quarterly report"), std::string::npos);

  // The second call arrives at the same default name and must refuse it; an earlier output is
  // never overwritten here.
  EXPECT_EQ(text(convert({{"path", "docs/report.doc"}})),
            "execution error: output already exists: docs/report-converted.docx");
}

// The same answer whatever our working folder, one under /tmp (which the
// helper's own /tmp hides) and one removed included.
TEST_F(OfficeConvertTest, ConvertsFromAWorkingFolderUnderTmp) {
  SKIP_WITHOUT_SOFFICE();
  make("html", kReportHtml, "doc:MS Word 97", "report.doc");
  // The working folder belongs to the whole process, so it is noted here and restored before the
  // results are compared. A failed ASSERT in between would leave later tests in a folder that is
  // gone.
  std::string here = fs::current_path().string();
  std::string under_tmp = "/tmp/pennorak-cwd-XXXXXX";
  // mkdtemp replaces the X characters in the string's own buffer, so under_tmp holds the real name
  // afterwards.
  ASSERT_NE(::mkdtemp(under_tmp.data()), nullptr);
  ASSERT_EQ(::chdir(under_tmp.c_str()), 0);
  auto first = text(convert({{"path", "report.doc"}, {"out_path", "a-converted.docx"}}));
  ::rmdir(under_tmp.c_str());
  // The current folder no longer exists at this point, so anything that looks it up or resolves a
  // relative path against it fails.
  auto second = text(convert({{"path", "report.doc"}, {"out_path", "b-converted.docx"}}));
  ASSERT_EQ(::chdir(here.c_str()), 0);
  EXPECT_EQ(first, R"(OK {"format":"docx","path":"a-converted.docx"})");
  EXPECT_EQ(second, R"(OK {"format":"docx","path":"b-converted.docx"})");
}

TEST_F(OfficeConvertTest, SpreadsheetsAndSlidesAndCapitalNames) {
  SKIP_WITHOUT_SOFFICE();
  make("csv", kSalesCsv, "xls:MS Excel 97", "REPORT.XLS");
  make("fodp", kDeckFodp, "ppt:MS PowerPoint 97", "deck.ppt");
  // The source extension is recognised in capitals too; the output keeps the case of the stem but
  // gets a lower case extension.
  EXPECT_EQ(text(convert({{"path", "REPORT.XLS"}})), R"(OK {"format":"xlsx","path":"REPORT-converted.xlsx"})");
  // A name made of nothing but the suffix is accepted, and the folder out, which this test does
  // not create, is there afterwards.
  EXPECT_EQ(text(convert({{"path", "REPORT.XLS"}, {"out_path", "out/-converted.xlsx"}})),
            R"(OK {"format":"xlsx","path":"out/-converted.xlsx"})");
  EXPECT_EQ(text(convert({{"path", "deck.ppt"}})), R"(OK {"format":"pptx","path":"deck-converted.pptx"})");
  for (auto name : {"REPORT-converted.xlsx", "out/-converted.xlsx", "deck-converted.pptx"}) {
    // The newer formats are zip packages and begin with "PK", which a renamed copy of the old file
    // would not.
    std::string head = read_file(root_ / name).substr(0, 2);
    EXPECT_EQ(head, "PK") << name;
  }
}

TEST_F(OfficeConvertTest, RefusesWrongSourcesAndOutputNamesBeforeRunning) {
  // Placeholder contents are enough, because each of these calls must be refused by its names and
  // paths alone.
  write_file(root_ / "a.docx", "x");
  write_file(root_ / "noext", "x");
  write_file(root_ / "x.xls", "not really a workbook");
  write_file(root_ / "taken-converted.xlsx", "keep");
  // Expected for three outputs: a wrong extension, .XLSX in capitals and a missing suffix. Unlike
  // the source extension, the output extension must match in case.
  const std::string wrong_out = "invalid args: out_path must use -converted suffix and .xlsx extension, e.g. report-converted.xlsx";
  struct Case {
    json args;
    std::string error;
  } cases[] = {
      {{{"path", "a.docx"}}, "invalid args: only legacy formats .doc/.xls/.ppt can be converted; got '.docx'"},
      {{{"path", "noext"}}, "invalid args: only legacy formats .doc/.xls/.ppt can be converted; got '.'"},
      {{{"path", "x.xls"}, {"out_path", "out/x-converted.docx"}}, wrong_out},
      {{{"path", "x.xls"}, {"out_path", "out/x-converted.XLSX"}}, wrong_out},
      {{{"path", "x.xls"}, {"out_path", "out/x.xlsx"}}, wrong_out},
      {{{"path", "x.xls"}, {"out_path", "taken-converted.xlsx"}}, "execution error: output already exists: taken-converted.xlsx"},
      {{{"path", "x.xls"}, {"out_path", "../x-converted.xlsx"}}, "sandbox error: path escapes project sandbox"},
      {{{"out_path", "x-converted.xlsx"}}, "invalid args: path required"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(convert(c.args)), c.error) << c.args;
  // Only the kind of error is checked for a missing source, not the words that follow it.
  EXPECT_TRUE(text(convert({{"path", "gone.doc"}})).starts_with("sandbox error: "));
  EXPECT_EQ(read_file(root_ / "taken-converted.xlsx"), "keep");
  // Three of the refused calls name an output under out, and a refusal must come before that
  // folder is made.
  EXPECT_FALSE(fs::exists(root_ / "out"));
}

TEST_F(OfficeConvertTest, ACancelledConversionLeavesNothingBehind) {
  SKIP_WITHOUT_SOFFICE();
  make("html", kReportHtml, "doc:MS Word 97", "c.doc");
  // The flag is set before the call starts, so the outcome does not hang on how fast the
  // conversion runs.
  ctx_.cancel = util::new_cancel_flag();
  ctx_.cancel->cancel();
  EXPECT_EQ(text(convert({{"path", "c.doc"}})), "execution error: cancelled");
  // The source must be the only entry left, which rules out partial output as well as temporary
  // files.
  for (const auto& e : fs::directory_iterator(root_))
    EXPECT_EQ(e.path().filename(), "c.doc");
}

// LibreOffice and what it starts are held to a memory bound together: past
// it the run ends with the memory text and leaves nothing, and the next run
// (with the usual bound) works. 32 MB is below what LibreOffice needs to
// start, so any conversion crosses it.
TEST_F(OfficeConvertTest, AConversionPastItsMemoryBoundIsEndedWithTheMemoryText) {
  SKIP_WITHOUT_SOFFICE();
  make("html", kReportHtml, "doc:MS Word 97", "m.doc");
  // 32u << 20 is 33554432 bytes, which the message gives as 32 MB.
  auto over = tools::run_office_conversion(root_ / "m.doc", root_ / "m-converted.docx", {.memory_limit = 32u << 20});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, tools::OfficeRunError::Kind::OutOfMemory);
  EXPECT_EQ(over.error().text, "LibreOffice used more than 32 MB of memory");
  for (const auto& e : fs::directory_iterator(root_)) EXPECT_EQ(e.path().filename(), "m.doc");
  EXPECT_TRUE(tools::run_office_conversion(root_ / "m.doc", root_ / "m-converted.docx"));
}

// What LibreOffice starts counts and goes with it, also when it left its
// process group: a stand-in that starts such a child and waits.
// A conversion that starts process after process meets the ceiling, and
// says so where a control group held it.
TEST_F(OfficeConvertTest, ForksPastTheCeilingEndInAClearError) {
  write_file(root_ / "f.doc", "not really a document");
  fs::path standin = root_ / "soffice";
  // The script starts 700 background processes, more than the 512 allowed, and makes no output.
  // The conversion therefore fails with or without a ceiling, and only the message can show which
  // it was.
  write_file(standin, "#!/bin/sh\ni=0\nwhile [ $i -lt 700 ]; do sleep 30 & i=$((i+1)); done\nexit 0\n");
  // The script is run as a program, so it needs the execute permission that owner_all includes.
  fs::permissions(standin, fs::perms::owner_all);
  auto r = tools::run_office_conversion(root_ / "f.doc", root_ / "f-converted.docx",
                                        {.time_limit = std::chrono::seconds(60), .program = standin.string()});
  ASSERT_FALSE(r);
  // The exact text is expected only as root and where a trial group can be made; elsewhere the
  // failure alone is checked.
  if (::geteuid() == 0 && util::ProcessGroup::make(8) != nullptr) {
    EXPECT_EQ(r.error().text, "LibreOffice could not convert f.doc: it started more than 512 processes at once");
  }
}

TEST_F(OfficeConvertTest, AChildThatLeftLibreOfficesGroupCountsAndGoesWithIt) {
  write_file(root_ / "m.doc", "not really a document");
  fs::path standin = root_ / "soffice";
  // setsid gives python3 a session and process group of its own, so a signal to the script's group
  // would miss it. It fills 300 MiB with nonzero bytes, past the 200 MiB limit, and both processes
  // sleep longer than the 30 second time limit.
  write_file(standin,
            "#!/bin/sh\nsetsid python3 -c \"import time; x = b'\\1' * (300 << 20); time.sleep(60)\" &\nsleep 60\n");
  fs::permissions(standin, fs::perms::owner_all);
  pid_t grown = -1;
  std::atomic<bool> running{true};
  // run_office_conversion blocks until the run is over, so a second thread has to catch the
  // child's pid while it lives. It looks through this process's descendants every 5 ms until one
  // is named python3.
  std::thread look([&] {
    while (running && grown < 0) {
      for (pid_t c : util::process_tree(::getpid()))
        if (read_file("/proc/" + std::to_string(c) + "/comm").starts_with("python3")) grown = c;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  auto over = tools::run_office_conversion(root_ / "m.doc", root_ / "m-converted.docx",
                                           {.time_limit = std::chrono::seconds(30), .program = standin.string(),
                                            .memory_limit = 200u << 20});
  // Cleared before the join, or a thread that never saw the child would loop forever. The join
  // also makes it sound to read grown, a plain variable, from here on.
  running = false;
  look.join();
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, tools::OfficeRunError::Kind::OutOfMemory) << over.error().text;
  // Has to stop the test if no child was seen: kill with a pid of -1 addresses every process the
  // user may signal.
  ASSERT_GT(grown, 0);
  bool gone = false;
  // Waits up to 5 seconds, 500 rounds of 10 ms. A process that has ended but is not yet reaped
  // still answers kill, so the state Z in its stat file counts as gone too.
  for (int i = 0; i < 500 && !(gone = ::kill(grown, 0) != 0 ||
                                      read_file("/proc/" + std::to_string(grown) + "/stat").find(") Z") != std::string::npos);
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(gone) << "the process that grew still runs";
  // Keeps a failed test from leaving the 300 MiB process behind.
  if (!gone) ::kill(grown, SIGKILL);
}

}  // namespace
}  // namespace pennorak::testing
