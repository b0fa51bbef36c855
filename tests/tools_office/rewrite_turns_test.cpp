// Two programs rewriting one file at once through each tool that reads a
// file, changes it and writes it back, each program with a data folder, a
// home and a cache folder of its own: every edit answered as done is in
// the file at the end. And a call waiting for another program's write
// answers a cancel at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/atomic_write.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"
#include "tools_office/package_fixture.h"

namespace pennorak::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr int kCalls = 10;

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// Pages with nothing drawn on them.
std::string blank_pdf(int pages) {
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  auto object = [&](const std::string& body) {
    offsets.push_back(out.size());
    out += fmt::format("{} 0 obj\n{}\nendobj\n", offsets.size(), body);
  };
  object("<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (int i = 0; i < pages; ++i) kids += fmt::format("{} 0 R ", 3 + i);
  object(fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages));
  for (int i = 0; i < pages; ++i) object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>");
  const std::size_t xref = out.size();
  out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", offsets.size() + 1);
  for (auto at : offsets) out += fmt::format("{:010} 00000 n \n", at);
  out += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", offsets.size() + 1, xref);
  return out;
}

class RewriteTurnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::canonical(dir_.path());
    root_ = base_ / "project";
    fs::create_directories(root_);
  }

  // The environment of writer `who`: a data folder, a home and a cache
  // folder of its own, and no runtime folder.
  std::vector<std::string> env_of(int who) const {
    const fs::path own = base_ / fmt::format("writer{}", who);
    fs::create_directories(own / "cache");
    std::vector<std::string> env;
    for (auto& kv : environment_with_data(own))
      if (!kv.starts_with("XDG_CACHE_HOME=") && !kv.starts_with("XDG_RUNTIME_DIR=")) env.push_back(kv);
    env.push_back("XDG_CACHE_HOME=" + (own / "cache").string());
    // Sixty short runs in a row: the leak check's own tracer at each exit
    // at times trips over a stale thread-local entry of a module the
    // sanitized program opened, which is nothing of the run's writes.
    std::erase_if(env, [](const std::string& kv) { return kv.starts_with("ASAN_OPTIONS="); });
    env.push_back("ASAN_OPTIONS=detect_leaks=0");
    return env;
  }

  ToolRun tool(int who, const std::string& name, const json& args) const {
    return run_tool_program({"tool", name, args.dump(), "--project", root_.string()}, env_of(who), {});
  }

  // Both writers make their calls at the same time, each one after the
  // other; the answers of writer w are runs[w].
  std::array<std::vector<ToolRun>, 2> race(const std::string& name, const std::function<json(int, int)>& args,
                                           int calls = kCalls) const {
    std::array<std::vector<ToolRun>, 2> runs;
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w)
      writers.emplace_back([&, w] {
        for (int i = 0; i < calls; ++i) runs[w].push_back(tool(w, name, args(w, i)));
      });
    for (auto& t : writers) t.join();
    return runs;
  }

  static void expect_all_done(const std::array<std::vector<ToolRun>, 2>& runs) {
    for (const auto& writer : runs)
      for (const auto& run : writer) EXPECT_EQ(run.status, 0) << run.out;
  }

  TempDir dir_;
  fs::path base_, root_;
};

TEST_F(RewriteTurnsTest, TwoProgramsPatchingOneTextFileKeepEveryEdit) {
  std::string text;
  for (int w = 0; w < 2; ++w)
    for (int i = 0; i < kCalls; ++i) text += fmt::format("marker-{}-{}\n", w, i);
  put_file(root_ / "notes.txt", text);
  auto runs = race("fs_patch", [](int w, int i) {
    return json{{"path", "notes.txt"},
                {"edits", json::array({{{"old", fmt::format("marker-{}-{}\n", w, i)},
                                        {"new", fmt::format("edited-{}-{}\n", w, i)}}})}};
  });
  expect_all_done(runs);
  EXPECT_EQ(count_of(get_file(root_ / "notes.txt"), "edited-"), 2u * kCalls);
}

