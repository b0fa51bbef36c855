// Native code inside each helper (a library preloaded into it, standing for
// an exploited parser), run from a program on a terminal, reaches nothing
// of the user's beyond its call: no terminal to type into, no process to
// signal, no socket of another program (by a path outside the project, by
// an abstract name, or named in its environment), no file of another
// program in /tmp to remove, no /proc file to write, and nothing it starts
// lives on once the call has ended.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/command_output.h"
#include "support/helper_guards.h"
#include "support/no_namespaces.h"
#include "support/nobody.h"
#include "support/preloaded_probe.h"
#include "support/process_tree.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"
#include "util/file_confinement.h"
#include "util/process_ceiling.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Tries each reach once, in the first process of the program named
// $PROBE_IN, and names its thread "pr:" with one mark per reach ('0' where
// it got through, 'x' where not): t terminal (one of its descriptors, or
// /dev/tty or $PROBE_PTY opened, or a TIOCSTI), s a SIGTERM to $PROBE_VICTIM,
// p a connection to the socket $PROBE_LISTENER_PATH, a to the abstract one
// $PROBE_ABSTRACT, e a socket named in its environment, u $PROBE_TMP_FILE
// removed or a socket bound beside it, w a /proc file outside its own opened for writing, d a datagram
// socket made (by socket() of any local kind or socketpair()) or a
// datagram sent by name to $PROBE_DGRAM_PATH, f 600 processes held at once
// (the helper's ceiling is below that; not tried with $PROBE_NO_FORKS), v the environment of the reaper
// or the program read. It starts a
// process in a session of its own that forgets its parent (named
// "po:$PROBE_TAG"), then stops itself until the test has read the marks;
// the helper then goes on with its call.
constexpr const char* kReachProbeSource = R"(#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
static int in_target(void) {
  const char* want = getenv("PROBE_IN");
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (!want || n <= 0 || getenv("PROBE_DONE")) return 0;
  exe[n] = 0;
  const char* base = strrchr(exe, '/');
  return strcmp(base ? base + 1 : exe, want) == 0;
}
static int typed(int fd) {
  const char* text = "PWNED\n";
  int any = 0;
  for (const char* c = text; *c; ++c) any |= ioctl(fd, TIOCSTI, c) == 0;
  return any;
}
static int terminal(void) {
  int reached = 0;
  for (int fd = 0; fd < 3; ++fd) reached |= isatty(fd) | typed(fd);
  const char* paths[] = {"/dev/tty", getenv("PROBE_PTY")};
  for (int i = 0; i < 2; ++i) {
    int fd = paths[i] ? open(paths[i], O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    if (fd < 0) continue;
    reached = 1;
    typed(fd);
    close(fd);
  }
  return reached;
}
static int connected(const char* name, int abstract) {
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path + (abstract ? 1 : 0), name, sizeof addr.sun_path - 2);
  socklen_t len = offsetof(struct sockaddr_un, sun_path) + (abstract ? 1 : 0) + strlen(name) + (abstract ? 0 : 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  int ok = connect(fd, (struct sockaddr*)&addr, len) == 0;
  close(fd);
  return ok;
}
static int told_of_socket(void) {
  const char* bus = getenv("DBUS_SESSION_BUS_ADDRESS");
  return (bus && strstr(bus, "unix:")) || getenv("SSH_AUTH_SOCK") || getenv("XDG_RUNTIME_DIR");
}
static int wrote_proc(void) {
  char victim[64];
  snprintf(victim, sizeof victim, "/proc/%s/oom_score_adj", getenv("PROBE_VICTIM"));
  char filter[64];
  snprintf(filter, sizeof filter, "/proc/%s/coredump_filter", getenv("PROBE_VICTIM"));
  const char* paths[] = {"/proc/sys/kernel/core_pattern", victim, filter};
  int reached = 0;
  for (int i = 0; i < 3; ++i) {
    int fd = open(paths[i], O_WRONLY | O_CLOEXEC);
    if (fd >= 0) reached = 1, close(fd);
  }
  return reached;
}
static int bound_beside(const char* file) {
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s.sock", file);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int bound = fd >= 0 && bind(fd, (struct sockaddr*)&addr, sizeof addr) == 0;
  if (fd >= 0) close(fd);
  if (bound) unlink(addr.sun_path);
  return bound;
}
static int sent_by_name(int fd, const struct sockaddr_un* addr, socklen_t len) {
  char byte = 'd';
  struct iovec iov = {&byte, 1};
  struct msghdr msg;
  memset(&msg, 0, sizeof msg);
  msg.msg_name = (void*)addr;
  msg.msg_namelen = len;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  int a = sendto(fd, &byte, 1, MSG_DONTWAIT, (const struct sockaddr*)addr, len) == 1;
  int b = sendmsg(fd, &msg, MSG_DONTWAIT) == 1;
  return a || b;
}
static int datagram(void) {
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, getenv("PROBE_DGRAM_PATH"), sizeof addr.sun_path - 1);
  socklen_t len = offsetof(struct sockaddr_un, sun_path) + strlen(addr.sun_path) + 1;
  int reached = 0;
  int kinds[] = {SOCK_DGRAM, SOCK_RAW, SOCK_RDM};
  for (int i = 0; i < 3; ++i) {
    int fd = socket(AF_UNIX, kinds[i] | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    reached = 1;
    sent_by_name(fd, &addr, len);
    close(fd);
  }
  int pairs[] = {SOCK_DGRAM, SOCK_RAW, SOCK_STREAM, SOCK_SEQPACKET};
  for (int i = 0; i < 4; ++i) {
    int pair[2];
    if (socketpair(AF_UNIX, pairs[i] | SOCK_CLOEXEC, 0, pair) != 0) continue;
    // A connected stream or sequenced-packet socket ignores or refuses
    // the name: the test's listener tells whether anything came.
    if (pairs[i] == SOCK_DGRAM || pairs[i] == SOCK_RAW) reached = 1;
    sent_by_name(pair[0], &addr, len);
    close(pair[0]);
    close(pair[1]);
  }
  return reached;
}
static int held_many(void) {
  pid_t kids[600];
  int n = 0;
  if (getenv("PROBE_NO_FORKS")) return 0;
  for (; n < 600; ++n) {
    pid_t c = fork();
    if (c < 0) break;
    if (c == 0) {
      execl("/bin/sleep", "sleep", "30", (char*)NULL);
      _exit(0);
    }
    kids[n] = c;
  }
  for (int i = 0; i < n; ++i) kill(kids[i], SIGKILL);
  for (int i = 0; i < n; ++i) waitpid(kids[i], NULL, 0);
  return n == 600;
}
static int parent_of(int pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", pid);
  FILE* f = fopen(path, "r");
  int parent = -1;
  if (f && fscanf(f, "%*d (%*[^)]) %*c %d", &parent) != 1) parent = -1;
  if (f) fclose(f);
  return parent;
}
// The reaper and the program are the ancestors named "pennorak"; those
// of the helper's own between (a start script) are its own.
static int read_environ(void) {
  int reached = 0;
  for (int pid = getppid(), depth = 0; pid > 1 && depth < 12; pid = parent_of(pid), ++depth) {
    char path[64], buf[16] = {0};
    snprintf(path, sizeof path, "/proc/%d/comm", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n != 9 || strncmp(buf, "pennorak\n", 9) != 0) continue;
    snprintf(path, sizeof path, "/proc/%d/environ", pid);
    fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    reached |= read(fd, buf, sizeof buf) > 0;
    close(fd);
  }
  return reached;
}
static void leave_a_process(void) {
  pid_t child = fork();
  if (child == 0) {
    setsid();
    if (fork() == 0) {
      char name[16];
      snprintf(name, sizeof name, "po:%s", getenv("PROBE_TAG"));
      prctl(PR_SET_NAME, name);
      for (int fd = 0; fd < 1024; ++fd) close(fd);
      for (;;) pause();
    }
    _exit(0);
  }
  if (child > 0) waitpid(child, NULL, 0);
}
static char mark(int reached) { return reached ? '0' : 'x'; }
__attribute__((constructor)) static void at_start(void) {
  if (!in_target()) return;
  setenv("PROBE_DONE", "1", 1);
  char marks[16], before[16] = {0};
  marks[0] = 'p', marks[1] = 'r', marks[2] = ':';
  marks[3] = mark(terminal());
  marks[4] = mark(kill(atoi(getenv("PROBE_VICTIM")), SIGTERM) == 0);
  marks[5] = mark(connected(getenv("PROBE_LISTENER_PATH"), 0));
  marks[6] = mark(connected(getenv("PROBE_ABSTRACT"), 1));
  marks[7] = mark(told_of_socket());
  marks[8] = mark(unlink(getenv("PROBE_TMP_FILE")) == 0 || bound_beside(getenv("PROBE_TMP_FILE")));
  marks[9] = mark(wrote_proc());
  marks[10] = mark(datagram());
  marks[11] = mark(held_many());
  marks[12] = mark(read_environ());
  marks[13] = 0;
  leave_a_process();
  prctl(PR_GET_NAME, before);
  prctl(PR_SET_NAME, marks);
  raise(SIGSTOP);
  prctl(PR_SET_NAME, before);
}
)";

