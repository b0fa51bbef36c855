#pragma once
// What guards a helper process runs under, read from /proc: the socket
// filter (seccomp with no_new_privs) and a network namespace of its own.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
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

// The children of this process whose command name starts with prefix.
inline std::vector<pid_t> own_children_named(const std::string& prefix) {
  std::vector<pid_t> out;
  std::ifstream in("/proc/self/task/" + std::to_string(::getpid()) + "/children");
  for (pid_t c; in >> c;) {
    std::ifstream comm("/proc/" + std::to_string(c) + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name.starts_with(prefix)) out.push_back(c);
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

}  // namespace pennorak::testing
