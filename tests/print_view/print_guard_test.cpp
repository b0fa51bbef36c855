// The print browser's guards that hold without privileges: no network where
// no namespace can be made, and Chromium's own sandbox for a user; and what
// keeps the program's memory from its helpers.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "print_view/pdf_probe.h"
#include "shell/devtools_pipe.h"
#include "util/group_memory.h"
#include "support/helper_guards.h"
#include "support/run_tool.h"
#include "support/loopback_listener.h"
#include "support/no_namespaces.h"
#include "support/nobody.h"
#include "support/process_tree.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pennorak::testing::run_tool_program;

using pennorak::testing::descendants;
using pennorak::testing::ended;
using pennorak::testing::put_file;

std::string print_args(const std::string& page, const std::string& out) {
  return R"({"path":")" + page + R"(","out_path":")" + out + "\"}";
}

TEST(PrintGuard, WhereNoNamespaceCanBeMadeAPrintedPageStillReachesNoNetwork) {
  pennorak::testing::TempDir project, data;
  fs::path root = fs::canonical(project.path());
  pennorak::testing::LoopbackListener tcp;
  tcp.start();
  pennorak::testing::LoopbackUdpListener udp;
  std::string host = "127.0.0.1:";
  put_file(root / "notes.txt", "PROJECT-TEXT");
  // The project's text sent every way a page has: by WebRTC over UDP (the
  // STUN and TURN servers named are the listener), and over TCP.
  put_file(root / "leak.html",
      "<!doctype html><body><p>page</p><script>"
      "const note = (t) => { const p = document.createElement('p'); p.textContent = t; document.body.append(p); };"
      "const busy = setInterval(() => { document.body.dataset.t = Date.now(); }, 5);"
      "fetch('notes.txt').then((r) => r.text()).then((text) => {"
      "  note('READ:' + text);"
      "  const tries = [];"
      "  const pc = new RTCPeerConnection({ iceServers: ["
      "    { urls: 'stun:" + host + std::to_string(udp.port()) + "' },"
      "    { urls: 'turn:" + host + std::to_string(udp.port()) + "?transport=udp', username: text, credential: text },"
      "    { urls: 'turn:" + host + std::to_string(tcp.port()) + "?transport=tcp', username: text, credential: text }] });"
      "  pc.createDataChannel(text);"
      "  tries.push(pc.createOffer().then((o) => pc.setLocalDescription(o)).then(() => new Promise((done) => {"
      "    pc.onicegatheringstatechange = () => { if (pc.iceGatheringState === 'complete') done(); };"
      "    setTimeout(done, 3000); })).then(() => note('RTC-DONE'), (e) => note('RTC-FAILED')));"
      "  tries.push(fetch('http://" + host + std::to_string(tcp.port()) + "/' + text).then(() => note('FETCH-SENT'),"
      "    () => note('FETCH-BLOCKED')));"
      "  return Promise.allSettled(tries);"
      "}).then(() => setTimeout(() => clearInterval(busy), 200));"
      "</script></body>");
  auto r = run_tool_program({"tool", "html_to_pdf", print_args("leak.html", "leak.pdf"), "--project", root.string()},
                            pennorak::testing::environment_with_data(data.path()), [] { return pennorak::testing::refuse_namespaces(); });
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(tcp.hits(), 0);
  EXPECT_EQ(udp.datagrams(), 0);
  std::string text = pennorak::testing::pdf_text(root / "leak.pdf");
  for (const char* seen : {"READ:PROJECT-TEXT", "FETCH-BLOCKED"}) EXPECT_NE(text.find(seen), std::string::npos) << seen << " in " << text;
}

using pennorak::testing::become_nobody;
using pennorak::testing::kNobody;
using pennorak::testing::user_namespaces_refused;

void give_to_nobody(const fs::path& dir) { ASSERT_TRUE(pennorak::testing::give_to_nobody(dir)); }

// The command lines of the browsers the program started, in the order seen,
// until the program ends.
std::vector<std::string> watch_browsers(pid_t pid) {
  std::vector<std::string> seen;
  for (int i = 0; i < 6000 && !ended(pid); ++i) {
    for (pid_t c : descendants(pid)) {
      std::string line = pennorak::testing::read_proc_text("/proc/" + std::to_string(c) + "/cmdline");
      if (line.find("--remote-debugging-pipe") != std::string::npos && std::find(seen.begin(), seen.end(), line) == seen.end())
        seen.push_back(line);
    }
    std::this_thread::sleep_for(5ms);
  }
  return seen;
}