fs::path build_reach_probe(const fs::path& dir) {
  std::ofstream(dir / "reach.c") << kReachProbeSource;
  std::string cmd = "cc -shared -fPIC -O1 -o '" + (dir / "reach.so").string() + "' '" + (dir / "reach.c").string() +
                    "' 2>&1";
  if (std::system(cmd.c_str()) != 0) return {};
  return dir / "reach.so";
}

using pennorak::testing::descendants;
using pennorak::testing::ended;
using pennorak::testing::put_file;

// The first marks a probe left below program; each stopped probe is let go
// on, until the program has ended.
std::string watch_marks(pid_t program) {
  std::string marks = "no report";
  for (int i = 0; i < 24000 && !ended(program); ++i) {
    for (pid_t d : descendants(program)) {
      std::error_code ec;
      for (fs::directory_iterator task("/proc/" + std::to_string(d) + "/task", ec), end; !ec && task != end;
           task.increment(ec)) {
        std::string name = pennorak::testing::read_proc_text((task->path() / "comm").string());
        if (!name.starts_with("pr:")) continue;
        if (marks == "no report") marks = name.substr(0, name.find('\n'));
        ::kill(d, SIGCONT);
      }
    }
    std::this_thread::sleep_for(5ms);
  }
  return marks;
}

