#include "core/work_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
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

TEST(WorkPool, ACallFromInsideAnItemEnds) {
  WorkPool pool(2);
  std::atomic<int> inner{0};
  pool.parallel_for(4, [&](std::size_t) { pool.parallel_for(8, [&](std::size_t) { ++inner; }); });
  EXPECT_EQ(inner.load(), 32);

  // A pool of no threads does the work on the caller's.
  WorkPool none(0);
  int count = 0;
  none.parallel_for(5, [&](std::size_t) { ++count; });
  EXPECT_EQ(count, 5);
}

// One rule for an item that throws, on threads or on the caller's alone:
// every item runs, and the first exception comes out once all have ended.
TEST(WorkPool, AFailingItemStopsNoOtherOnAnyPath) {
  WorkPool threads(3), no_threads(0);
  struct Case {
    const char* name;
    std::function<void(const std::function<void(std::size_t)>&)> run;
  } cases[] = {
      {"threads", [&](const auto& fn) { threads.parallel_for(16, fn); }},
      {"no threads", [&](const auto& fn) { no_threads.parallel_for(16, fn); }},
      {"width 1", [&](const auto& fn) { threads.parallel_for(16, fn, 1); }},
      {"no pool bound", [&](const auto& fn) { parallel_for(16, fn); }},
      {"bound pool",
       [&](const auto& fn) {
         const UseWorkPool use(&threads);
         parallel_for(16, fn);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> ran{0};
    try {
      c.run([&](std::size_t k) {
        ++ran;
        if (k == 3 || k == 9) throw std::runtime_error("item " + std::to_string(k) + " failed");
      });
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_TRUE(std::string(e.what()) == "item 3 failed" || std::string(e.what()) == "item 9 failed") << e.what();
    }
    EXPECT_EQ(ran.load(), 16);
  }
}

// Whether the two items of a fan-out ran side by side: each waits up to
// `wait` for the other to start.
bool side_by_side(std::chrono::milliseconds wait) {
  std::atomic<int> started{0};
  std::atomic<bool> met{true};
  parallel_for(2, [&](std::size_t) {
    ++started;
    const auto until = std::chrono::steady_clock::now() + wait;
    while (started.load() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    if (started.load() < 2) met = false;
  });
  return met;
}

// The fan-outs use the pool their work was handed, also in items running
// on its threads, and none once the binding ends.
TEST(WorkPool, TheBoundPoolIsTheOneNestedCallsUse) {
  using namespace std::chrono_literals;
  WorkPool pool(3);
  {
    const UseWorkPool use(&pool);
    EXPECT_TRUE(side_by_side(10s));
  }
  EXPECT_FALSE(side_by_side(50ms));

  // An item on one of the pool's threads (both items wait till both run).
  const auto caller = std::this_thread::get_id();
  std::atomic<int> started{0};
  std::atomic<int> nested{-1};
  pool.parallel_for(2, [&](std::size_t) {
    ++started;
    while (started.load() < 2) std::this_thread::yield();
    if (std::this_thread::get_id() != caller) nested = side_by_side(10s);
  });
  EXPECT_EQ(nested.load(), 1);
}

}  // namespace
}  // namespace pennorak::core