TEST(PrintGuard, ForAUserChromiumPrintsInsideItsOwnSandboxWhereItCanStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing to another user needs root";
  if (auto why = user_namespaces_refused(); !why.empty())
    GTEST_SKIP() << "this machine refuses user namespaces to a user, so Chromium's sandbox cannot start: " << why;

  // Where namespaces are refused the sandbox cannot start, and the browser
  // runs without it rather than not at all.
  for (bool namespaces : {true, false}) {
    SCOPED_TRACE(namespaces ? "namespaces allowed" : "namespaces refused");
    auto as_nobody = [namespaces] {
      if (!namespaces && !pennorak::testing::refuse_namespaces()) return false;
      return become_nobody();
    };
    pennorak::testing::TempDir project, data;
    fs::path root = fs::canonical(project.path());
    put_file(root / "page.html", "<!doctype html><body><p>PRINTED-PAGE</p></body>");
    give_to_nobody(root);
    give_to_nobody(data.path());

    std::vector<std::string> browsers;
    auto r = run_tool_program({"tool", "html_to_pdf", print_args("page.html", "page.pdf"), "--project", root.string()},
                              pennorak::testing::environment_with_data(data.path()), as_nobody,
                              [&](pid_t pid) { browsers = watch_browsers(pid); });
    EXPECT_EQ(r.status, 0) << r.out;
    ASSERT_FALSE(browsers.empty()) << "the browser was not seen";
    // The one that printed is the last.
    EXPECT_EQ(browsers.back().find("--no-sandbox") == std::string::npos, namespaces);
    EXPECT_NE(pennorak::testing::pdf_text(root / "page.pdf").find("PRINTED-PAGE"), std::string::npos);
  }
}

// The sandbox is tried, not foretold: where it fails to start for a reason
// no look ahead can see (here a browser that refuses it), the print goes on
// without it, as root and as a user alike, and says so.
TEST(PrintGuard, WhereTheBrowsersOwnSandboxFailsToStartThePrintGoesOnWithoutIt) {
  for (bool user : {false, true}) {
    SCOPED_TRACE(user ? "as a user" : "as root");
    if (user && ::geteuid() != 0) GTEST_SKIP() << "changing to another user needs root";
    if (user && !user_namespaces_refused().empty()) GTEST_SKIP() << "this machine refuses user namespaces to a user";
    pennorak::testing::TempDir project, data, tools, logs;
    fs::path root = fs::canonical(project.path());
    put_file(root / "page.html", "<!doctype html><body><p>PRINTED-PAGE</p></body>");
    put_file(tools.path() / "bin" / "chromium",
        "#!/bin/sh\n"
        "case \" $* \" in *' --no-sandbox '*) exec /usr/bin/chromium \"$@\" ;; esac\n"
        "echo 'No usable sandbox!' >&2\nexit 1\n");
    fs::permissions(tools.path() / "bin" / "chromium", fs::perms::owner_all | fs::perms::group_read |
                                                           fs::perms::group_exec | fs::perms::others_read |
                                                           fs::perms::others_exec);
    if (user) {
      give_to_nobody(root);
      give_to_nobody(data.path());
      give_to_nobody(tools.path());
      fs::permissions(tools.path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::others_read);
    }
    auto env = pennorak::testing::environment_with_data(data.path());
    for (auto& e : env)
      if (e.starts_with("PATH=")) e = "PATH=" + (tools.path() / "bin").string() + ":" + e.substr(5);
    fs::path said = logs.path() / "stderr";
    auto r = run_tool_program({"tool", "html_to_pdf", print_args("page.html", "page.pdf"), "--project", root.string()},
                              env, [&] {
                                int fd = ::open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                                if (fd < 0 || ::dup2(fd, 2) < 0) return false;
                                return !user || become_nobody();
                              });
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(pennorak::testing::pdf_text(root / "page.pdf").find("PRINTED-PAGE"), std::string::npos);
    std::string log = pennorak::testing::read_proc_text(said.string());
    EXPECT_NE(log.find("without the browser's own sandbox"), std::string::npos) << log;
  }
}

