#include "util/child_process.h"

#include "util/group_memory.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/mman.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "util/file_confinement.h"
#include "util/group_memory.h"
#include "util/process_ceiling.h"
#include "util/socket_filter.h"
#include "util/unicode.h"

extern char** environ;

namespace pennorak::util {
namespace fs = std::filesystem;

namespace {

constexpr unsigned kCloseRangeCloexec = 1u << 2;

std::optional<std::string> find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!dirs.empty()) {
    auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// Async-signal-safe writes of a whole buffer to a file (the child only).
bool write_file(const char* path, const char* text, std::size_t len) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text, len) == static_cast<ssize_t>(len);
  ::close(fd);
  return ok;
}

// Everything below runs between fork and exec: system calls only.
struct ChildPlan {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* cwd;
  const std::pair<int, int>* fds;
  std::size_t fd_count;
  bool rlimit_as;
  rlim_t as_bytes;
  bool no_network;
  bool no_sockets;
  bool private_tmp;
  const char* const* keep;  // what it may reach in /tmp and /var/tmp
  std::size_t keep_count;
  const std::string* uid_map;
  const std::string* gid_map;
  int ruleset;  // file access to bind, or -1
  int ruleset_shared_tmp;  // the same, where no private /tmp could be made
  int report;  // write end of the start report pipe (close-on-exec)
  pid_t parent;
  const ProcessGroup* group;  // the ceiling's control group, or null
  unsigned max_processes;     // 0: no ceiling
  unsigned user_tasks;        // the user's tasks at the start
  std::atomic<int>* refused;  // shared with us: a fork past the ceiling
  bool want_pids;             // a process namespace of its own, where one can be made
  bool proc_writes;           // its /proc written in place, not only read
  bool own_pids;              // set by the reaper: it made that namespace
  bool users_made;            // set by the reaper: in a user namespace it made
};

// Whether fd is a terminal (a TCGETS that works).
bool is_terminal(int fd) {
  termios t {};
  return ::ioctl(fd, TCGETS, &t) == 0;
}

// The folder of /tmp or /var/tmp path lies in, or null.
const char* tmp_folder_of(const char* path) {
  for (const char* tmp : {"/tmp", "/var/tmp"}) {
    std::size_t n = std::strlen(tmp);
    if (std::strncmp(path, tmp, n) == 0 && path[n] == '/') return tmp;
  }
  return nullptr;
}

// In a mount namespace of the helper's own: an empty small /tmp and
// /var/tmp, holding only what it was granted there (keep, parents first)
// at the same paths, and the right to make and remove entries in them
// added to ruleset (if any). False, with the shared folders back, where a
// step fails.
bool make_private_tmp(const char* const* keep, std::size_t count, int ruleset) {
  int fds[16];
  if (count > 16) return false;
  std::size_t opened = 0;
  bool ok = true;
  for (; ok && opened < count; ++opened)
    if ((fds[opened] = ::open(keep[opened], O_PATH | O_CLOEXEC)) < 0) ok = false;
  if (!ok) --opened;
  bool mounted = false;
  if (ok) ok = ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  for (const char* tmp : {"/tmp", "/var/tmp"}) {
    if (ok) ok = mounted = ::mount("tmpfs", tmp, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700,size=16m") == 0;
  }
  for (std::size_t i = 0; ok && i < count; ++i) {
    const char* tmp = tmp_folder_of(keep[i]);
    char path[4096], source[64];
    std::size_t len = std::strlen(keep[i]);
    struct stat st {};
    if (!tmp || len >= sizeof path || ::fstat(fds[i], &st) != 0) {
      ok = false;
      break;
    }
    std::memcpy(path, keep[i], len + 1);
    for (char* at = path + std::strlen(tmp) + 1; *at; ++at)
      if (*at == '/') {
        *at = '\0';
        ::mkdir(path, 0700);
        *at = '/';
      }
    if (S_ISDIR(st.st_mode)) ::mkdir(path, 0700);
    else if (int made = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600); made >= 0) ::close(made);
    std::snprintf(source, sizeof source, "/proc/self/fd/%d", fds[i]);
    ok = ::mount(source, path, nullptr, MS_BIND | MS_REC, nullptr) == 0;
  }
  for (const char* tmp : {"/tmp", "/var/tmp"})
    if (ok && ruleset >= 0) ok = allow_tree(ruleset, tmp) == 0;
  if (!ok && mounted) {
    ::umount2("/tmp", MNT_DETACH);
    ::umount2("/var/tmp", MNT_DETACH);
  }
  for (std::size_t i = 0; i < opened; ++i) ::close(fds[i]);
  return ok;
}

