#pragma once
// Runs a call in a forked child whose address space may grow only by a
// budget, so a reader that would swallow memory fails there and not on the
// test machine.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <string>

namespace pennorak::testing {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

// A field of /proc/<pid>/status in bytes (VmRSS, VmHWM); 0 when unreadable.
inline std::uint64_t proc_status_bytes(pid_t pid, const std::string& field) {
  std::ifstream in(pid ? "/proc/" + std::to_string(pid) + "/status" : std::string("/proc/self/status"));
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1)) * 1024;
  return 0;
}

// The process's mapped address space (VmSize): under the sanitizers it is
// terabytes of reserved shadow, so a bound is set above what is mapped now.
inline std::uint64_t address_space_now() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "VmSize:") {
      std::uint64_t kb = 0;
      in >> kb;
      return kb << 10;
    }
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return 0;
}

// The first 4 KiB of what `call` returns, or "child died: ..." when the
// child did not finish (out of memory, a crash, or the hang guard).
inline std::string run_bounded(const std::function<std::string()>& call, std::uint64_t budget = 1ull << 30,
                               unsigned hang_guard_seconds = 300) {
  int fds[2];
  if (::pipe(fds) != 0) return "child died: no pipe";
  pid_t pid = ::fork();
  if (pid < 0) return "child died: no fork";
  if (pid == 0) {
    ::close(fds[0]);
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = address_space_now() + budget;
    ::setrlimit(RLIMIT_AS, &limit);
    ::alarm(hang_guard_seconds);
    std::string out = call().substr(0, 4096);
    for (std::size_t at = 0; at < out.size();) {
      ssize_t n = ::write(fds[1], out.data() + at, out.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) return "child died: signal " + std::to_string(WTERMSIG(status));
  if (WEXITSTATUS(status) != 0) return "child died: exit " + std::to_string(WEXITSTATUS(status));
  return out;
}

}  // namespace pennorak::testing
