#pragma once
// A library of the test's own preloaded into a program and its helpers.
// A confined helper's loader reads only the system's folders, so the
// test's folder holding the library is mounted over one of them, in a
// mount namespace of the program run alone: nothing is written outside
// the test's folders and no other process sees the mount.
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace pennorak::testing {

class ProbeShelf {
 public:
  // Shows dir (the test's own) at a system folder the helpers may read.
  explicit ProbeShelf(std::filesystem::path dir) : dir_(std::move(dir)) {
    std::error_code ec;
    for (const char* at : {"/usr/local/src", "/usr/src", "/usr/local/games"})
      if (std::filesystem::is_directory(at, ec)) {
        point_ = at;
        break;
      }
  }

  // Why the shelf cannot be made here; "" when it can.
  std::string unavailable() const {
    if (point_.empty()) return "no system folder to mount the probe at";
    pid_t child = ::fork();
    if (child == 0) ::_exit(mount_here() ? 0 : 1);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      return "no mount namespace can be made here";
    return "";
  }

  // Where a file of dir is seen by the run that called mount_here.
  std::filesystem::path seen(const std::string& name) const { return point_ / name; }

  // In the child, before exec: a mount namespace of its own with dir at
  // the system folder. Only system calls.
  bool mount_here() const {
    return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount(dir_.c_str(), point_.c_str(), nullptr, MS_BIND, nullptr) == 0;
  }

 private:
  std::filesystem::path dir_, point_;
};

// env with lib preloaded into every program started from it. A sanitized
// program checks that its runtime comes first; a preloaded library before
// it is the test's, not a fault.
inline std::vector<std::string> with_preload(std::vector<std::string> env, const std::filesystem::path& lib) {
  std::string asan = "ASAN_OPTIONS=verify_asan_link_order=0";
  for (auto it = env.begin(); it != env.end();)
    if (it->starts_with("ASAN_OPTIONS=")) {
      asan += ":" + it->substr(13);
      it = env.erase(it);
    } else {
      ++it;
    }
  env.push_back(asan);
  env.push_back("LD_PRELOAD=" + lib.string());
  return env;
}

}  // namespace pennorak::testing