TEST_F(RewriteTurnsTest, TwoProgramsWritingOneWorkbookKeepEveryCell) {
  ASSERT_EQ(tool(0, "excel_write", {{"path", "book.xlsx"}, {"cells", json::array({{{"cell", "C1"}, {"value", 0}}})}})
                .status,
            0);
  auto runs = race("excel_write", [](int w, int i) {
    return json{{"path", "book.xlsx"},
                {"cells", json::array({{{"cell", fmt::format("{}{}", w == 0 ? 'A' : 'B', i + 1)}, {"value", i + 1}}})}};
  });
  expect_all_done(runs);
  auto read = tool(0, "excel_read", {{"path", "book.xlsx"}});
  ASSERT_EQ(read.status, 0) << read.out;
  auto rows = json::parse(read.out)["rows"];
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kCalls));
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_EQ(rows[i][0], std::to_string(i + 1)) << rows.dump();
    EXPECT_EQ(rows[i][1], std::to_string(i + 1)) << rows.dump();
  }
}

TEST_F(RewriteTurnsTest, TwoProgramsCommentingOnePackageKeepEveryComment) {
  put_parts(root_ / "u", minimal_docx_parts());
  auto runs = race("docx_comment", [](int w, int i) {
    return json{{"dir", "u"}, {"id", w * 100 + i}, {"text", fmt::format("note {} {}", w, i)}, {"paragraph_index", 0}};
  });
  expect_all_done(runs);
  EXPECT_EQ(count_of(get_file(root_ / "u/word/comments.xml"), "<w:comment "), 2u * kCalls);
  EXPECT_EQ(count_of(get_file(root_ / "u/word/document.xml"), "<w:commentReference "), 2u * kCalls);
  EXPECT_EQ(count_of(get_file(root_ / "u/[Content_Types].xml"), "/word/comments.xml\""), 1u);
}

// Page operations whose output is their input: each call takes a page off
// or puts one on, so each answer is a page count of its own. More calls
// than the others, as each spends most of its time outside the window a
// lost edit needs.
TEST_F(RewriteTurnsTest, TwoProgramsChangingOnePdfsPagesKeepEveryChange) {
  const int calls = 3 * kCalls;
  struct Case {
    const char* tool;
    json args;
    int pages, step;
  };
  const Case cases[] = {
      {"pdf_delete_pages", {{"path", "doc.pdf"}, {"out_path", "doc.pdf"}, {"pages", json::array({1})}}, 2 * calls + 1, -1},
      {"pdf_merge", {{"inputs", json::array({"doc.pdf", "one.pdf"})}, {"out_path", "doc.pdf"}}, 1, 1},
  };
  put_file(root_ / "one.pdf", blank_pdf(1));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    put_file(root_ / "doc.pdf", blank_pdf(c.pages));
    auto runs = race(c.tool, [&](int, int) { return c.args; }, calls);
    expect_all_done(runs);
    std::set<int> counts;
    for (const auto& writer : runs)
      for (const auto& run : writer)
        if (run.status == 0) counts.insert(json::parse(run.out)["pages"].get<int>());
    EXPECT_EQ(counts.size(), 2u * calls);
    EXPECT_EQ(c.step < 0 ? *counts.begin() : *counts.rbegin(), c.pages + 2 * calls * c.step);
  }

  // Each writer turns a page of its own a quarter at a time: 30 quarters
  // end half way round.
  put_file(root_ / "doc.pdf", blank_pdf(2));
  auto runs = race(
      "pdf_rotate",
      [](int w, int) {
        return json{{"path", "doc.pdf"}, {"out_path", "doc.pdf"}, {"rotation", 90}, {"mode", "relative"},
                    {"pages", json::array({w + 1})}};
      },
      calls);
  expect_all_done(runs);
  // The pages' objects are written as plain text.
  EXPECT_EQ(count_of(get_file(root_ / "doc.pdf"), "/Rotate 180"), 2u);
}

