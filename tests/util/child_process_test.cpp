#include "util/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <barrier>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "support/helper_guards.h"
#include "support/loopback_listener.h"
#include "support/no_namespaces.h"

namespace {

using pennorak::util::ChildSpec;
using pennorak::util::spawn_child;

// Runs a child and returns its exit status and output.
struct Ran {
  int status = -1;
  std::string out;
  bool isolated = false;
  bool own_group = false;
  bool reported = false;  // a fork refused at its ceiling
};

Ran run_spec(ChildSpec spec) {
  int p[2];
  EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
  spec.fds = {{p[1], 1}};
  auto child = spawn_child(spec);
  ::close(p[1]);
  Ran r;
  if (!child) {
    ::close(p[0]);
    ADD_FAILURE() << child.error();
    return r;
  }
  r.isolated = child->network_isolated;
  r.own_group = ::getpgid(child->pid) == child->pid;
  char buf[256];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<std::size_t>(n));
  ::close(p[0]);
  int status = 0;
  ::waitpid(child->pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.reported = pennorak::util::reached_process_ceiling(*child);
  return r;
}

// The same for a shell line.
Ran run(const std::string& line, ChildSpec spec = {}) {
  spec.argv = {"bash", "-c", line};
  return run_spec(std::move(spec));
}

TEST(ChildProcess, LeadsItsOwnGroupAndTakesTheBoundAndDescriptorsItIsGiven) {
  // The group is the child's own until it exits, so look while it sleeps.
  Ran r = run("echo $$; ulimit -v; sleep 0.2", {.address_space_limit = 512ull << 20});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.own_group);
  EXPECT_NE(r.out.find("\n524288\n"), std::string::npos) << r.out;

  // A descriptor of ours that is not handed over stays ours.
  int stray = ::open("/dev/null", O_RDONLY);
  Ran leak = run("test -e /dev/fd/" + std::to_string(stray) + " && echo leaked; true");
  ::close(stray);
  EXPECT_EQ(leak.out, "");

