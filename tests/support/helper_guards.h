#pragma once
// What guards a helper process runs under, read from /proc: the socket
// filter (seccomp with no_new_privs) and a network namespace of its own.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace pennorak::testing {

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
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string status((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string out;
  if (status.find("\nSeccomp:\t2\n") != std::string::npos && status.find("\nNoNewPrivs:\t1\n") != std::string::npos)
    out = "filtered";
  std::error_code ec;
  auto theirs = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/ns/net", ec);
  if (!ec && theirs != std::filesystem::read_symlink("/proc/self/ns/net")) out += out.empty() ? "own-net" : " own-net";
  return out;
}

}  // namespace pennorak::testing
