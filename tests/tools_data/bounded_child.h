#pragma once
// Runs a piece of a test in a forked child whose memory is bounded, so a
// reader that would eat the machine is stopped instead: an address-space
// limit where the build allows one (AddressSanitizer reserves terabytes of
// address space at start), and in every build a watch on the child's
// resident size that kills it past the bound.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>
#include <functional>
#include <string>

namespace pennorak::testing {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

// A field of /proc/<pid>/status in bytes (VmRSS, VmHWM); 0 when unreadable.
inline std::size_t proc_status_bytes(pid_t pid, const std::string& field) {
  std::ifstream in(pid ? "/proc/" + std::to_string(pid) + "/status" : std::string("/proc/self/status"));
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1)) * 1024;
  return 0;
}

// fn's text, or "killed: ..." when the child passed a bound or died.
inline std::string run_bounded(std::size_t address_space, std::size_t resident, const std::function<std::string()>& fn) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(fds[0]);
    if (!kAddressSanitizer) {
      struct rlimit lim = {address_space, address_space};
      ::setrlimit(RLIMIT_AS, &lim);
    }
    std::string out = fn();
    for (std::size_t done = 0; done < out.size();) {
      ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out, why;
  for (;;) {
    struct pollfd p = {fds[0], POLLIN, 0};
    if (::poll(&p, 1, 5) > 0) {
      char buf[65536];
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n > 0) {
        out.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      break;  // the child closed its end
    }
    if (why.empty() && proc_status_bytes(pid, "VmRSS") > resident) {
      why = "killed: resident memory past " + std::to_string(resident >> 20) + " MiB";
      ::kill(pid, SIGKILL);
    }
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!why.empty()) return why;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "killed: child died with status " + std::to_string(status);
  return out;
}

}  // namespace pennorak::testing