// In a user namespace just made: our user and group as its own, alone.
// A program that is not dumpable finds its /proc files owned by root,
// maps included; the copy of it made here is replaced at exec.
void map_own_user(const ChildPlan& p) {
  ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
  write_file("/proc/self/setgroups", "deny", 4);
  write_file("/proc/self/uid_map", p.uid_map->data(), p.uid_map->size());
  write_file("/proc/self/gid_map", p.gid_map->data(), p.gid_map->size());
}

// A helper keeps none of root's powers, nor gains one at exec: with them,
// Landlock lets it read other processes' /proc files (our environment
// among them). Made after its namespaces, which may need them.
void give_up_capabilities() {
  for (int cap = 0; cap <= 63; ++cap)
    if (::prctl(PR_CAPBSET_READ, cap, 0, 0, 0) == 1) ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
  ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[2] = {};
  ::syscall(SYS_capset, &header, none);
}

// The helper itself: its namespaces, limits, descriptors and confinement,
// then its program.
[[noreturn]] void helper_main(const ChildPlan& p) {
  sigset_t none;
  sigemptyset(&none);
  // Ignored signals stay ignored across exec, as do handlers' defaults;
  // the helper gets the defaults.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
  }
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  char isolated = '0';
  bool own_users = p.users_made, own_proc = false;
  int ruleset_src = p.ruleset;
  int flags = (p.no_network || p.no_sockets ? CLONE_NEWNET : 0) | (p.private_tmp || p.own_pids ? CLONE_NEWNS : 0);
  if (flags) {
    // New namespaces directly where we may (keeps our file access as it
    // is), else inside a user namespace of our own.
    bool made = ::unshare(flags) == 0;
    if (!made && ::unshare(CLONE_NEWUSER | flags) == 0) {
      made = own_users = true;
      map_own_user(p);
    }
    if (made && (p.no_network || p.no_sockets)) isolated = '1';
    // The first process of a process namespace of its own: a /proc of its
    // own shows the call's processes only, so none of another process's
    // files (its environment, its settings) is read or written there.
    if (made && p.own_pids)
      own_proc = ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                 ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0;
    // Its /tmp and /var/tmp are its own: what it leaves there (a program's
    // single-instance socket) needs no right on the shared ones.
    bool own_tmp = made && p.private_tmp && make_private_tmp(p.keep, p.keep_count, p.ruleset);
    if (p.private_tmp && !own_tmp) ruleset_src = p.ruleset_shared_tmp;
  }
  // The reaper put it in a control group of its own, or the kernel counts
  // its processes by user: in a user namespace of its own only its own,
  // else all the user runs, of which it may add the ceiling's worth.
  if (p.max_processes > 0 && !p.group && (own_users || p.user_tasks > 0)) {
    rlim_t bound = own_users ? p.max_processes : rlim_t{p.user_tasks} + p.max_processes;
    struct rlimit cur {};
    ::getrlimit(RLIMIT_NPROC, &cur);
    if (cur.rlim_cur != RLIM_INFINITY && cur.rlim_cur < bound) bound = cur.rlim_cur;
    struct rlimit lim {bound, bound};
    ::setrlimit(RLIMIT_NPROC, &lim);
  }
  if (p.rlimit_as) {
    struct rlimit cur {};
    ::getrlimit(RLIMIT_AS, &cur);
    rlim_t bound = p.as_bytes;
    // Never above the bound we run under ourselves.
    if (cur.rlim_cur != RLIM_INFINITY && cur.rlim_cur < bound) bound = cur.rlim_cur;
    struct rlimit lim {bound, bound};
    ::setrlimit(RLIMIT_AS, &lim);
  }

  int ruleset = -1;
  // Sources first moved clear of the standard numbers, then put in place.
  int moved[16];
  std::size_t n = p.fd_count < 16 ? p.fd_count : 16;
  for (std::size_t i = 0; i < n; ++i) moved[i] = ::fcntl(p.fds[i].first, F_DUPFD_CLOEXEC, 16);
  // Nothing else of ours (sockets, files other threads opened) reaches the
  // helper; a kernel without the call leaves it to close-on-exec flags.
  ::syscall(SYS_close_range, 3u, ~0u, kCloseRangeCloexec);
  bool named[3] = {false, false, false};
  // Clear of the numbers the descriptors go to (before any is put there).
  ruleset = ruleset_src >= 0 ? ::fcntl(ruleset_src, F_DUPFD_CLOEXEC, 16) : -1;
  if (ruleset_src >= 0 && ruleset < 0) goto failed;
  for (std::size_t i = 0; i < n; ++i) {
    if (moved[i] < 0) goto failed;
    // Never a terminal: through one a helper types into the user's shell.
    if (is_terminal(moved[i])) {
      int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      if (null < 0 || ::dup3(null, moved[i], O_CLOEXEC) < 0) goto failed;
      ::close(null);
    }
    if (::dup2(moved[i], p.fds[i].second) < 0) goto failed;
    if (p.fds[i].second >= 0 && p.fds[i].second < 3) named[p.fds[i].second] = true;
  }
  for (int fd = 0; fd < 3; ++fd) {
    if (named[fd]) continue;
    int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null < 0) goto failed;
    if (null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
  if (p.cwd && ::chdir(p.cwd) != 0) goto failed;
  give_up_capabilities();
  if (ruleset >= 0) {
    if (int e = allow_own_process_files(ruleset); e != 0) {
      errno = e;
      goto failed;
    }
    // The rules name the system's /proc, which the helper's own now hides.
    if (int e = own_proc ? allow_read_tree(ruleset, "/proc", p.proc_writes) : 0; e != 0) {
      errno = e;
      goto failed;
    }
    if (int e = restrict_to_ruleset(ruleset); e != 0) {
      errno = e;
      goto failed;
    }
  }
  // Holds also where no namespace could be made, and in every process the
  // helper starts.
  if (p.no_network || p.no_sockets) {
    if (int e = p.no_sockets ? refuse_all_sockets() : refuse_network_sockets(); e != 0) {
      errno = e;
      goto failed;
    }
  }
  ::write(p.report, &isolated, 1);
  ::execve(p.program, p.argv, p.envp);
failed : {
  int err = errno;
  char byte = 'E';
  ::write(p.report, &byte, 1);
  ::write(p.report, &err, sizeof err);
  ::_exit(127);
}
}

