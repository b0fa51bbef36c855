#include "util/child_process.h"

#include "util/group_memory.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "util/file_confinement.h"
#include "util/group_memory.h"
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
  const std::string* uid_map;
  const std::string* gid_map;
  int ruleset;  // file access to bind, or -1
  int report;  // write end of the start report pipe (close-on-exec)
};

[[noreturn]] void child_main(const ChildPlan& p) {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Ignored signals stay ignored across exec; the helper gets the defaults.
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
  }
  ::setpgid(0, 0);
  // What it starts and leaves (a double fork) stays below it, where the
  // memory watch and the kill at its end look.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);

  char isolated = '0';
  if (p.no_network || p.no_sockets) {
    // A new network namespace directly where we may (keeps our file
    // access as it is), else inside a user namespace of our own.
    if (::unshare(CLONE_NEWNET) == 0) {
      isolated = '1';
    } else if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0) {
      isolated = '1';
      // A program that is not dumpable finds its /proc files owned by
      // root, maps included; the copy of it here is replaced at exec.
      ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
      write_file("/proc/self/setgroups", "deny", 4);
      write_file("/proc/self/uid_map", p.uid_map->data(), p.uid_map->size());
      write_file("/proc/self/gid_map", p.gid_map->data(), p.gid_map->size());
    }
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
  ruleset = p.ruleset >= 0 ? ::fcntl(p.ruleset, F_DUPFD_CLOEXEC, 16) : -1;
  if (p.ruleset >= 0 && ruleset < 0) goto failed;
  for (std::size_t i = 0; i < n; ++i) {
    if (moved[i] < 0 || ::dup2(moved[i], p.fds[i].second) < 0) goto failed;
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
  if (ruleset >= 0) {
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
  std::vector<char*> envp;
  if (spec.env) {
    env_store = *spec.env;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  std::string cwd = spec.cwd ? spec.cwd->string() : std::string();
  std::string uid_map = std::to_string(::geteuid()) + " " + std::to_string(::geteuid()) + " 1\n";
  std::string gid_map = std::to_string(::getegid()) + " " + std::to_string(::getegid()) + " 1\n";

  // Made here, where it may allocate; the child only binds itself to it.
  int ruleset = -1;
  if (spec.files) {
    // It may run its own program, wherever that lies.
    FileAccess files = *spec.files;
    files.read.emplace_back(*program);
    auto made = make_file_ruleset(files);
    // A kernel without Landlock runs the helper unconfined at the file level.
    if (made) ruleset = *made;
    else if (landlock_version() > 0) return std::unexpected("cannot confine the helper: " + made.error());
  }
  struct CloseRuleset {
    int fd;
    ~CloseRuleset() {
      if (fd >= 0) ::close(fd);
    }
  } close_ruleset{ruleset};
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
  ChildPlan plan{program->c_str(),
                 argv.data(),
                 spec.env ? envp.data() : environ,
                 spec.cwd ? cwd.c_str() : nullptr,
                 spec.fds.data(),
                 spec.fds.size(),
                 spec.address_space_limit.has_value(),
                 static_cast<rlim_t>(spec.address_space_limit.value_or(0)),
                 spec.no_network,
                 spec.no_sockets,
                 &uid_map,
                 &gid_map,
                 ruleset,
                 report[1]};
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(std::string(std::strerror(e)));
  }
  if (pid == 0) child_main(plan);
  ::close(report[1]);
  // The parent too, so a signal sent to the group before the child's own
  // call arrives does not find it in ours.
  ::setpgid(pid, pid);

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
  return Child{pid, buf[0] == '1', ruleset >= 0};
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
  // Those that left its group (setsid) go too.
  kill_tree(pid);
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace pennorak::util
