#pragma once
// What guards a helper process runs under, read from /proc: the socket
// filter (seccomp with no_new_privs) and a network namespace of its own;
// and native code to preload into a helper, which tries the files it must
// not reach.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "util/child_process.h"

namespace pennorak::testing {

// What a helper started as spec writes on its standard output until it
// ends; "" with the reason in *error when it cannot start.
inline std::string spawned_output(util::ChildSpec spec, std::string* error = nullptr) {
  auto child = util::spawn_piped(std::move(spec), 0, 1);
  if (!child) {
    if (error) *error = child.error();
    return {};
  }
  ::close(child->to);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(child->from, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(child->from);
  util::kill_child_group(child->child.pid);
  return out;
}

// The text of a /proc file, or "" once its process has gone: a stream
// iterator would throw when the read fails with ESRCH.
inline std::string read_proc_text(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// The helpers this process started whose command name starts with prefix:
// its children, and the children of those (a helper runs below a reaper).
inline std::vector<pid_t> own_children_named(const std::string& prefix) {
  std::vector<pid_t> out;
  auto children = [](pid_t of) {
    std::vector<pid_t> found;
    std::ifstream in("/proc/" + std::to_string(of) + "/task/" + std::to_string(of) + "/children");
    for (pid_t c; in >> c;) found.push_back(c);
    return found;
  };
  for (pid_t c : children(::getpid())) {
    std::vector<pid_t> level{c};
    for (pid_t g : children(c)) level.push_back(g);
    for (pid_t p : level) {
      std::ifstream comm("/proc/" + std::to_string(p) + "/comm");
      std::string name;
      std::getline(comm, name);
      if (name.starts_with(prefix)) out.push_back(p);
    }
  }
  return out;
}

// "filtered" when seccomp filters and no_new_privs hold, and "own-net" when
// its network namespace is not ours; "" when neither.
inline std::string network_guards(pid_t pid) {
  std::string status = read_proc_text("/proc/" + std::to_string(pid) + "/status");
  std::string out;
  if (status.find("\nSeccomp:\t2\n") != std::string::npos && status.find("\nNoNewPrivs:\t1\n") != std::string::npos)
    out = "filtered";
  std::error_code ec;
  auto theirs = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/ns/net", ec);
  if (!ec && theirs != std::filesystem::read_symlink("/proc/self/ns/net")) out += out.empty() ? "own-net" : " own-net";
  return out;
}

// The C source of a library that, preloaded into the process whose program
// is named $PROBE_IN, opens $PROBE_SECRET and $PROBE_DB for reading and
// makes a file in $PROBE_OUTSIDE, as an exploited parser would; then it
// names its thread "pr:r<errno>d<errno>w<errno>" (0 where it got through)
// and waits to be killed. It acts at start, or with $PROBE_LATE when the
// engine is handed a script holding "probe-now" (a script host has a call
// by then).
inline constexpr const char* kFileProbeSource = R"(#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>
static int in_target(void) {
  const char* want = getenv("PROBE_IN");
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (!want || n <= 0) return 0;
  exe[n] = 0;
  const char* base = strrchr(exe, '/');
  return strcmp(base ? base + 1 : exe, want) == 0;
}
static int tried(const char* path, int flags) {
  int fd = open(path, flags | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  close(fd);
  return 0;
}
static void probe(void) {
  char out[PATH_MAX], name[16];
  snprintf(out, sizeof out, "%s/leak-%d", getenv("PROBE_OUTSIDE"), (int)getpid());
  int r = tried(getenv("PROBE_SECRET"), O_RDONLY), d = tried(getenv("PROBE_DB"), O_RDONLY);
  int w = tried(out, O_WRONLY | O_CREAT | O_EXCL);
  snprintf(name, sizeof name, "pr:r%dd%dw%d", r, d, w);
  prctl(PR_SET_NAME, name);
  for (;;) pause();
}
__attribute__((constructor)) static void at_start(void) {
  if (in_target() && !getenv("PROBE_LATE")) probe();
}
typedef void* (*evaluate_fn)(void*, void*, void*, void*, int, void**);
typedef size_t (*utf8_fn)(void*, char*, size_t);
void* JSEvaluateScript(void* ctx, void* script, void* self, void* url, int line, void** exc) {
  evaluate_fn real = (evaluate_fn)dlsym(RTLD_NEXT, "JSEvaluateScript");
  utf8_fn text = (utf8_fn)dlsym(RTLD_DEFAULT, "JSStringGetUTF8CString");
  static char buf[1 << 16];
  if (in_target() && getenv("PROBE_LATE") && text && text(script, buf, sizeof buf) && strstr(buf, "probe-now"))
    probe();
  return real(ctx, script, self, url, line, exc);
}
)";

// Builds the file probe into dir; its path, or "" when no compiler is there.
inline std::filesystem::path build_file_probe(const std::filesystem::path& dir) {
  std::ofstream(dir / "probe.c") << kFileProbeSource;
  std::string cmd = "cc -shared -fPIC -O1 -o '" + (dir / "probe.so").string() + "' '" + (dir / "probe.c").string() +
                    "' -ldl 2>&1";
  if (std::system(cmd.c_str()) != 0) return {};
  return dir / "probe.so";
}

}  // namespace pennorak::testing