// Sent to the reaper when the thread that started it ends: it looks
// whether our whole process has gone.
constexpr int kParentSignal = SIGPWR;
constexpr int kForwarded[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2};

// Kills every child of the reaper, until none is left: what the helper
// started and left (a double fork, a process in a session of its own)
// was handed to the reaper, a subreaper, when its parent ended.
void end_all_children() {
  pid_t children[256];
  for (;;) {
    std::size_t n = own_children(children, std::size(children));
    for (std::size_t i = 0; i < n; ++i) ::kill(children[i], SIGKILL);
    if (::waitpid(-1, nullptr, 0) < 0 && errno == ECHILD) return;
  }
}

// The reaper's last steps, once nothing is left below it: out of the
// ceiling's group, which goes, telling us whether a fork was refused.
void leave_group(const ChildPlan& p, bool joined) {
  if (joined && p.group->leave_and_remove() && p.refused) p.refused->store(1);
}

// The signals the reaper waits for, all blocked: those it passes on, our
// end and its children's.
sigset_t waited_signals() {
  sigset_t waited;
  sigemptyset(&waited);
  for (int sig : kForwarded) sigaddset(&waited, sig);
  sigaddset(&waited, kParentSignal);
  sigaddset(&waited, SIGCHLD);
  return waited;
}

void report_start_failure(const ChildPlan& p, int err) {
  char byte = 'E';
  ::write(p.report, &byte, 1);
  ::write(p.report, &err, sizeof err);
}

