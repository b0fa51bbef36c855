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

class WorkPool {
 public:
  // `threads` helpers besides the callers' own threads; started on first use.
  explicit WorkPool(std::size_t threads);
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;
  ~WorkPool();

  // fn(0) .. fn(n - 1), on this thread and at most width - 1 of the pool's
  // at once; returns when every call has returned. The first exception an
  // item throws is thrown here, once all have ended.
  void parallel_for(std::size_t n, const std::function<void(std::size_t)>& fn, std::size_t width = 8);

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

// The pool the fan-outs deep in the readers and writers use: the one the
// application state owns, installed by build_app_state (held weakly), or
// where no state was built (tests, a library used alone) a pool of the
// process's own, made once.
void install_work_pool(const std::shared_ptr<WorkPool>& pool);

// That pool's parallel_for. With bytes_a_thread, one thread for each that
// much of the `bytes` the calls work through, so small work stays on this
// thread.
void parallel_for(std::size_t n, const std::function<void(std::size_t)>& fn, std::size_t bytes = 0,
                  std::size_t bytes_a_thread = 0);

// The pool's size for the application: one thread fewer than the cores (the
// caller's is the last), eight at the most.
std::size_t default_pool_threads();

}  // namespace pennorak::core