// A script reads a file and writes it back in two steps: its write lands
// only on the version it read, so another program's edit in between fails
// the script instead of being written over.
TEST_F(RewriteTurnsTest, TwoProgramsScriptingOneFileLoseNoEdit) {
  put_file(root_ / "log.txt", "start\n");
  auto runs = race("skill_run", [](int w, int i) {
    return json{{"code", fmt::format("async function main() {{ const t = atob(pnk_read('log.txt')); "
                                     "pnk_write('log.txt', btoa(t + 'line-{}-{}\\n')); return {{ok: true}}; }}",
                                     w, i)}};
  });
  const std::string log = get_file(root_ / "log.txt");
  std::size_t done = 0;
  for (int w = 0; w < 2; ++w)
    for (int i = 0; i < kCalls; ++i) {
      const auto& run = runs[w][i];
      const bool kept = log.find(fmt::format("line-{}-{}\n", w, i)) != std::string::npos;
      if (run.status == 0) {
        ++done;
        EXPECT_TRUE(kept) << "an edit answered as done was lost: " << w << " " << i;
      } else {
        EXPECT_FALSE(kept);
        EXPECT_NE(run.out.find("was changed by another program after it was read"), std::string::npos) << run.out;
      }
    }
  EXPECT_EQ(count_of(log, "line-"), done);
  EXPECT_GT(done, 0u);
}

// ---- Cancels.

// Whether the process is still running, without reaping it.
bool still_running(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

// While this process holds the file's lock, the call waits, whichever
// door its write goes through; Ctrl-C ends it at once with the file
// untouched.
TEST_F(RewriteTurnsTest, ACallWaitingForAnotherProgramsWriteAnswersACancel) {
  put_file(root_ / "a.txt", "before");
  put_parts(base_ / "parts", minimal_docx_parts());
  ASSERT_EQ(run("cd '" + (base_ / "parts").string() + "' && python3 -c \"import zipfile,os;z=zipfile.ZipFile('" +
                (root_ / "d.docx").string() +
                "','w');[z.write(os.path.join(r,f),os.path.relpath(os.path.join(r,f))) for r,_,fs in os.walk('.') for f "
                "in fs]\""),
            0);
  const std::string docx_before = get_file(root_ / "d.docx");
  struct Case {
    const char* tool;
    json args;
    fs::path file;
  };
  const Case cases[] = {
      {"fs_write", {{"path", "a.txt"}, {"content", "after"}}, root_ / "a.txt"},
      {"fs_patch", {{"path", "a.txt"}, {"edits", json::array({{{"old", "before"}, {"new", "after"}}})}}, root_ / "a.txt"},
      {"docx_accept_changes", {{"path", "d.docx"}}, root_ / "d.docx"},
      // The script host finds the same lock as the program that started it.
      {"skill_run", {{"code", "async function main() { pnk_write('a.txt', btoa('after')); return {}; }"}}, root_ / "a.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    const std::string before = get_file(c.file);
    auto held = core::Rewrite::begin(root_, c.file);
    ASSERT_TRUE(held) << held.error().text();
    std::optional<std::chrono::steady_clock::time_point> interrupted;
    bool waited = false;
    auto answer = run_tool_program({"tool", c.tool, c.args.dump(), "--project", root_.string()}, env_of(0), {},
                                   [&](pid_t pid) {
                                     std::this_thread::sleep_for(500ms);
                                     waited = still_running(pid);
                                     interrupted = std::chrono::steady_clock::now();
                                     ::kill(pid, SIGINT);
                                   });
    ASSERT_TRUE(interrupted);
    EXPECT_TRUE(waited) << "the call did not wait for the lock: " << answer.out;
    EXPECT_LT(std::chrono::steady_clock::now() - *interrupted, 2s);
    EXPECT_NE(answer.status, 0);
    EXPECT_EQ(get_file(c.file), before);
  }
  EXPECT_EQ(get_file(root_ / "d.docx"), docx_before);
}

}  // namespace
}  // namespace pennorak::testing