// Waits until the child `helper` ends, with every signal blocked so that
// one coming between two looks is taken at the next wait: reaps every
// other child that ends meanwhile and passes the forwarded signals on.
// False, at once, when our program (parent) is gone; else the status.
bool wait_for_helper(pid_t helper, pid_t parent, int& status) {
  const sigset_t waited = waited_signals();
  for (;;) {
    for (;;) {
      int st = 0;
      pid_t done = ::waitpid(-1, &st, WNOHANG);
      if (done == helper) {
        status = st;
        return true;
      }
      if (done < 0 && errno == ECHILD) return true;
      if (done <= 0) break;
    }
    // The signal comes too when only the thread that started us ends.
    if (::getppid() != parent) return false;
    siginfo_t info;
    int sig = ::sigwaitinfo(&waited, &info);
    if (sig > 0 && sig != SIGCHLD && sig != kParentSignal) ::kill(helper, sig);
  }
}

// The first process of the helper's own process namespace: our code only,
// holding nothing, beside the helper below the reaper (the first process
// ignores its own signals, so the helper is not it). The orphans of the
// namespace come to it and it reaps them; the reaper ends it once the
// helper has ended, and the system ends what is left with it.
[[noreturn]] void anchor_main() {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  ::syscall(SYS_close_range, 0u, ~0u, 0u);
  sigset_t child;
  sigemptyset(&child);
  sigaddset(&child, SIGCHLD);
  for (;;) {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    siginfo_t info;
    ::sigwaitinfo(&child, &info);
  }
}

// The process we start: it leads a session of its own (no controlling
// terminal), is the subreaper of all the helper starts, and ends when the
// helper ends, after every process still below it, with the helper's
// status. It runs our code only, unconfined, and holds no descriptor.
[[noreturn]] void reaper_main(const ChildPlan& p) {
  ::setsid();
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  sigset_t all;
  sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  // Waited for, never handled; an ignored one would never be pending.
  const sigset_t waited = waited_signals();
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&waited, sig) != 1) continue;
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
  }
  for (int sig : {SIGPIPE, SIGTTOU, SIGTTIN, SIGTSTP}) {
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    ::sigaction(sig, &ign, nullptr);
  }
  ::prctl(PR_SET_PDEATHSIG, kParentSignal, 0, 0, 0);
  // Everything it starts counts against the ceiling from its first fork.
  bool joined = p.group && p.group->join();
  ChildPlan helper_plan = p;
  if (!joined) helper_plan.group = nullptr;
  // A process namespace of the helper's own, made directly where we may,
  // else in a user namespace of its own.
  if (p.want_pids) {
    helper_plan.own_pids = ::unshare(CLONE_NEWPID) == 0;
    if (!helper_plan.own_pids && ::unshare(CLONE_NEWUSER | CLONE_NEWPID) == 0) {
      helper_plan.own_pids = helper_plan.users_made = true;
      map_own_user(p);
      // New credentials may clear it.
      ::prctl(PR_SET_PDEATHSIG, kParentSignal, 0, 0, 0);
    }
  }
  if (helper_plan.own_pids) {
    pid_t anchor = ::fork();
    if (anchor == 0) anchor_main();
    if (anchor < 0) {
      report_start_failure(p, errno);
      leave_group(p, joined);
      ::_exit(127);
    }
  }
  pid_t helper = ::fork();
  if (helper == 0) helper_main(helper_plan);
  if (helper < 0) {
    report_start_failure(p, errno);
    leave_group(p, joined);
    ::_exit(127);
  }
  ::syscall(SYS_close_range, 0u, ~0u, 0u);
  int status = 0;
  if (!wait_for_helper(helper, p.parent, status)) {
    // Our program is gone: nothing it started stays.
    end_all_children();
    leave_group(p, joined);
    ::_exit(137);
  }
  end_all_children();
  leave_group(p, joined);
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    struct rlimit no_core {0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
    ::prctl(PR_SET_PDEATHSIG, 0, 0, 0, 0);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::kill(::getpid(), sig);
    ::_exit(128 + sig);
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 127);
}

// Environment variables that name a socket of another program (a bus, an
// agent, a display, a terminal multiplexer): a helper is told of none.
constexpr std::string_view kSocketVariables[] = {
    "DISPLAY",       "WAYLAND_DISPLAY", "WAYLAND_SOCKET", "XDG_RUNTIME_DIR", "SSH_AUTH_SOCK",   "GPG_AGENT_INFO",
    "PULSE_SERVER",  "PIPEWIRE_REMOTE", "SESSION_MANAGER", "TMUX",          "STY",             "SWAYSOCK",
    "I3SOCK",        "NVIM",            "NVIM_LISTEN_ADDRESS", "KITTY_LISTEN_ON", "DOCKER_HOST", "NOTIFY_SOCKET",
    "GNOME_KEYRING_CONTROL", "XAUTHORITY", "PIPEWIRE_RUNTIME_DIR"};

