#pragma once
// Running a test's program as another user (nobody), from a test run as
// root.
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/command_output.h"

namespace pennorak::testing {

inline constexpr unsigned kNobody = 65534;

// In a child, before exec: the calling process becomes nobody.
inline bool become_nobody() {
  return ::syscall(SYS_setgroups, 0, nullptr) == 0 && ::syscall(SYS_setresgid, kNobody, kNobody, kNobody) == 0 &&
         ::syscall(SYS_setresuid, kNobody, kNobody, kNobody) == 0;
}

// dir and all below it made nobody's; false where a change failed.
inline bool give_to_nobody(const std::filesystem::path& dir) {
  if (::chown(dir.c_str(), kNobody, kNobody) != 0) return false;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (::lchown(e.path().c_str(), kNobody, kNobody) != 0) return false;
  return true;
}

// Why a user may not make the namespaces Chromium's sandbox needs here;
// "" where one may.
inline std::string user_namespaces_refused() {
  std::string userns =
      command_output("setpriv --reuid=65534 --regid=65534 --clear-groups unshare -U true 2>&1 && echo allowed");
  return userns.find("allowed") == std::string::npos ? userns : "";
}

}  // namespace pennorak::testing