  auto missing = spawn_child({.argv = {"no-such-helper-program"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
}

// Whether pid runs (a zombie has ended), waiting a few seconds for it to end.
bool still_runs(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    // Read by the descriptor: a process that ends while its file is read
    // fails the read (ESRCH), which a stream iterator throws for.
    const std::string stat = pennorak::testing::read_proc_text("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    if (stat.empty() || (close != std::string::npos && stat.compare(close, 4, ") Z ") == 0)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return true;
}

// Field n (1-based) of a /proc/N/stat line, after the command name.
long stat_field(const std::string& stat, int n) {
  std::size_t at = stat.rfind(')') + 2;
  for (int field = 3; field < n; ++field) at = stat.find(' ', at) + 1;
  return std::strtol(stat.c_str() + at, nullptr, 10);
}

// The helper is in a session of its own with no terminal, even one handed
// to it; and what it starts in a session of its own (a double fork) ends
// with it, whose status is the helper's own.
TEST(ChildProcess, RunsInASessionOfItsOwnWithoutATerminalAndLeavesNothingBehind) {
  int pty = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(pty, 0);
  ASSERT_EQ(::grantpt(pty), 0);
  ASSERT_EQ(::unlockpt(pty), 0);
  int tty = ::open(::ptsname(pty), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(tty, 0);
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  ChildSpec spec{.argv = {"bash", "-c",
                          "cat /proc/self/stat; echo; test -t 0 && echo tty; "
                          "setsid sleep 600 >/dev/null 2>&1 & echo $!; kill -TERM $$"}};
  spec.fds = {{tty, 0}, {p[1], 1}};
  auto child = spawn_child(spec);
  ::close(p[1]);
  ::close(tty);
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(::getsid(child->pid), child->pid);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(p[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child->pid, &status, 0), child->pid);
  ::close(pty);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  std::string stat = out.substr(0, out.find('\n'));
  EXPECT_EQ(stat_field(stat, 6), child->pid) << "session";
  EXPECT_EQ(stat_field(stat, 7), 0) << "controlling terminal";
  EXPECT_EQ(out.find("\ntty\n"), std::string::npos) << out;
  pid_t left = static_cast<pid_t>(std::atol(out.substr(out.rfind('\n', out.size() - 2) + 1).c_str()));
  ASSERT_GT(left, 0) << out;
  EXPECT_FALSE(still_runs(left)) << "what the helper left runs on";
  if (still_runs(left)) ::kill(left, SIGKILL);
}

// When our process ends without ending its helpers, they end too.
TEST(ChildProcess, HelpersEndWhenOurProcessEnds) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  pid_t ours = ::fork();
  ASSERT_GE(ours, 0);
  if (ours == 0) {
    int q[2];
    if (::pipe2(q, O_CLOEXEC) != 0) ::_exit(1);
    auto child = spawn_child({.argv = {"bash", "-c", "setsid sleep 600 >/dev/null & echo $!; exec sleep 600 >/dev/null"}, .fds = {{q[1], 1}}});
    ::close(q[1]);
    char line[32] = {};
    if (!child || ::read(q[0], line, sizeof line - 1) <= 0) ::_exit(1);
    std::string report = std::to_string(child->pid) + " " + line;
    (void)!::write(p[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(p[1]);
  char buf[64] = {};
  ASSERT_GT(::read(p[0], buf, sizeof buf - 1), 0);
  ::close(p[0]);
  ::waitpid(ours, nullptr, 0);
  pid_t reaper = 0, left = 0;
  ASSERT_EQ(std::sscanf(buf, "%d %d", &reaper, &left), 2) << buf;
  EXPECT_FALSE(still_runs(left));
  EXPECT_FALSE(still_runs(reaper));
  for (pid_t pid : {left, reaper})
    if (still_runs(pid)) ::kill(pid, SIGKILL);
}

// A helper is told of no socket of another program.
TEST(ChildProcess, NoSocketIsNamedInAHelpersEnvironment) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1/bus", 1);
  ::setenv("SSH_AUTH_SOCK", "/tmp/agent", 1);
  ::setenv("PNK_KEEP_ME", "1", 1);
  Ran inherited = run("env | cut -d= -f1 | sort | tr '\\n' ' '");
  Ran given = run("env | cut -d= -f1 | sort | tr '\\n' ' '",
                  {.env = std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS=unix:abstract=x", "XDG_RUNTIME_DIR=/run/user/1",
                                                   "WAYLAND_DISPLAY=wayland-0", "DISPLAY=:0", "PNK_KEEP_ME=1",
                                                   "MY_SOCKET=/x", "DBUS_SYSTEM_BUS_ADDRESS=disabled:"}});
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("SSH_AUTH_SOCK");
  ::unsetenv("PNK_KEEP_ME");
  for (const Ran& r : {inherited, given}) {
    for (const char* gone : {"DBUS_SESSION_BUS_ADDRESS ", "SSH_AUTH_SOCK ", "XDG_RUNTIME_DIR ", "WAYLAND_DISPLAY ",
                             "DISPLAY ", "MY_SOCKET "})
      EXPECT_EQ((" " + r.out).find(std::string(" ") + gone), std::string::npos) << gone << " in " << r.out;
    EXPECT_NE(r.out.find("PNK_KEEP_ME "), std::string::npos) << r.out;
  }
  // A bus turned off names none.
  EXPECT_NE(given.out.find("DBUS_SYSTEM_BUS_ADDRESS "), std::string::npos) << given.out;
}

TEST(ChildProcess, WithoutNetworkALoopbackListenerHearsNothing) {
  pennorak::testing::LoopbackListener listener;
  listener.start();
  std::string line = "echo hi > /dev/tcp/127.0.0.1/" + std::to_string(listener.port()) + " && echo sent";

  Ran closed = run(line, {.no_network = true});
  if (!closed.isolated && std::system("unshare -rn true 2>/dev/null") != 0)
    GTEST_SKIP() << "this system allows no network namespace";
  EXPECT_TRUE(closed.isolated);
  EXPECT_EQ(closed.out, "");
  EXPECT_EQ(listener.hits(), 0);

  // The same line with the network reaches the listener.
  Ran open = run(line);
  EXPECT_EQ(open.out, "sent\n");
  for (int i = 0; i < 100 && listener.hits() == 0; ++i) ::usleep(20000);
  EXPECT_EQ(listener.hits(), 1);
}

TEST(ChildProcess, WithoutNetworkNoIpSocketEvenWhereNoNamespaceCanBeMade) {
  pennorak::testing::LoopbackListener tcp;
  pennorak::testing::LoopbackUdpListener udp;
  std::string line = "echo hi > /dev/udp/127.0.0.1/" + std::to_string(udp.port()) + " && echo udp; " +
                     "echo hi > /dev/tcp/127.0.0.1/" + std::to_string(tcp.port()) + " && echo tcp; " +
                     // What the helper starts is held as well.
                     "bash -c 'echo hi > /dev/tcp/127.0.0.1/" + std::to_string(tcp.port()) + " && echo nested'";

  // In a child of ours where namespaces are refused, as on such a desktop.
  // Forked before the listener's thread starts, so the child cannot inherit
  // a lock that thread held; it waits for the listener.
  int p[2], go[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    char c;
    ::close(go[1]);
    (void)!::read(go[0], &c, 1);
    std::string report = pennorak::testing::refuse_namespaces() ? "" : "no filter";
    Ran closed = run(line, {.no_network = true});
    report += "isolated=" + std::to_string(closed.isolated) + " closed=[" + closed.out + "] ";
    Ran open = run(line);
    report += "open=[" + open.out + "]";
    (void)!::write(p[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(go[0]);
  tcp.start();
  (void)!::write(go[1], "g", 1);
  ::close(go[1]);
  ::close(p[1]);
  std::string report;
  char buf[512];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<std::size_t>(n));
  ::close(p[0]);
  ::waitpid(pid, nullptr, 0);
  // The unfiltered run proves the listeners hear what reaches them.
  EXPECT_EQ(report, "isolated=0 closed=[] open=[udp\ntcp\nnested\n]");
  for (int i = 0; i < 100 && tcp.hits() < 2; ++i) ::usleep(20000);
  EXPECT_EQ(tcp.hits(), 2);
  EXPECT_EQ(udp.datagrams(), 1);
}

// Helpers started at the same moment from several threads (ready hosts,
// a conversion, the sidecar) each get every guard they ask for.
TEST(ChildProcess, ManyStartedAtOnceEachGetTheirGuards) {
  constexpr std::size_t kHelpers = 16;
  ChildSpec spec{.argv = {"sleep", "30"}, .no_sockets = true, .files = pennorak::util::system_file_access(), .private_tmp = true};
  std::vector<std::expected<pennorak::util::Child, std::string>> started(kHelpers, std::unexpected(std::string("not started")));
  {
    std::barrier together(kHelpers);
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < kHelpers; ++i)
      threads.emplace_back([&, i] {
        together.arrive_and_wait();
        started[i] = spawn_child(spec);
      });
  }
  bool namespaces = std::system("unshare -rn true 2>/dev/null") == 0;
  for (auto& child : started) {
    ASSERT_TRUE(child) << child.error();
    EXPECT_EQ(child->network_isolated, namespaces);
    EXPECT_EQ(child->files_confined, pennorak::util::landlock_version() > 0);
    // The helper below the reaper (beside the first process of its own
    // process namespace), once it runs its program.
    std::string children = "/proc/" + std::to_string(child->pid) + "/task/" + std::to_string(child->pid) + "/children";
    pid_t helper = 0;
    for (int i = 0; i < 3000 && helper == 0; ++i) {
      std::istringstream pids(pennorak::testing::read_proc_text(children));
      for (pid_t pid; helper == 0 && pids >> pid;)
        if (pennorak::testing::read_proc_text("/proc/" + std::to_string(pid) + "/comm") == "sleep\n") helper = pid;
      if (helper == 0) ::usleep(10000);
    }
    ASSERT_GT(helper, 0);
    EXPECT_EQ(pennorak::testing::network_guards(helper), namespaces ? "filtered own-net" : "filtered");
    for (const char* ns : {"mnt", "pid"}) {
      std::error_code ec;
      auto theirs = std::filesystem::read_symlink("/proc/" + std::to_string(helper) + "/ns/" + ns, ec);
      EXPECT_TRUE(!namespaces || (!ec && theirs != std::filesystem::read_symlink(std::string("/proc/self/ns/") + ns)))
          << ns;
    }
  }
  for (auto& child : started) pennorak::util::kill_child_group(child->pid);
}

// Forks sleeping children until a fork fails (up to 200), prints how many
// it made and exits with 7: the ceiling holds them, the reaper passes the
// status up and sweeps the children.
constexpr const char* kForkUntilRefused =
    "import os, time\n"
    "n = 0\n"
    "for i in range(200):\n"
    "    try:\n"
    "        pid = os.fork()\n"
    "    except OSError:\n"
    "        break\n"
    "    if pid == 0:\n"
    "        time.sleep(60)\n"
    "        os._exit(0)\n"
    "    n += 1\n"
    "print(n, flush=True)\n"
    "os._exit(7)\n";

Ran fork_until_refused(ChildSpec spec) {
  spec.argv = {"/usr/bin/python3", "-c", kForkUntilRefused};
  return run_spec(std::move(spec));
}

// A helper holds no more processes than its ceiling, whether a control
// group holds it (here, as root) or, where none can be made, the limit it
// sets itself (as another user, in a user namespace of its own and in
// none); its own status comes up through the reaper.
TEST(ChildProcess, AHelpersForksStopAtItsCeilingAndItsStatusComesUp) {
  // Root is held only by a control group, where this system lets us make
  // one.
  const bool groups = pennorak::util::ProcessGroup::make(8) != nullptr;
  Ran grouped = fork_until_refused({.max_processes = 40});
  EXPECT_EQ(grouped.status, 7);
  int made = std::atoi(grouped.out.c_str());
  EXPECT_GT(made, 10) << grouped.out;
  if (groups || ::geteuid() != 0) {
    EXPECT_LT(made, 40) << grouped.out;
  }
  Ran free = fork_until_refused({.max_processes = 0});
  EXPECT_EQ(std::atoi(free.out.c_str()), 200) << "without a ceiling every fork is made";
  EXPECT_FALSE(free.reported);
  if (::geteuid() != 0) return;
  EXPECT_EQ(grouped.reported, groups) << "the refusal is told where a group held it";
  // As a user who may make no control group.
  for (bool namespaces : {true, false}) {
    SCOPED_TRACE(namespaces ? "in a user namespace of its own" : "where no namespace can be made");
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (::chdir("/") != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
      if (!namespaces && !pennorak::testing::refuse_namespaces()) ::_exit(1);
      Ran f = fork_until_refused({.no_network = true, .max_processes = 40});
      std::string report = std::to_string(f.status) + " " + f.out;
      (void)!::write(p[1], report.data(), report.size());
      ::_exit(0);
    }
    ::close(p[1]);
    std::string report;
    char buf[128];
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<std::size_t>(n));
    ::close(p[0]);
    ::waitpid(pid, nullptr, 0);
    ASSERT_TRUE(report.starts_with("7 ")) << report;
    int count = std::atoi(report.c_str() + 2);
    EXPECT_GT(count, 10) << report;
    EXPECT_LT(count, 40 + 8) << report;
  }
}

// More children than one read of /proc names at once (each a pid of the
// line's end, never one cut off) are swept when the helper ends.
TEST(ChildProcess, TheReaperSweepsHundredsOfChildren) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  auto child = spawn_child({.argv = {"bash", "-c", "for i in $(seq 800); do setsid sleep 600 >/dev/null 2>&1 & echo $!; done; exit 3"},
                            .fds = {{p[1], 1}},
                            .max_processes = 0});
  ::close(p[1]);
  ASSERT_TRUE(child) << child.error();
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(p[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child->pid, &status, 0), child->pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
  std::vector<pid_t> left;
  for (std::size_t at = 0; at < out.size();) {
    auto nl = out.find('\n', at);
    pid_t pid = std::atoi(out.c_str() + at);
    if (pid > 0 && ::kill(pid, 0) == 0) left.push_back(pid);
    at = nl == std::string::npos ? out.size() : nl + 1;
  }
  EXPECT_TRUE(left.empty()) << left.size() << " of 800 live on";
  for (pid_t pid : left) ::kill(pid, SIGKILL);
}

}  // namespace

TEST(ChildProcess, EnvironmentWithoutProxies) {
  const char* set[][2] = {{"http_proxy", "h"}, {"HTTPS_PROXY", "s"}, {"Ftp_Proxy", "f"}, {"PNK_DROP_ME", "1"},
                          {"PNK_KEEP_ME", "1"}, {"PNK_PROXY_NOT", "1"}};
  for (auto& kv : set) ::setenv(kv[0], kv[1], 1);
  auto env = pennorak::util::environment_without_proxies({"PNK_DROP_ME"});
  for (auto& kv : set) ::unsetenv(kv[0]);
  std::set<std::string> names;
  for (const auto& e : env) names.insert(e.substr(0, e.find('=')));
  for (const char* gone : {"http_proxy", "HTTPS_PROXY", "Ftp_Proxy", "PNK_DROP_ME"}) EXPECT_FALSE(names.contains(gone)) << gone;
  for (const char* kept : {"PNK_KEEP_ME", "PNK_PROXY_NOT", "PATH"}) EXPECT_TRUE(names.contains(kept)) << kept;
}
