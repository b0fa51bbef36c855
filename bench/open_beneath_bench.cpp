// bench/open_beneath.py: what opening a project file costs, the sandbox's
// open (walked beneath the root, each folder judged against the fences)
// beside the system's plain open of the same path, for a file some folders
// deep. Prints "<ours seconds> <plain seconds>" per open, the median of
// several rounds.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/sandbox.h"

namespace fs = std::filesystem;

namespace {

template <class F>
double per_call(int calls, F f) {
  std::vector<double> rounds;
  for (int r = 0; r < 7; ++r) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) f();
    rounds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / calls);
  }
  std::sort(rounds.begin(), rounds.end());
  return rounds[rounds.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s PROJECT DEPTH FENCED(0|1)\n", argv[0]);
    return 2;
  }
  const fs::path root = fs::canonical(argv[1]);
  const int depth = std::atoi(argv[2]);
  fs::path file = root;
  for (int i = 0; i < depth; ++i) file /= "folder" + std::to_string(i);
  fs::create_directories(file);
  file /= "a.txt";
  std::ofstream(file) << "text";
  // As the program runs: its data folder fenced off, beside the project.
  if (argv[3][0] == '1') pennorak::core::fence_off_folder(root / ".data");
  fs::create_directories(root / ".data");
  const int calls = 20000;
  const double ours = per_call(calls, [&] {
    auto fd = pennorak::core::open_beneath(root, file, O_RDONLY);
    if (!fd) std::exit(1);
  });
  const double plain = per_call(calls, [&] {
    int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) std::exit(1);
    ::close(fd);
  });
  std::printf("%.9f %.9f\n", ours, plain);
  return 0;
}