bool names_a_socket(std::string_view entry) {
  std::string_view name = entry.substr(0, entry.find('='));
  std::string_view value = entry.size() > name.size() ? entry.substr(name.size() + 1) : std::string_view();
  // A bus turned off ("disabled:") names none.
  if (name.ends_with("_BUS_ADDRESS") || name == "DBUS_STARTER_ADDRESS") return value != "disabled:";
  if (name.ends_with("_SOCK") || name.ends_with("_SOCKET")) return true;
  for (auto v : kSocketVariables)
    if (name == v) return true;
  return false;
}

}  // namespace

std::expected<Child, std::string> spawn_child(const ChildSpec& spec) {
  if (spec.argv.empty()) return std::unexpected(std::string("no program"));
  if (spec.fds.size() > 16) return std::unexpected(std::string("too many descriptors"));
  auto program = find_program(spec.argv[0]);
  if (!program) return std::unexpected(std::string(std::strerror(ENOENT)));

  std::vector<std::string> args = spec.argv;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store;
  if (spec.env) env_store = *spec.env;
  else
    for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
  std::erase_if(env_store, names_a_socket);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string cwd = spec.cwd ? spec.cwd->string() : std::string();
  std::string uid_map = std::to_string(::geteuid()) + " " + std::to_string(::geteuid()) + " 1\n";
  std::string gid_map = std::to_string(::getegid()) + " " + std::to_string(::getegid()) + " 1\n";

  // Made here, where it may allocate; the child only binds itself to it.
  int ruleset = -1, ruleset_shared_tmp = -1;
  struct CloseRuleset {
    int& fd;
    ~CloseRuleset() {
      if (fd >= 0) ::close(fd);
    }
  } close_ruleset{ruleset}, close_shared{ruleset_shared_tmp};
  if (spec.files) {
    // It may run its own program, wherever that lies.
    FileAccess files = *spec.files;
    files.read.emplace_back(*program);
    // Its sockets go to its private /tmp where one can be made: the
    // shared folders are granted only where none can.
    std::vector<fs::path> sockets;
    if (spec.private_tmp) sockets = std::exchange(files.sockets, {});
    auto made = make_file_ruleset(files);
    // A kernel without Landlock runs the helper unconfined at the file level.
    if (made) ruleset = *made;
    else if (landlock_version() > 0) return std::unexpected("cannot confine the helper: " + made.error());
    if (made && spec.private_tmp) {
      files.sockets = std::move(sockets);
      auto shared = make_file_ruleset(files);
      if (!shared) return std::unexpected("cannot confine the helper: " + shared.error());
      ruleset_shared_tmp = *shared;
    }
  }
  // What it may reach in the system's temporary folders stays at its path
  // in its own, parents first.
  std::vector<std::string> keep_store;
  if (spec.private_tmp && spec.files)
    for (const auto* list : {&spec.files->read, &spec.files->write, &spec.files->write_in_place})
      for (const auto& path : *list)
        if (std::error_code ec; tmp_folder_of(path.c_str()) && fs::exists(path, ec))
          keep_store.push_back(path.lexically_normal().string());
  if (spec.private_tmp) keep_store.push_back(*program);
  std::erase_if(keep_store, [](const std::string& k) { return !tmp_folder_of(k.c_str()); });
  std::sort(keep_store.begin(), keep_store.end());
  keep_store.erase(std::unique(keep_store.begin(), keep_store.end()), keep_store.end());
  std::vector<const char*> keep;
  for (const auto& k : keep_store) keep.push_back(k.c_str());
  // The ceiling on its processes: a control group where one can be made,
  // else a limit the helper sets itself.
  std::unique_ptr<ProcessGroup> group;
  unsigned user_tasks = 0;
  if (spec.max_processes > 0) {
    group = ProcessGroup::make(spec.max_processes);
    if (!group) user_tasks = tasks_of_user(::getuid());
  }
  // Whether a fork was refused at the ceiling: in a page the reaper writes
  // to as it ends, seen by us.
  std::shared_ptr<std::atomic<int>> refused;
  if (void* page = ::mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
      page != MAP_FAILED)
    refused = std::shared_ptr<std::atomic<int>>(new (page) std::atomic<int>(0),
                                                [](std::atomic<int>* a) { ::munmap(a, sizeof *a); });
  // A helper given namespaces gets a process namespace too; one whose
  // /proc is written in place (a browser's own sandbox writes its
  // children's maps there) writes only its own call's.
  bool flags_asked = spec.no_network || spec.no_sockets || spec.private_tmp;
  bool proc_writes = false;
  if (spec.files)
    for (const auto& path : spec.files->write_in_place) proc_writes = proc_writes || path == "/proc";
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
  ChildPlan plan{program->c_str(),
                 argv.data(),
                 envp.data(),
                 spec.cwd ? cwd.c_str() : nullptr,
                 spec.fds.data(),
                 spec.fds.size(),
                 spec.address_space_limit.has_value(),
                 static_cast<rlim_t>(spec.address_space_limit.value_or(0)),
                 spec.no_network,
                 spec.no_sockets,
                 spec.private_tmp,
                 keep.data(),
                 keep.size(),
                 &uid_map,
                 &gid_map,
                 ruleset,
                 ruleset_shared_tmp,
                 report[1],
                 ::getpid(),
                 group.get(),
                 spec.max_processes,
                 user_tasks,
                 refused.get(),
                 flags_asked,
                 proc_writes,
                 false,
                 false};
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(std::string(std::strerror(e)));
  }
  if (pid == 0) reaper_main(plan);
  ::close(report[1]);

  char buf[1 + 1 + sizeof(int)];
  std::size_t got = 0;
  for (;;) {
    ssize_t n = ::read(report[0], buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
    if (got == sizeof buf) break;
  }
  ::close(report[0]);
  std::size_t at = (got > 0 && buf[0] != 'E') ? 1 : 0;
  if (got >= at + 1 + sizeof(int) && buf[at] == 'E') {
    int err = 0;
    std::memcpy(&err, buf + at + 1, sizeof err);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(std::string(std::strerror(err)));
  }
  if (got == 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(std::string("the helper did not start"));
  }
  return Child{pid, buf[0] == '1', ruleset >= 0, std::move(refused)};
}

