#pragma once
// Work split across cores (sheet scans and reads, deflating, packing) runs
// on one bounded set of threads, started once, which every concurrent call
// shares: a call's own thread always works on its items too, so a call
// finishes even when every pool thread is busy elsewhere, and a call made
// from inside another call's item cannot wait on itself.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace pennorak::core {

// The most threads a fan-out takes, and the pool holds with its caller's.
inline constexpr std::size_t kWidest = 16;

class WorkPool {
 public:
  // `threads` helpers besides the callers' own threads; started on first use.
  explicit WorkPool(std::size_t threads);
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;
  ~WorkPool();

  // fn(0) .. fn(n - 1), on this thread and at most width - 1 of the pool's
  // at once; returns when every call has returned. An item that throws
  // does not stop the others: every item runs, on one thread as on many,
  // and the first exception thrown is thrown here once all have ended.
  void parallel_for(std::size_t n, const std::function<void(std::size_t)>& fn, std::size_t width = kWidest);

 private:
  struct Job;
  void start_locked();
  void work();
  // Items of the job until none is left to take.
  static void run_items(Job& job);

  const std::size_t size_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Job>> jobs_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

// The pool the fan-outs deep in the readers and writers use is the one
// handed to the work they are part of (a tool call's, from its context),
// bound to the thread for the work's length; the pool's own threads work
// for it while they run its items. Without one they run on the caller's
// thread. Null binds none.
class UseWorkPool {
 public:
  explicit UseWorkPool(WorkPool* pool);
  UseWorkPool(const UseWorkPool&) = delete;
  UseWorkPool& operator=(const UseWorkPool&) = delete;
  ~UseWorkPool();

 private:
  WorkPool* previous_;
};

// The pool bound to this thread, if any: for a thread started for a call's
// work to bind it too.
WorkPool* bound_work_pool();

// The bound pool's parallel_for, or the items one after another on this
// thread (with the same rule for an item that throws). With
// bytes_a_thread, one thread for each that much of the `bytes` the calls
// work through, so small work stays on this thread.
void parallel_for(std::size_t n, const std::function<void(std::size_t)>& fn, std::size_t bytes = 0,
                  std::size_t bytes_a_thread = 0);

// The pool's size for the application: one thread fewer than the cores (the
// caller's is the last), up to kWidest in all.
std::size_t default_pool_threads();

}  // namespace pennorak::core
