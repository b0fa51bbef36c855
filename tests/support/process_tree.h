#pragma once
// The processes below one, read from /proc, and whether one has ended:
// what tests that watch a program's helpers from outside look at.
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/helper_guards.h"

namespace pennorak::testing {

// Every process below pid (pid not included): the children of each of its
// threads (a child's parent is the thread that started it), and theirs.
inline std::vector<pid_t> descendants(pid_t pid) {
  std::vector<pid_t> out, next{pid};
  while (!next.empty()) {
    pid_t p = next.back();
    next.pop_back();
    std::error_code ec;
    for (std::filesystem::directory_iterator task("/proc/" + std::to_string(p) + "/task", ec), end;
         !ec && task != end; task.increment(ec)) {
      std::ifstream in(task->path() / "children");
      for (pid_t c; in >> c;) {
        out.push_back(c);
        next.push_back(c);
      }
    }
  }
  return out;
}

// Whether the process has ended (a zombie not yet reaped counts).
inline bool ended(pid_t pid) {
  std::string stat = read_proc_text("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return stat.empty() || (close != std::string::npos && stat.compare(close, 4, ") Z ") == 0);
}

// Writes text to file, making its folders.
inline void put_file(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

}  // namespace pennorak::testing
