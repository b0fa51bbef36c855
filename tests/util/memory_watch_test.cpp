#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

#include "support/bounded_child.h"
#include "util/group_memory.h"

namespace {

using namespace std::chrono_literals;
using pennorak::util::MemoryWatch;

// A child that, for each count of MiB it reads, takes and touches that much
// more memory and says so with a byte; it ends when its pipe closes.
struct Grower {
  pid_t pid = -1;
  int to = -1, from = -1;
  Grower() {
    int down[2], up[2];
    if (::pipe(down) != 0 || ::pipe(up) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(down[1]);
      ::close(up[0]);
      rlimit bound{1ull << 30, 1ull << 30};
      ::setrlimit(RLIMIT_AS, &bound);
      for (std::uint32_t mib; ::read(down[0], &mib, sizeof mib) == sizeof mib;) {
        std::size_t size = std::size_t{mib} << 20;
        void* at = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (at == MAP_FAILED) ::_exit(1);
        std::memset(at, 1, size);
        (void)!::write(up[1], "g", 1);
      }
      ::_exit(0);
    }
    ::close(down[0]);
    ::close(up[1]);
    to = down[1];
    from = up[0];
  }
  bool grow(std::uint32_t mib) const {
    char c;
    return ::write(to, &mib, sizeof mib) == sizeof mib && ::read(from, &c, 1) == 1;
  }
  ~Grower() {
    ::close(to);
    ::close(from);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

// Past the bound, the tree that grew past its share goes, not one that
// holds more but has stopped growing.
TEST(MemoryWatch, EndsTheTreeThatGrewPastItsShareNotTheLargest) {
  if (pennorak::testing::kAddressSanitizer) GTEST_SKIP() << "memory amounts are measured in a build without AddressSanitizer";
  Grower steady, growing, small;
  ASSERT_GT(steady.pid, 0);
  ASSERT_GT(growing.pid, 0);
  ASSERT_GT(small.pid, 0);
  ASSERT_TRUE(steady.grow(180));

  MemoryWatch watch(300ull << 20, 20ms);
  std::atomic<bool> steady_ended{false}, growing_ended{false}, small_ended{false};
  auto a = watch.add(steady.pid, [&] { steady_ended = true; });
  auto b = watch.add(growing.pid, [&] { growing_ended = true; });
  auto c = watch.add(small.pid, [&] { small_ended = true; });
  MemoryWatch::Busy busy(&watch);
  // Looked at a few times while all are under the bound.
  std::uint64_t reads = pennorak::util::memory_reads();
  for (int i = 0; i < 500 && pennorak::util::memory_reads() < reads + 9; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(steady_ended || growing_ended || small_ended);

  // It may be ended before it has all it asked for.
  growing.grow(150);
  for (int i = 0; i < 1000 && !(steady_ended || growing_ended || small_ended); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(growing_ended);
  EXPECT_FALSE(steady_ended);
  EXPECT_FALSE(small_ended);
  watch.remove(a);
  watch.remove(b);
  watch.remove(c);
}

}  // namespace