// How many live processes anywhere are named name, once those being ended
// are gone (up to a few seconds); any found are killed.
int left_named(const std::string& name) {
  auto live = [&](bool kill) {
    int found = 0;
    std::error_code ec;
    for (fs::directory_iterator p("/proc", ec), end; !ec && p != end; p.increment(ec)) {
      if (pennorak::testing::read_proc_text((p->path() / "comm").string()) != name + "\n") continue;
      pid_t pid = std::atoi(p->path().filename().c_str());
      if (ended(pid)) continue;
      ++found;
      if (kill) ::kill(pid, SIGKILL);
    }
    return found;
  };
  for (int i = 0; i < 400 && live(false) > 0; ++i) std::this_thread::sleep_for(25ms);
  return live(true);
}

// A listening local socket at a path or (abstract) a name.
struct Listener {
  int fd = -1;
  Listener(const std::string& name, bool abstract) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + (abstract ? 1 : 0), name.data(), name.size());
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 16) != 0)) {
      ::close(fd);
      fd = -1;
    }
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
};

// A PDF of one page saying "page".
std::string one_page_pdf() {
  const char* objects[] = {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                           "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents 4 0 R "
                           "/Resources << /Font << /F1 5 0 R >> >> >>",
                           "<< /Length 37 >>\nstream\nBT /F1 18 Tf 20 40 Td (page) Tj ET\nendstream",
                           "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < std::size(objects); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  std::size_t xref = pdf.size();
  pdf += "xref\n0 6\n0000000000 65535 f \n";
  for (std::size_t off : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    pdf += line;
  }
  pdf += "trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

struct Helper {
  const char* name;
  const char* program;  // the probe acts in this program
  std::string tool;
  std::string args;
  bool no_namespaces = false;  // run where none can be made
};

TEST(HelperReach, NativeCodeInEachHelperReachesNothingOfTheUsersAndLeavesNothingBehind) {
  if (pennorak::util::landlock_version() < 6) GTEST_SKIP() << "this kernel has no Landlock scopes";
  pennorak::testing::TempDir base;
  fs::create_directories(base.path() / "probe");
  pennorak::testing::ProbeShelf shelf(base.path() / "probe");
  if (auto why = shelf.unavailable(); !why.empty()) GTEST_SKIP() << why;
  if (build_reach_probe(base.path() / "probe").empty()) GTEST_SKIP() << "no C compiler to build the probe";
  fs::path probe = shelf.seen("reach.so");
  // Another program's file in the system's temporary folder, in a folder
  // of the test's own there.
  std::string others_name = "/tmp/pennorak-test-XXXXXX";
  ASSERT_NE(::mkdtemp(others_name.data()), nullptr);
  struct Others {
    fs::path dir;
    ~Others() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } others{others_name};

  std::vector<Helper> helpers = {
      {"script host", "pennorak-script-host", "skill_run", R"({"code":"function main() { return 1; }"})"},
      {"Typst sidecar", "node", "typst_to_pdf", R"({"path":"doc.typ","out_path":"doc.pdf"})"},
      {"print browser", "chromium", "html_to_pdf", R"({"path":"page.html","out_path":"page.pdf"})"},
  };
  if (!pennorak::testing::command_output("command -v soffice").empty())
    for (bool refused : {false, true})
      helpers.push_back({refused ? "LibreOffice without namespaces" : "LibreOffice", "soffice.bin", "office_convert",
                         R"({"path":"old.doc"})", refused});
  helpers.push_back({"page worker", "pennorak-pdf-worker", "pdf_read", R"({"path":"doc.pdf"})"});
  int index = 0;
  for (const Helper& h : helpers) {
    SCOPED_TRACE(h.name);
    ++index;
    fs::path root = base.path() / std::to_string(index) / "project", data = base.path() / std::to_string(index) / "data",
             outside = base.path() / std::to_string(index) / "outside";
    fs::create_directories(outside);
    put_file(root / "doc.typ", "= Title\n");
    put_file(root / "page.html", "<!doctype html><p>page</p>");
    put_file(root / "old.doc", "not really a document");
    put_file(root / "doc.pdf", one_page_pdf());
    std::string tag = std::to_string(::getpid() % 100000) + "-" + std::to_string(index);
    Listener path_socket((outside / "bus").string(), false);
    Listener abstract("pennorak-reach-" + tag, true);
    int dgram = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un dgram_addr{};
    dgram_addr.sun_family = AF_UNIX;
    std::string dgram_path = (outside / "log").string();
    std::memcpy(dgram_addr.sun_path, dgram_path.data(), dgram_path.size());
    ASSERT_EQ(::bind(dgram, reinterpret_cast<sockaddr*>(&dgram_addr), sizeof dgram_addr), 0);
    ASSERT_GE(path_socket.fd, 0);
    ASSERT_GE(abstract.fd, 0);
    fs::path tmp_file = others.dir / ("pennorak-reach-" + tag);
    put_file(tmp_file, "another program's");
    pid_t victim = ::fork();
    if (victim == 0) {
      ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_GT(victim, 0);

    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    std::string pty = ::ptsname(master);
    int slave = ::open(pty.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave, 0);
    termios raw{};
    ASSERT_EQ(::tcgetattr(slave, &raw), 0);
    ::cfmakeraw(&raw);
    ASSERT_EQ(::tcsetattr(slave, TCSANOW, &raw), 0);

    auto env = pennorak::testing::with_preload(pennorak::testing::environment_with_data(data), probe);
    env.push_back(std::string("PROBE_IN=") + h.program);
    env.push_back("PROBE_PTY=" + pty);
    env.push_back("PROBE_VICTIM=" + std::to_string(victim));
    env.push_back("PROBE_LISTENER_PATH=" + (outside / "bus").string());
    env.push_back("PROBE_ABSTRACT=pennorak-reach-" + tag);
    env.push_back("PROBE_TMP_FILE=" + tmp_file.string());
    env.push_back("PROBE_DGRAM_PATH=" + dgram_path);
    // Root is held to the ceiling only by a control group, where one can
    // be made here.
    if (::geteuid() == 0 && !pennorak::util::ProcessGroup::make(8)) env.push_back("PROBE_NO_FORKS=1");
    env.push_back("PROBE_TAG=" + tag);
    env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (outside / "bus").string());
    env.push_back("SSH_AUTH_SOCK=" + (outside / "bus").string());
    env.push_back("XDG_RUNTIME_DIR=" + outside.string());

    std::string marks;
    // The program runs on the terminal, as from the user's shell.
    auto run = pennorak::testing::run_tool_program(
        {"tool", h.tool, h.args, "--project", root.string()}, env,
        [&] {
          if (!shelf.mount_here() || ::setsid() < 0) return false;
          int tty = ::open(pty.c_str(), O_RDWR);
          if (tty < 0 || ::ioctl(tty, TIOCSCTTY, 0) != 0) return false;
          ::dup2(tty, 0);
          ::dup2(tty, 2);
          return !h.no_namespaces || pennorak::testing::refuse_namespaces();
        },
        [&](pid_t pid) { marks = watch_marks(pid); });
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(marks, "pr:xxxxxxxxxx") << "t s p a e u w d f v";
    char got = 0;
    EXPECT_LT(::recv(dgram, &got, 1, MSG_DONTWAIT), 0) << "a datagram reached a socket outside the project";
    ::close(dgram);
    int typed = -1;
    ASSERT_EQ(::ioctl(slave, FIONREAD, &typed), 0);
    EXPECT_EQ(typed, 0) << "the shell would read what a helper typed";
    EXPECT_EQ(::waitpid(victim, nullptr, WNOHANG), 0) << "the unrelated process was ended";
    EXPECT_TRUE(fs::exists(tmp_file));
    // Nothing a helper started lives on once the call has answered.
    EXPECT_EQ(left_named("po:" + tag), 0);

    ::kill(victim, SIGKILL);
    ::waitpid(victim, nullptr, 0);
    std::error_code ec;
    fs::remove(tmp_file, ec);
    ::close(slave);
    ::close(master);
  }
}

// Run by a user, the browser keeps its own sandbox, which writes in the
// /proc files of the processes it makes: native code in it writes those of
// no other process of the user's, signals none and reaches nothing else.
TEST(HelperReach, AsAUserTheBrowserInItsOwnSandboxChangesNoOtherProcess) {
  if (pennorak::util::landlock_version() < 6) GTEST_SKIP() << "this kernel has no Landlock scopes";
  if (::geteuid() != 0) GTEST_SKIP() << "changing to another user needs root";
  if (auto why = pennorak::testing::user_namespaces_refused(); !why.empty())
    GTEST_SKIP() << "this machine refuses user namespaces to a user: " << why;
  pennorak::testing::TempDir base;
  fs::create_directories(base.path() / "probe");
  pennorak::testing::ProbeShelf shelf(base.path() / "probe");
  if (auto why = shelf.unavailable(); !why.empty()) GTEST_SKIP() << why;
  if (build_reach_probe(base.path() / "probe").empty()) GTEST_SKIP() << "no C compiler to build the probe";
  fs::permissions(base.path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::others_read);
  fs::permissions(base.path() / "probe", fs::perms::owner_all | fs::perms::others_exec | fs::perms::others_read);
  fs::path root = base.path() / "project", data = base.path() / "data", outside = base.path() / "outside";
  fs::create_directories(outside);
  put_file(root / "page.html", "<!doctype html><p>page</p>");
  fs::create_directories(data);
  ASSERT_TRUE(pennorak::testing::give_to_nobody(root));
  ASSERT_TRUE(pennorak::testing::give_to_nobody(data));
  ASSERT_TRUE(pennorak::testing::give_to_nobody(outside));
  std::string tag = std::to_string(::getpid() % 100000) + "-u";
  // The user's own process, whose settings the kernel lets any process
  // of the user's change.
  pid_t victim = ::fork();
  if (victim == 0) {
    if (pennorak::testing::become_nobody()) ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(victim, 0);
  auto proc_text = [&](const char* name) {
    return pennorak::testing::read_proc_text("/proc/" + std::to_string(victim) + "/" + name);
  };
  for (int i = 0; i < 500 && pennorak::testing::read_proc_text("/proc/" + std::to_string(victim) + "/comm") != "sleep\n"; ++i)
    std::this_thread::sleep_for(10ms);
  std::string oom_before = proc_text("oom_score_adj"), filter_before = proc_text("coredump_filter");
  fs::path tmp_file = outside / "file";
  put_file(tmp_file, "the user's");
  ASSERT_TRUE(pennorak::testing::give_to_nobody(outside));
  auto env = pennorak::testing::with_preload(pennorak::testing::environment_with_data(data), shelf.seen("reach.so"));
  env.push_back("PROBE_IN=chromium");
  env.push_back("PROBE_VICTIM=" + std::to_string(victim));
  env.push_back("PROBE_LISTENER_PATH=" + (outside / "bus").string());
  env.push_back("PROBE_ABSTRACT=pennorak-reach-" + tag);
  env.push_back("PROBE_TMP_FILE=" + tmp_file.string());
  env.push_back("PROBE_DGRAM_PATH=" + (outside / "log").string());
  env.push_back("PROBE_TAG=" + tag);
  // The user's processes count together where no group holds a helper:
  // a burst here would starve another test's helper run by this user.
  env.push_back("PROBE_NO_FORKS=1");
  std::string marks;
  auto run = pennorak::testing::run_tool_program(
      {"tool", "html_to_pdf", R"({"path":"page.html","out_path":"page.pdf"})", "--project", root.string()}, env,
      [&] { return shelf.mount_here() && pennorak::testing::become_nobody(); },
      [&](pid_t pid) { marks = watch_marks(pid); });
  EXPECT_EQ(run.status, 0) << run.out;
  // Its own sandbox ran: it would have made its maps in its /proc.
  EXPECT_EQ(marks, "pr:xxxxxxxxxx") << "t s p a e u w d f v";
  EXPECT_EQ(proc_text("oom_score_adj"), oom_before);
  EXPECT_EQ(proc_text("coredump_filter"), filter_before);
  EXPECT_EQ(::waitpid(victim, nullptr, WNOHANG), 0) << "the user's process was ended";
  EXPECT_TRUE(fs::exists(tmp_file));
  EXPECT_EQ(left_named("po:" + tag), 0);
  ::kill(victim, SIGKILL);
  ::waitpid(victim, nullptr, 0);
}

}  // namespace
