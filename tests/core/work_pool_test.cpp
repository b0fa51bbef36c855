#include "core/work_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace pennorak::core {
namespace {

TEST(WorkPool, ConcurrentCallsShareItsThreadsAndAllFinish) {
  WorkPool pool(3);
  constexpr int kCallers = 6, kItems = 200;
  std::mutex m;
  std::set<std::thread::id> workers;
  std::atomic<int> running{0}, most{0};
  std::vector<std::vector<int>> seen(kCallers, std::vector<int>(kItems, 0));
  {
    std::vector<std::jthread> callers;
    for (int c = 0; c < kCallers; ++c)
      callers.emplace_back([&, c] {
        pool.parallel_for(kItems, [&](std::size_t k) {
          const int now = ++running;
          for (int was = most.load(); now > was && !most.compare_exchange_weak(was, now);) {
          }
          {
            std::lock_guard lock(m);
            workers.insert(std::this_thread::get_id());
          }
          std::this_thread::sleep_for(std::chrono::microseconds(200));
          ++seen[c][k];
          --running;
        });
      });
  }
  for (const auto& items : seen)
    for (int n : items) EXPECT_EQ(n, 1);
  // The callers' own threads and the pool's three, never more.
  EXPECT_LE(workers.size(), static_cast<std::size_t>(kCallers + 3));
  EXPECT_LE(most.load(), kCallers + 3);
}

TEST(WorkPool, ACallFromInsideAnItemAndAFailingItemBothEnd) {
  WorkPool pool(2);
  std::atomic<int> inner{0};
  pool.parallel_for(4, [&](std::size_t) { pool.parallel_for(8, [&](std::size_t) { ++inner; }); });
  EXPECT_EQ(inner.load(), 32);

  std::atomic<int> ran{0};
  EXPECT_THROW(pool.parallel_for(16,
                                 [&](std::size_t k) {
                                   ++ran;
                                   if (k == 3) throw std::runtime_error("item failed");
                                 }),
               std::runtime_error);
  EXPECT_EQ(ran.load(), 16);

  // A pool of no threads does the work on the caller's.
  WorkPool none(0);
  int count = 0;
  none.parallel_for(5, [&](std::size_t) { ++count; });
  EXPECT_EQ(count, 5);
}

}  // namespace
}  // namespace pennorak::core
