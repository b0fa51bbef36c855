/*
 * Runs the Typst export on documents written into a test project and checks the answer, the PDF on
 * disk and what is left behind. Many tests call the fixture's compile helper in this process, and
 * some replace the cancel flag in its context first. The interrupt tests need a second process,
 * because a signal acts on a whole program or process group. Publishing is tested without a
 * compiler, on files planted by the test, and the last test compiles the examples taken from the
 * guide.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/atomic_write.h"
#include "support/command_output.h"
#include "support/process_tree.h"
#include "support/project_test.h"
#include "support/run_tool.h"
#include "support/wait_until.h"
#include "tools/export/typst_export/compile.h"
#include "tools/export/typst_export/mod.h"
#include "tools/export/typst_export/templates.h"

using namespace pennorak::tools;
using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// POSIX leaves the declaration to the program. The interrupt test copies these variables into its
// child's environment.
extern char** environ;

namespace {

using pennorak::testing::command_output;

class TypstToPdf : public pennorak::testing::ProjectTest {
 protected:
  // Calls the export directly instead of through the registry handler, so that a test can pass a
  // short limit and force a timeout.
  ToolResult compile(const std::string& path, const std::string& out, std::chrono::milliseconds limit = 60s) {
    return export_typst_to_pdf(ctx, {{"path", path}, {"out_path", out}}, limit);
  }
};

// Turns a result into JSON for comparing or printing. A success gets an unexpected key and no
// error key, so a test that wanted a failure finds no match and its output shows the value.
json structured(const ToolResult& r) {
  if (r) return json{{"unexpected", "success"}, {"value", *r}};
  return structured_tool_error(r.error());
}

TEST_F(TypstToPdf, EverySceneTemplateCompilesWithoutWarningsAndItsLanguageVisibleInRealFonts) {
  for (const auto& t : typst_templates()) {
    if (t.category == "syntax") continue;
    std::string id(t.id);
    // With category exam and language zh the source is scenes/exam-zh.typ and the output
    // out/exam-zh.pdf, so templates that differ in either don't overwrite each other.
    std::string file = "scenes/" + std::string(t.category) + "-" + std::string(t.lang) + ".typ";
    put(file, *typst_template_source(id));
    std::string out = "out/" + std::string(t.category) + "-" + std::string(t.lang) + ".pdf";
    auto r = compile(file, out);
    ASSERT_TRUE(r) << id << ": " << structured(r).dump();
    EXPECT_GE(r->at("pages").get<int>(), 1) << id;
    EXPECT_EQ(r->at("path"), out);
    // Every family a template names is one the installed fonts provide.
    EXPECT_FALSE(r->contains("warnings")) << id << ": " << r->dump();
    fs::path pdf = root / out;
    ASSERT_TRUE(fs::is_regular_file(pdf)) << id;

    std::string fonts = command_output("pdffonts '" + pdf.string() + "'");
    std::string text = command_output("pdftotext -l 1 '" + pdf.string() + "' -");
    // The two checks differ: the font list shows which family went into the PDF, and the text of
    // the first page shows that the language's characters can be read back from it.
    if (t.lang == "zh") {
      EXPECT_NE(fonts.find("CJK"), std::string::npos) << id << "\n" << fonts;
      EXPECT_TRUE(text.find("的") != std::string::npos || text.find("题") != std::string::npos) << id << text;
    } else {
      EXPECT_NE(text.find(" the "), std::string::npos) << id << text;
    }
  }
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(TypstToPdf, ProjectDocumentImportsBuiltinModulesOverProjectCopies) {
  // This copy can't compile, since Typst doesn't add a number and a string. If it were loaded in
  // place of the built-in module, the export below would fail.
  put("pennorak/typst/common/exam.typ", "#let fill-blank = 1 + \"broken\"\n");
  put("chapters/intro.typ", "#let intro = [导言 Intro]\n");
  put("doc/main.typ",
      "#import \"/pennorak/typst/common/exam.typ\": *\n"
      "#import \"../chapters/intro.typ\": intro\n"
      "#intro\n\n答案：#fill-blank(width: 2cm) #calc-item(score: 5)[证明。]\n");
  // The path names a folder, so the export has to find main.typ in it. The output name also shows
  // that the extension is accepted in other letter case.
  auto r = compile("doc", "Exam.PDF");
  ASSERT_TRUE(r) << structured(r).dump();
  // Comparing the whole object also proves that there is no warnings key.
  EXPECT_EQ(*r, (json{{"pages", 1}, {"path", "Exam.PDF"}}));
  EXPECT_TRUE(fs::is_regular_file(root / "Exam.PDF"));

  // A package import is not served.
  put("pkg.typ", "#import \"@preview/cetz:0.3.0\": *\nx\n");
  auto pkg = structured(compile("pkg.typ", "pkg.pdf"));
  EXPECT_EQ(pkg["error"], "typst 编译失败") << pkg.dump();
  EXPECT_FALSE(fs::exists(root / "pkg.pdf"));
}

TEST_F(TypstToPdf, SyntaxErrorAnswersPlacedDiagnosticsAndWritesNothing) {
  put("main.typ", "= 标题\nHello #foo world\n");
  auto r = compile("main.typ", "out.pdf");
  ASSERT_FALSE(r);
  json answer = structured(r);
  EXPECT_EQ(answer.dump(),
            R"({"diagnostics":[{"column":8,"error_type":"unknown-variable","file":"main.typ","fix_guidance":)"
            R"("检查函数/变量名拼写；内置函数多用连字符，如 fill-blank、calc-item。用 fs_patch 只改出错行。",)"
            R"("hints":[],"line":2,"message":"unknown variable: foo","snippet":"Hello #foo world\n       ^^^"}],)"
            R"("error":"typst 编译失败","warnings":[]})");

  // An error inside an imported project file points at that file.
  put("chapters/intro.typ", "#let intro = [a\n");
  put("book.typ", "#import \"chapters/intro.typ\": intro\n#intro\n");
  json nested = structured(compile("book.typ", "book.pdf"));
  ASSERT_EQ(nested["diagnostics"].size(), 1u) << nested.dump();
  EXPECT_EQ(nested["diagnostics"][0]["file"], "chapters/intro.typ");
  EXPECT_EQ(nested["diagnostics"][0]["line"], 1);
  EXPECT_FALSE(fs::exists(root / "out.pdf"));
  EXPECT_FALSE(fs::exists(root / "book.pdf"));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(TypstToPdf, WarningsAreKeptUpToTenAndLeftOutWhenThereAreNone) {
  std::string doc;
  for (int i = 0; i < 12; ++i) doc += "#text(font: \"No Such Font " + std::to_string(i) + "\")[x]\n";
  put("warn.typ", doc);
  auto r = compile("warn.typ", "warn.pdf");
  ASSERT_TRUE(r) << structured(r).dump();
  ASSERT_EQ(r->at("warnings").size(), 10u);
  EXPECT_EQ(r->at("warnings")[0].dump(), R"({"file":"warn.typ","line":1,"message":"unknown font family: no such font 0"})");

  put("plain.typ", "Plain text.\n");
  auto plain = compile("plain.typ", "plain.pdf");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->contains("warnings"));
}

TEST_F(TypstToPdf, ExistingOutputIsReplacedAndThePathEchoedAsWritten) {
  // Two page breaks make three pages. The count in the answer and the count read back from the
  // written file must agree.
  put("a.typ", "#pagebreak()\n#pagebreak()\nthird\n");
  put("out/a.pdf", "old content");
  auto r = compile("a.typ", "out/./a.pdf");
  ASSERT_TRUE(r) << structured(r).dump();
  EXPECT_EQ(r->at("path"), "out/./a.pdf");
  EXPECT_EQ(r->at("pages"), 3);
  EXPECT_EQ(*count_written_pdf_pages(root / "out/a.pdf"), 3u);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(TypstToPdf, CompilePastTheTimeLimitOrCancelledIsStoppedAndLeavesNothing) {
  // The loops ask for 100000 times 100000, or ten billion, additions, so the compile is still busy
  // when the one second limit or the cancel arrives.
  put("slow.typ", "#let n = 0\n#for i in range(100000) { for j in range(100000) { n += 1 } }\n#n\n");
  auto r = compile("slow.typ", "slow.pdf", 1s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "execution error: typst_to_pdf 超时（1s）");
  EXPECT_FALSE(fs::exists(root / "slow.pdf"));
  EXPECT_TRUE(leftovers().empty());

  ctx.cancel = pennorak::util::new_cancel_flag();
  // The thread captures its own copy of the flag pointer and cancels after 300 ms. The call it
  // interrupts has the default limit of 60 s, so the answer can't be a timeout.
  std::jthread canceller([flag = ctx.cancel] {
    std::this_thread::sleep_for(300ms);
    flag->cancel();
  });
  auto cancelled = compile("slow.typ", "slow.pdf");
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().text(), "execution error: typst_to_pdf 已取消");
  EXPECT_TRUE(leftovers().empty());

  // The next call starts a fresh compiler.
  ctx.cancel = nullptr;
  put("quick.typ", "quick\n");
  // The flag cleared above was already cancelled; left in place, it would have been handed to this
  // call too.
  EXPECT_TRUE(compile("quick.typ", "quick.pdf"));
}

TEST_F(TypstToPdf, ACompilePastItsMemoryBoundAnswersSoAndTheNextStartsAfresh) {
  put("huge.typ", "#for i in range(1000000000) {}\n");
  // 1ull << 31 is 2147483648 bytes, the 2048 MiB named in the message. The long time limit leaves
  // room for the memory bound to be reached first.
  auto r = export_typst_to_pdf(ctx, {{"path", "huge.typ"}, {"out_path", "huge.pdf"}}, 120s, 1ull << 31);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "execution error: typst_to_pdf 内存超限（2048 MiB）：文档所需内存超过上限，编译已停止");
  EXPECT_FALSE(fs::exists(root / "huge.pdf"));
  EXPECT_TRUE(leftovers().empty());

  put("small.typ", "small\n");
  // The same bound as above, so a success here shows that the document and not the bound caused
  // the failure.
  auto next = export_typst_to_pdf(ctx, {{"path", "small.typ"}, {"out_path", "small.pdf"}}, 120s, 1ull << 31);
  EXPECT_TRUE(next) << structured(next).dump();
}

// Written by the SIGINT handler and polled by the watcher thread. A lambda used as a signal
// handler can't capture anything, so the flag has to be global.
std::atomic<bool> g_interrupted{false};

// Run by the next test in a fresh copy of this program, in a process group
// of its own: the call is cancelled on SIGINT as the command line does, and
// its answer goes to descriptor 3.
TEST_F(TypstToPdf, DISABLED_InterruptedCall) {
  // Running disabled tests by hand would get here without the parent's pipe on descriptor 3, so
  // the test skips itself unless the parent set the variable.
  if (!std::getenv("PENNORAK_INTERRUPT_CHILD")) GTEST_SKIP();
  put("slow.typ", "#let n = 0\n#for i in range(100000) { for j in range(100000) { n += 1 } }\n#n\n");
  ::signal(SIGINT, [](int) { g_interrupted.store(true); });
  // The handler, the flag and the watcher are all in place before ready is written. The parent may
  // send SIGINT right after reading it, and without the handler that would end the process with no
  // answer.
  ctx.cancel = pennorak::util::new_cancel_flag();
  // The handler only stores a flag, and this thread turns it into a cancel within about 10 ms.
  // When no signal comes, the jthread's destructor requests a stop, which ends the loop.
  std::jthread watcher([flag = ctx.cancel](std::stop_token stop) {
    while (!stop.stop_requested() && !g_interrupted.load()) std::this_thread::sleep_for(10ms);
    if (g_interrupted.load()) flag->cancel();
  });
  (void)!::write(3, "ready\n", 6);
  auto r = compile("slow.typ", "slow.pdf");
  // The suffix makes the parent's exact comparison fail if a cancelled call still left a PDF.
  std::string text = (r ? std::string("success") : r.error().text()) + (fs::exists(root / "slow.pdf") ? " +pdf" : "");
  (void)!::write(3, text.data(), text.size());
}

// A terminal's Ctrl-C goes to the whole foreground process group: it
// cancels the call at any moment, while the compiler starts as while it
// compiles, every time.
TEST(TypstInterrupt, CtrlCInTheTerminalAnswersTheCancelTextEveryTime) {
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=TypstToPdf.DISABLED_InterruptedCall";
  std::string also = "--gtest_also_run_disabled_tests";
  std::vector<std::string> env_store{"PENNORAK_INTERRUPT_CHILD=1"};
  for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
  // The pointers are taken only once env_store has its final size, because growing the vector can
  // move the strings and leave earlier pointers dangling. posix_spawn needs the null entry to find
  // the end.
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto after : {0ms, 20ms, 150ms, 400ms, 1500ms}) {
    SCOPED_TRACE(after.count());
    int report[2];
    // Close-on-exec keeps the original pipe ends out of the new program, while the copy that dup2
    // makes at descriptor 3 stays open across exec.
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, report[1], 3);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Group 0 makes the child the leader of a new group whose id is its own pid. A kill on -pid
    // then reaches the child and whatever stays in its group, but not this test.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    char* argv[] = {exe.data(), filter.data(), also.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, exe.c_str(), &actions, &attr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(report[1]);

    std::string text;
    char buf[512];
    ssize_t n;
    // A read may return only part of the line, so the text is gathered until ready is complete. A
    // child that dies early closes the pipe, which ends the loop as well.
    while (text.find("ready\n") == std::string::npos && (n = ::read(report[0], buf, sizeof buf)) > 0)
      text.append(buf, static_cast<std::size_t>(n));
    std::this_thread::sleep_for(after);
    // The clock runs from just before the signal to the end of file on the pipe, which comes when
    // nobody holds the write end any more. It therefore covers the child's shutdown as well as its
    // answer.
    const auto interrupted_at = std::chrono::steady_clock::now();
    ::kill(-pid, SIGINT);
    while ((n = ::read(report[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    const auto answered = std::chrono::steady_clock::now() - interrupted_at;
    ::close(report[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(text, "ready\nexecution error: typst_to_pdf 已取消");
    EXPECT_LT(answered, 5s);
  }
}

// The program's SIGINT or SIGTERM, at moments from the compiler's start to
// well into the compile: each call answers the cancel text at once.
TEST_F(TypstToPdf, TheProgramsSignalsCancelACompileEveryTime) {
  put("slow.typ", "#let n = 0\n#for i in range(100000) { for j in range(100000) { n += 1 } }\n#n\n");
  pennorak::testing::TempDir data;
  const std::pair<int, std::chrono::milliseconds> tries[] = {
      {SIGINT, 0ms}, {SIGINT, 100ms}, {SIGINT, 700ms}, {SIGTERM, 0ms}, {SIGINT, 2000ms}, {SIGTERM, 700ms}};
  for (const auto& [sig, after] : tries) {
    SCOPED_TRACE(std::string(strsignal(sig)) + " " + std::to_string(after.count()) + " ms in");
    std::chrono::steady_clock::duration answered{};
    // A failed ASSERT in the callback leaves only the callback, so the expectations after the run
    // are still evaluated.
    auto ran = pennorak::testing::run_tool_program(
        {"tool", "typst_to_pdf", R"({"path":"slow.typ","out_path":"slow.pdf"})", "--project", root.string()},
        pennorak::testing::environment_with_data(data.path()), nullptr, [&](pid_t program) {
          // Once the compiler process is there, so the program handles signals.
          ASSERT_TRUE(pennorak::testing::wait_until([&] {
            // Searches all descendants, so node is found at whatever depth it was started.
            for (pid_t p : pennorak::testing::descendants(program))
              if (pennorak::testing::read_proc_text("/proc/" + std::to_string(p) + "/comm").starts_with("node"))
                return true;
            return false;
          }));
          std::this_thread::sleep_for(after);
          const auto signalled = std::chrono::steady_clock::now();
          ::kill(program, sig);
          ASSERT_TRUE(pennorak::testing::wait_until([&] { return pennorak::testing::ended(program); }));
          answered = std::chrono::steady_clock::now() - signalled;
        });
    EXPECT_EQ(ran.out, "execution error: typst_to_pdf 已取消\n");
    EXPECT_LT(answered, 2s);
    EXPECT_FALSE(fs::exists(root / "slow.pdf"));
  }
}

TEST_F(TypstToPdf, FilesAreReadOnlyBeneathTheProjectAndNoLocalPackageIsImported) {
  pennorak::testing::TempDir outside;
  auto out_root = fs::canonical(outside.path());
  std::ofstream(out_root / "secret.txt") << "OUTSIDE-SECRET";
  std::ofstream(out_root / "data.json") << R"({"k": "OUTSIDE-SECRET"})";
  std::ofstream(out_root / "lib.typ") << "#let s = \"OUTSIDE-SECRET\"\n";
  fs::create_directory_symlink(out_root, root / "outlink");
  fs::create_symlink(out_root / "secret.txt", root / "secret-link.txt");

  // A user's own package, where the compiler would look for @local ones.
  pennorak::testing::TempDir data;
  fs::path pkg = data.path() / "typst/packages/local/mine/0.1.0";
  fs::create_directories(pkg);
  std::ofstream(pkg / "typst.toml") << "[package]\nname = \"mine\"\nversion = \"0.1.0\"\nentrypoint = \"lib.typ\"\n";
  std::ofstream(pkg / "lib.typ") << "#let s = \"OUTSIDE-SECRET\"\n";
  // The value is copied because setenv may invalidate the pointer from getenv. Afterwards old_data
  // only tells whether the variable was set, since an empty value and an unset one are restored
  // differently.
  const char* old_data = std::getenv("XDG_DATA_HOME");
  std::string kept = old_data ? old_data : "";
  ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);

  // A document that reaches outside the project and the exact text of its first diagnostic. With
  // an empty message, only the failure, the absence of the outside text and the absence of a PDF
  // are checked.
  struct Case {
    std::string source;
    std::string message;
  } cases[] = {
      {"#read(\"outlink/secret.txt\")", "file not found (searched at outlink/secret.txt): path escapes project sandbox"},
      {"#read(\"secret-link.txt\")", "file not found (searched at secret-link.txt): path escapes project sandbox"},
      {"#json(\"outlink/data.json\").k", "file not found (searched at outlink/data.json): path escapes project sandbox"},
      {"#let d = \"outlink\"\n#read(d + \"/secret.txt\")",
       "file not found (searched at outlink/secret.txt): path escapes project sandbox"},
      {"#import \"outlink/lib.typ\": s\n#s", "file not found (searched at outlink/lib.typ): path escapes project sandbox"},
      {"#read(\"../secret.txt\")", ""},
      {"#import \"@local/mine:0.1.0\": s\n#s", "package not found (searched for @local/mine:0.1.0)"},
  };
  for (const auto& c : cases) {
    put("leak.typ", c.source + "\n");
    json answer = structured(compile("leak.typ", "leak.pdf"));
    EXPECT_EQ(answer.value("error", ""), "typst 编译失败") << c.source << "\n" << answer.dump();
    // The whole answer is searched, because a message, hint or snippet could carry the text even
    // when no PDF is written.
    EXPECT_EQ(answer.dump().find("OUTSIDE-SECRET"), std::string::npos) << c.source;
    if (!c.message.empty()) {
      ASSERT_FALSE(answer["diagnostics"].empty()) << c.source;
      EXPECT_EQ(answer["diagnostics"][0]["message"], c.message) << c.source;
    }
    EXPECT_FALSE(fs::exists(root / "leak.pdf")) << c.source;
  }
  if (old_data) ::setenv("XDG_DATA_HOME", kept.c_str(), 1);
  else ::unsetenv("XDG_DATA_HOME");

  // Files inside the project are read, through a link that stays inside and
  // under names the document only computes.
  put("data/in.txt", "INSIDE-TEXT");
  put("chapters/a.typ", "#import \"b.typ\": b\n#let a = b + \"-A\"\n");
  put("chapters/b.typ", "#let b = \"NESTED\"\n");
  fs::create_symlink(root / "data/in.txt", root / "in-link.txt");
  // The import inside chapters/a.typ is resolved from its own folder and yields NESTED plus -A.
  // The joined parts give data/in.txt, and the leading slash in /d.json stands for the project
  // root.
  put("ok.typ",
      "#import \"chapters/a.typ\": a\n#a\n\n#read(\"in-link.txt\")\n\n"
      "#let parts = (\"data\", \"in\")\n#read(parts.join(\"/\") + \".txt\")\n\n#json(\"/\" + \"d.json\").k\n");
  put("d.json", R"({"k": "JSON-VALUE"})");
  auto ok = compile("ok.typ", "ok.pdf");
  ASSERT_TRUE(ok) << structured(ok).dump();
  std::string text = command_output("pdftotext '" + (root / "ok.pdf").string() + "' -");
  for (const char* want : {"NESTED-A", "INSIDE-TEXT", "JSON-VALUE"}) EXPECT_NE(text.find(want), std::string::npos) << want << text;
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(TypstToPdf, RegistryEntryRunsTheCompile) {
  put("r.typ", "registry\n");
  auto r = typst_to_pdf_spec().handler(ctx, {{"path", "r.typ"}, {"out_path", "r.pdf"}});
  ASSERT_TRUE(r) << structured(r).dump();
  EXPECT_EQ(r->at("pages"), 1);
  // The name contains .pdf but doesn't end with it, so it is refused as an argument.
  EXPECT_EQ(export_typst_to_pdf(ctx, {{"path", "r.typ"}, {"out_path", "r.pdf.bak"}}).error().text(),
            "invalid args: out_path must end with .pdf");
}

TEST(TypstPublish, FreshTemporariesAndPlantedLinksAreNeverFollowed) {
  pennorak::testing::TempDir dir, outside;
  const fs::path root = fs::canonical(dir.path());
  std::ofstream(outside.path() / "victim") << "keep";
  // Links planted at a fixed staging name and at the output itself.
  fs::create_symlink(outside.path() / "victim", root / ".x.pdf.staging");
  fs::create_symlink(outside.path() / "victim", root / "x.pdf");
  // The helper's file is a fresh one of ours, outside the project.
  auto temp = typst_temp_pdf_path();
  ASSERT_TRUE(temp) << temp.error();
  EXPECT_FALSE(pennorak::core::lies_within(root, *temp));
  // symlink_status doesn't follow links, so a link to a regular file would not pass.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(*temp)));
  auto other = typst_temp_pdf_path();
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *temp);
  // This second file is never published, so the test has to remove it; publishing takes care of
  // the first.
  remove_file_quietly(*other);

  std::ofstream(*temp) << "pdf";
  ASSERT_TRUE(publish_export_pdf(root, *temp, root / "x.pdf"));
  EXPECT_FALSE(fs::exists(*temp));
  // The planted link itself has been replaced by a regular file. Writing through it would have
  // changed victim, which must still read keep.
  EXPECT_FALSE(fs::is_symlink(root / "x.pdf"));
  EXPECT_EQ(command_output("cat '" + (root / "x.pdf").string() + "'"), "pdf");
  EXPECT_EQ(command_output("cat '" + (outside.path() / "victim").string() + "'"), "keep");

  // The rename onto a folder fails: the message says so, nothing is left.
  std::ofstream(*temp) << "pdf";
  // A file can't be renamed over a directory, which forces the failure. The inner folder lets the
  // test see that the existing content survives.
  fs::create_directories(root / "taken.pdf" / "inner");
  auto failed = publish_export_pdf(root, *temp, root / "taken.pdf");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("无法写入最终 PDF: ")) << failed.error();
  EXPECT_FALSE(fs::exists(*temp));
  EXPECT_TRUE(fs::is_directory(root / "taken.pdf" / "inner"));
}

TEST_F(TypstToPdf, ExportIgnoresALinkPlantedAtAStagingName) {
  pennorak::testing::TempDir outside;
  std::ofstream(outside.path() / "victim") << "keep";
  fs::create_symlink(outside.path() / "victim", root / ".typst.pdf.staging");
  put("r.typ", "= Hello");
  auto r = compile("r.typ", "typst.pdf");
  ASSERT_TRUE(r) << structured(r).dump();
  EXPECT_EQ(command_output("cat '" + (outside.path() / "victim").string() + "'"), "keep");
  EXPECT_TRUE(command_output("head -c 5 '" + (root / "typst.pdf").string() + "'").starts_with("%PDF"));
}

}  // namespace

namespace {

// The ```typst blocks of the guide, in order; a fence may be longer than
// three backticks to hold a shorter one.
std::vector<std::string> guide_examples(std::string_view guide) {
  std::vector<std::string> blocks;
  std::size_t at = 0;
  while ((at = guide.find("```", at)) != std::string_view::npos) {
    // Counts the run of backticks: if it starts at 10 and the next other character is at 13, the
    // fence has 3.
    std::size_t ticks = guide.find_first_not_of('`', at) - at;
    std::size_t eol = guide.find('\n', at);
    bool typst = guide.substr(at + ticks, eol - at - ticks) == "typst";
    std::string fence(ticks, '`');
    // The closing fence must have the same length and a line to itself. The search starts at the
    // newline that ends the opening line, so an empty block is closed correctly too.
    std::size_t close = guide.find("\n" + fence + "\n", eol);
    // An unclosed fence ends the scan, and the blocks found so far are returned.
    if (close == std::string_view::npos) break;
    // The length takes in the block's last newline: with eol at 8 and close at 20, twelve
    // characters from 9 to 20 are copied.
    if (typst) blocks.emplace_back(guide.substr(eol + 1, close - eol));
    // Steps over the newline, the fence and the newline after it. Blocks in other languages are
    // skipped whole in the same way, so a shorter fence inside a longer one isn't taken for a
    // block.
    at = close + ticks + 2;
  }
  return blocks;
}

TEST_F(TypstToPdf, EveryExampleOfTheGuideCompiles) {
  // A 1x1 PNG for the image example.
  const unsigned char png[] = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
                               0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
                               0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00, 0x0b, 0x49, 0x44, 0x41, 0x54, 0x78,
                               0x9c, 0x63, 0xf8, 0x0f, 0x04, 0x00, 0x09, 0xfb, 0x03, 0xfd, 0xfb, 0x5e, 0x6b, 0x2b,
                               0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  // The length is passed explicitly because the data contains zero bytes, at which a plain C
  // string would end.
  put("guide/images/chart.png", std::string_view(reinterpret_cast<const char*>(png), sizeof png));
  auto examples = guide_examples(*typst_template_source("syntax/typst-guide"));
  // Without a minimum, a scan that found no blocks would let the loop below pass without compiling
  // anything.
  ASSERT_GE(examples.size(), 15u);
  for (std::size_t i = 0; i < examples.size(); ++i) {
    std::string file = "guide/example-" + std::to_string(i) + ".typ";
    put(file, examples[i]);
    // Every example writes the same output file, so each success replaces the one before. The
    // check below doesn't stop the loop, so one run reports all the examples that fail.
    auto r = compile(file, "guide/example.pdf");
    EXPECT_TRUE(r) << examples[i] << "\n" << structured(r).dump();
  }
}

}  // namespace