std::vector<std::string> environment_without_proxies(std::initializer_list<std::string_view> also_drop) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    std::string_view name = kv.substr(0, kv.find('='));
    if (ascii_lower(name).ends_with("_proxy")) continue;
    bool dropped = false;
    for (auto d : also_drop) dropped = dropped || name == d;
    if (!dropped) env.emplace_back(kv);
  }
  return env;
}

std::expected<PipedChild, std::string> spawn_piped(ChildSpec spec, int child_reads_on, int child_writes_on) {
  static std::once_flag ignore_sigpipe;
  std::call_once(ignore_sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(in[0]);
    ::close(in[1]);
    return std::unexpected(std::string(std::strerror(e)));
  }
  spec.fds.emplace_back(in[0], child_reads_on);
  spec.fds.emplace_back(out[1], child_writes_on);
  auto child = spawn_child(spec);
  ::close(in[0]);
  ::close(out[1]);
  if (!child) {
    ::close(in[1]);
    ::close(out[0]);
    return std::unexpected(child.error());
  }
  return PipedChild{*child, in[1], out[0]};
}

void kill_child_group(pid_t pid) {
  if (pid <= 0) return;
  // Those that left its group and session go too. The reaper is spared,
  // so that it reaps them (none is left to the system's first process,
  // which may never reap) and ends as its helper has.
  kill_tree(pid, true);
  // Its end is waited for on a descriptor, up to a bound past which it is
  // killed too.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  bool ended = false;
  if (fd >= 0) {
    pollfd entry{fd, POLLIN, 0};
    int n;
    while ((n = ::poll(&entry, 1, 5000)) < 0 && errno == EINTR) {
    }
    ended = n > 0;
    ::close(fd);
  }
  if (!ended) ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

bool reached_process_ceiling(const Child& child) { return child.ceiling_refusal && child.ceiling_refusal->load() != 0; }

}  // namespace pennorak::util
