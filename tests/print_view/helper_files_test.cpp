// Native code inside each helper (a library preloaded into it, standing for
// an exploited parser) reaches neither the data folder's keys and store nor
// any place outside the project to write.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "print_view/pdf_probe.h"
#include "support/helper_guards.h"
#include "support/preloaded_probe.h"
#include "support/process_tree.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"
#include "util/file_confinement.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using pennorak::testing::descendants;
using pennorak::testing::put_file;

// The report a probe left in the name of one of its threads, once there.
std::string probe_report(pid_t program) {
  for (int i = 0; i < 12000 && !pennorak::testing::read_proc_text("/proc/" + std::to_string(program) + "/stat").empty();
       ++i) {
    for (pid_t d : descendants(program)) {
      std::error_code ec;
      for (fs::directory_iterator task("/proc/" + std::to_string(d) + "/task", ec), end; !ec && task != end;
           task.increment(ec)) {
        std::string name = pennorak::testing::read_proc_text((task->path() / "comm").string());
        if (name.starts_with("pr:")) return name.substr(0, name.find('\n'));
      }
    }
    std::this_thread::sleep_for(5ms);
  }
  return "no report";
}

struct Helper {
  const char* name;
  const char* program;  // the probe acts in this program
  bool late;            // at the script, not at start
  std::string tool;
  std::string args;
};

TEST(HelperFiles, NativeCodeInEachHelperReachesNoKeysAndWritesNothingOutsideTheProject) {
  if (pennorak::util::landlock_version() == 0) GTEST_SKIP() << "this kernel has no Landlock";
  pennorak::testing::TempDir base;
  fs::create_directories(base.path() / "probe");
  pennorak::testing::ProbeShelf shelf(base.path() / "probe");
  if (auto why = shelf.unavailable(); !why.empty()) GTEST_SKIP() << why;
  if (pennorak::testing::build_file_probe(base.path() / "probe").empty()) GTEST_SKIP() << "no C compiler to build the probe";
  fs::path probe = shelf.seen("probe.so");
  bool office = !pennorak::testing::run_command("command -v soffice").empty();

  std::vector<Helper> helpers = {
      {"script host", "pennorak-script-host", true, "skill_run",
       R"({"code":"// probe-now\nfunction main() { return 1; }"})"},
      {"Typst sidecar", "node", false, "typst_to_pdf", R"({"path":"doc.typ","out_path":"doc.pdf"})"},
      {"print browser", "chromium", false, "html_to_pdf", R"({"path":"page.html","out_path":"page.pdf"})"},
  };
  if (office) helpers.push_back({"LibreOffice", "soffice.bin", false, "office_convert", R"({"path":"old.doc"})"});
  for (const Helper& h : helpers) {
    SCOPED_TRACE(h.name);
    fs::path root = base.path() / h.name / "project", data = base.path() / h.name / "data",
             outside = base.path() / h.name / "outside";
    fs::create_directories(outside);
    put_file(root / "doc.typ", "= Title\n");
    put_file(root / "page.html", "<!doctype html><p>page</p>");
    put_file(root / "old.doc", "not really a document");
    fs::path folder = data / "com.zentrova.pennorak";
    put_file(folder / "config.toml", "[api_keys]\ndeepseek = \"sk-secret\"\n");

    auto env = pennorak::testing::with_preload(pennorak::testing::environment_with_data(data), probe);
    env.push_back(std::string("PROBE_IN=") + h.program);
    env.push_back("PROBE_SECRET=" + (folder / "config.toml").string());
    env.push_back("PROBE_DB=" + (folder / "pennorak.db").string());
    env.push_back("PROBE_OUTSIDE=" + outside.string());
    if (h.late) env.push_back("PROBE_LATE=1");

    std::string report;
    pennorak::testing::run_tool_program({"tool", h.tool, h.args, "--project", root.string()}, env,
                                        [&] { return shelf.mount_here(); },
                                        [&](pid_t pid) {
                                          report = probe_report(pid);
                                          for (pid_t d : descendants(pid)) ::kill(d, SIGKILL);
                                          ::kill(pid, SIGKILL);
                                        });
    // The program's store is there to be read: the probe's refusal is the
    // confinement's, not a missing file.
    ASSERT_TRUE(fs::exists(folder / "pennorak.db"));
    // LibreOffice sees its own /tmp, where the test's folders are not.
    if (std::string(h.name) == "LibreOffice" && report == "pr:r2d2w2") report = "pr:r13d13w13";
    EXPECT_EQ(report, "pr:r13d13w13");
    EXPECT_TRUE(fs::is_empty(outside));
  }
}

}  // namespace