// A browser that ends before its first answer for any other reason (a
// crash, the memory watch, a slow start) fails that start only: the next
// start tries its sandbox again.
TEST(PrintGuard, ABrowserThatEndsOnceWhileSandboxedStartsSandboxedNextTime) {
  if (pennorak::testing::run_command("command -v chromium").empty()) GTEST_SKIP() << "no chromium";
  pennorak::testing::TempDir tools;
  fs::path standin = tools.path() / "chromium";
  auto write_standin = [&](const std::string& body) {
    put_file(standin, "#!/bin/sh\n" + body);
    fs::permissions(standin, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  };
  using pennorak::shell::DevToolsBrowser;
  DevToolsBrowser::Options options;
  options.program = standin.string();
  // Dies at once while sandboxed, saying nothing of a sandbox.
  write_standin("case \" $* \" in *' --no-sandbox '*) exec /usr/bin/chromium \"$@\" ;; esac\nkill -9 $$\n");
  auto first = DevToolsBrowser::start(options, DevToolsBrowser::Clock::now() + 60s, nullptr);
  EXPECT_FALSE(first) << "started " << (first && !(*first)->own_sandbox() ? "without" : "with") << " its sandbox";
  // Now a browser whose sandbox starts (a real one run as root cannot have
  // it, so it stands in with the browser's own switch).
  write_standin("exec /usr/bin/chromium --no-sandbox \"$@\"\n");
  auto next = DevToolsBrowser::start(options, DevToolsBrowser::Clock::now() + 60s, nullptr);
  ASSERT_TRUE(next) << next.error();
  EXPECT_TRUE((*next)->own_sandbox());
  EXPECT_TRUE((*next)->call("Browser.getVersion", nlohmann::json::object(), "", DevToolsBrowser::Clock::now() + 30s,
                            nullptr));
  (*next)->kill();
}

// A stand-in browser: the real one, after `before` (a line of shell).
fs::path memory_standin(const fs::path& dir, const std::string& name, const std::string& before) {
  fs::path standin = dir / name;
  put_file(standin, "#!/bin/sh\n" + before + "\nexec /usr/bin/chromium --no-sandbox \"$@\"\n");
  fs::permissions(standin, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  return standin;
}

// A line of shell that starts a process that takes `mib` MiB once sent
// SIGUSR1, in the browser's process group unless `leave`.
std::string holder(int mib, bool leave) {
  return std::string(leave ? "setsid " : "") +
         "python3 -c \"import signal, time; signal.signal(signal.SIGUSR1, lambda *a: None); signal.pause(); "
         "x = b'\\1' * (" +
         std::to_string(mib) + " << 20); time.sleep(120)\" &";
}

// A holder below this process that is not `other`, once it waits for its signal.
pid_t find_holder(pid_t other = -1) {
  for (int i = 0; i < 1000; ++i) {
    for (pid_t c : descendants(::getpid())) {
      std::string status = pennorak::testing::read_proc_text("/proc/" + std::to_string(c) + "/status");
      auto caught = status.find("SigCgt:\t");
      if (c != other && status.starts_with("Name:\tpython3") && caught != std::string::npos &&
          std::stoull(status.substr(caught + 8, 16), nullptr, 16) & (1ull << (SIGUSR1 - 1)))
        return c;
    }
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

using pennorak::shell::DevToolsBrowser;

// What the browser started counts and goes with it, also when it left the
// browser's process group.
TEST(PrintGuard, TheMemoryWatchEndsAChildThatLeftTheBrowsersGroup) {
  if (pennorak::testing::run_command("command -v chromium").empty()) GTEST_SKIP() << "no chromium";
  pennorak::testing::TempDir tools;
  DevToolsBrowser::Options options;
  options.program = memory_standin(tools.path(), "chromium", holder(900, true)).string();
  options.memory_limit = 700ull << 20;
  options.memory_check = 20ms;
  auto b = DevToolsBrowser::start(options, DevToolsBrowser::Clock::now() + 60s, nullptr);
  ASSERT_TRUE(b) << b.error();
  pid_t grown = find_holder();
  ASSERT_GT(grown, 0);
  ::kill(grown, SIGUSR1);
  // A print waiting on its page.
  auto stop = (*b)->wait([] { return false; }, DevToolsBrowser::Clock::now() + 30s, nullptr);
  EXPECT_EQ(stop, DevToolsBrowser::Stop::Gone);
  EXPECT_TRUE((*b)->over_memory());
  bool gone = false;
  for (int i = 0; i < 500 && !(gone = ended(grown)); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(gone) << "the process that grew still runs";
  if (!gone) ::kill(grown, SIGKILL);
}

// Browsers on one watch are held to its bound together: each under it, two
// over it, and the larger goes.
TEST(PrintGuard, BrowsersOnOneWatchAreHeldToOneBoundTogether) {
  if (pennorak::testing::run_command("command -v chromium").empty()) GTEST_SKIP() << "no chromium";
  pennorak::testing::TempDir tools;
  auto watch = std::make_shared<pennorak::util::MemoryWatch>(1100ull << 20, 20ms);
  DevToolsBrowser::Options first, second;
  first.memory_watch = second.memory_watch = watch;
  first.program = memory_standin(tools.path(), "first", holder(100, false)).string();
  second.program = memory_standin(tools.path(), "second", holder(900, false)).string();
  auto a = DevToolsBrowser::start(first, DevToolsBrowser::Clock::now() + 60s, nullptr);
  ASSERT_TRUE(a) << a.error();
  pid_t first_holder = find_holder();
  ASSERT_GT(first_holder, 0);
  ::kill(first_holder, SIGUSR1);
  // The first alone is under the bound.
  EXPECT_EQ((*a)->wait([] { return false; }, DevToolsBrowser::Clock::now() + 1s, nullptr), DevToolsBrowser::Stop::TimedOut);
  auto b = DevToolsBrowser::start(second, DevToolsBrowser::Clock::now() + 60s, nullptr);
  ASSERT_TRUE(b) << b.error();
  pid_t second_holder = find_holder(first_holder);
  ASSERT_GT(second_holder, 0);
  ::kill(second_holder, SIGUSR1);
  (*a)->wait([&] { return !(*b)->alive(); }, DevToolsBrowser::Clock::now() + 30s, nullptr);
  EXPECT_TRUE((*b)->over_memory());
  EXPECT_FALSE((*a)->over_memory());
  EXPECT_TRUE((*a)->alive());
  (*a)->kill();
}

// The threads of this process.
std::vector<pid_t> own_threads() {
  std::vector<pid_t> out;
  for (const auto& t : fs::directory_iterator("/proc/self/task")) out.push_back(std::stoi(t.path().filename().string()));
  std::sort(out.begin(), out.end());
  return out;
}

// Whether thread tid of this process waits on a condition with no time
// limit (not on a lock): a thread that looks again after a while waits
// with one.
bool sleeps_untimed(pid_t tid) {
  std::istringstream call(pennorak::testing::read_proc_text("/proc/self/task/" + std::to_string(tid) + "/syscall"));
  long number = -1;
  std::string arg[4];
  call >> number >> arg[0] >> arg[1] >> arg[2] >> arg[3];
  return number == SYS_futex && (std::stoul(arg[1], nullptr, 16) & FUTEX_CMD_MASK) == FUTEX_WAIT_BITSET &&
         arg[3] == "0x0";
}

// A browser kept for the next print is not looked at: its memory only
// grows with a print, and the watch would cost a scan every few ms.
TEST(PrintGuard, AnIdleBrowserIsNotWatched) {
  if (pennorak::testing::run_command("command -v chromium").empty()) GTEST_SKIP() << "no chromium";
  pennorak::testing::TempDir tools;
  DevToolsBrowser::Options options;
  options.program = memory_standin(tools.path(), "chromium", "").string();
  std::vector<pid_t> before = own_threads();
  options.memory_watch = std::make_shared<pennorak::util::MemoryWatch>(pennorak::util::kHelperMemoryLimit, 2ms);
  std::vector<pid_t> looker;
  for (pid_t t : own_threads())
    if (!std::binary_search(before.begin(), before.end(), t)) looker.push_back(t);
  ASSERT_EQ(looker.size(), 1u) << "the watch's thread is not told from others";
  auto b = DevToolsBrowser::start(options, DevToolsBrowser::Clock::now() + 60s, nullptr);
  ASSERT_TRUE(b) << b.error();
  ASSERT_TRUE((*b)->call("Browser.getVersion", nlohmann::json::object(), "", DevToolsBrowser::Clock::now() + 30s, nullptr));
  std::uint64_t reads = pennorak::util::memory_reads();
  // At rest the watch sleeps until a call wakes it: it reads nothing
  // meanwhile, however long the browser is kept.
  bool resting = false;
  for (int i = 0; i < 2000 && !(resting = sleeps_untimed(looker[0])); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(resting) << "the watch still looks at an idle browser";
  EXPECT_EQ(pennorak::util::memory_reads(), reads);
  // While a call waits it is.
  (*b)->wait([] { return false; }, DevToolsBrowser::Clock::now() + 200ms, nullptr);
  EXPECT_GT(pennorak::util::memory_reads(), reads);
  (*b)->kill();
}

// The browser keeps its profile and temporaries in a folder of its own
// whose socket path always fits, whatever the temporary folder: a long one
// (where the socket would not fit) or a user's private one. The print
// works and nothing of the browser's is left anywhere.
TEST(PrintGuard, TheBrowsersFolderFitsAnyTemporaryFolderAndNothingOfItIsLeft) {
  struct Case {
    const char* name;
    bool user;
    std::size_t length;  // of TMPDIR, at least
  };
  for (const Case& c : {Case{"long, as root", false, 93}, Case{"private, as a user", true, 0},
                        Case{"long, as a user", true, 100}}) {
    SCOPED_TRACE(c.name);
    if (c.user && ::geteuid() != 0) continue;
    pennorak::testing::TempDir project, data, temp_base;
    fs::path root = fs::canonical(project.path());
    put_file(root / "page.html", "<!doctype html><body><p>PRINTED-PAGE</p></body>");
    // A private one is short, as a user's own usually is: the browser's
    // folder then goes inside it.
    std::string short_name = "/tmp/pnk-XXXXXX";
    fs::path temp = c.length ? temp_base.path() / "t" : fs::path(::mkdtemp(short_name.data()));
    while (temp.native().size() < c.length) temp += "x";
    fs::create_directories(temp);
    struct Drop {
      fs::path p;
      ~Drop() {
        std::error_code ec;
        if (!p.empty()) fs::remove_all(p, ec);
      }
    } drop{c.length ? fs::path() : temp};
    if (c.user) {
      ASSERT_EQ(::chown(temp.c_str(), kNobody, kNobody), 0);
      give_to_nobody(root);
      give_to_nobody(data.path());
      give_to_nobody(temp_base.path());
    }
    auto env = pennorak::testing::environment_with_data(data.path());
    std::erase_if(env, [](const std::string& e) { return e.starts_with("TMPDIR="); });
    env.push_back("TMPDIR=" + temp.string());
    pid_t program = -1;
    auto r = run_tool_program({"tool", "html_to_pdf", print_args("page.html", "page.pdf"), "--project", root.string()},
                              env, [&c] { return !c.user || become_nobody(); }, [&](pid_t pid) { program = pid; });
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(pennorak::testing::pdf_text(root / "page.pdf").find("PRINTED-PAGE"), std::string::npos);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(temp)) left.push_back(e.path().filename().string());
    std::string ours = "pennorak-print-" + std::to_string(program) + "-";
    for (const auto& e : fs::directory_iterator("/tmp"))
      if (e.path().filename().string().starts_with(ours)) left.push_back(e.path().string());
    EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
  }
}

// Whether a process of the user nobody may open pid's memory: 0 refused,
// 1 opened, 2 the test could not tell.
int nobody_opens_memory_of(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/mem";
  pid_t child = ::fork();
  if (child == 0) {
    if (!become_nobody()) ::_exit(2);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ::_exit(fd >= 0 ? 1 : errno == EACCES || errno == EPERM ? 0 : 2);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}

// Code that runs inside a helper as the same user (a page's, a script's)
// cannot reach the program's memory, where its keys are, nor the script
// host's, through /proc (no ptrace restriction is assumed of the system).
TEST(PrintGuard, NoOtherProcessOfTheUserOpensTheProgramsOrTheScriptHostsMemory) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing to another user needs root";
  pennorak::testing::TempDir project, data;
  fs::path root = fs::canonical(project.path());
  give_to_nobody(root);
  give_to_nobody(data.path());
  int program_open = 2, host_open = 2;
  auto watch = [&](pid_t pid) {
    // The host that runs the script (another may wait ready beside it),
    // past its first steps (it starts its engine's thread once it has made
    // itself undumpable), while the script still runs.
    auto engine_started = [&](pid_t host) {
      std::error_code ec;
      for (fs::directory_iterator task("/proc/" + std::to_string(host) + "/task", ec), end; !ec && task != end;
           task.increment(ec))
        if (pennorak::testing::read_proc_text((task->path() / "comm").string()).starts_with("skill_run")) return true;
      return false;
    };
    pid_t host = -1;
    for (int i = 0; i < 2000 && host < 0; ++i) {
      for (pid_t c : descendants(pid))
        if (pennorak::testing::read_proc_text("/proc/" + std::to_string(c) + "/comm").starts_with("pennorak-script") &&
            engine_started(c))
          host = c;
      if (host < 0) std::this_thread::sleep_for(5ms);
    }
    if (host < 0) return;
    program_open = nobody_opens_memory_of(pid);
    host_open = nobody_opens_memory_of(host);
  };
  auto r = run_tool_program(
      {"tool", "skill_run", R"({"code":"function main() { const t = Date.now(); while (Date.now() - t < 4000) {} return 1; }"})",
       "--project", root.string()},
      pennorak::testing::environment_with_data(data.path()), become_nobody, watch);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(program_open, 0);
  EXPECT_EQ(host_open, 0);
}

}  // namespace
