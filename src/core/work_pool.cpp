/*
 * Spreads numbered items over a shared set of threads plus the caller's own. The caller queues a
 * job, wakes the helpers and takes items itself, then waits until the last item has ended. Helpers
 * and caller draw indices from one atomic counter, so no item runs twice. A thread-local pointer
 * tells nested fan-outs which pool to use, and without one they run inline.
 */
#include "core/work_pool.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <system_error>

namespace pennorak::core {
namespace {

thread_local WorkPool* bound_pool = nullptr;

// Each item, whether or not one before it threw; then the first exception.
void run_inline(std::size_t n, const std::function<void(std::size_t)>& fn) {
  std::exception_ptr error;
  for (std::size_t k = 0; k < n; ++k) {
    try {
      fn(k);
    } catch (...) {
      if (!error) error = std::current_exception();
    }
  }
  if (error) std::rethrow_exception(error);
}

}  // namespace

// Held by shared_ptr in the queue, by the caller and by helpers, since a late helper may still
// touch the counters after parallel_for has returned.
struct WorkPool::Job {
  std::size_t n = 0, width = 1;
  // Points at the caller's function and is used only for an index below n. The caller waits for
  // all of those, so the pointer does not outlive its target.
  const std::function<void(std::size_t)>* fn = nullptr;
  // next reaching n means nothing is left to take; only done reaching n means the work has ended.
  std::atomic<std::size_t> next{0}, done{0};
  std::size_t helpers = 0;  // under the pool's mutex
  std::mutex mutex;
  std::condition_variable finished;
  std::exception_ptr error;
  std::once_flag error_once;
};

WorkPool::WorkPool(std::size_t threads) : size_(threads) {}

WorkPool::~WorkPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

// Needs mutex_ held. It runs on each pooled call, so threads that could not be started earlier are
// tried again.
void WorkPool::start_locked() {
  while (threads_.size() < size_) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      break;  // the callers' own threads still do all the work
    }
  }
}

void WorkPool::run_items(Job& job) {
  for (std::size_t k; (k = job.next.fetch_add(1)) < job.n;) {
    try {
      (*job.fn)(k);
    } catch (...) {
      // Stored before done is raised, so the caller that sees done reach n also sees the error.
      std::call_once(job.error_once, [&] { job.error = std::current_exception(); });
    }
    if (job.done.fetch_add(1) + 1 == job.n) {
      // Taking the mutex keeps this notice from falling between the caller's test of done and its
      // going to sleep, where it would be lost.
      std::lock_guard lock(job.mutex);
      job.finished.notify_all();
    }
  }
}

void WorkPool::work() {
  bound_pool = this;
  std::unique_lock lock(mutex_);
  for (;;) {
    std::shared_ptr<Job> job;
    wake_.wait(lock, [&] {
      if (stopping_) return true;
      // Jobs with nothing left to take go; the first with room takes a helper.
      std::erase_if(jobs_, [](const auto& j) { return j->next.load() >= j->n; });
      // The 1 stands for the caller's thread: width 4 admits a job with 0, 1 or 2 helpers, so at
      // most three join.
      for (const auto& j : jobs_)
        if (j->helpers + 1 < j->width) {
          job = j;
          return true;
        }
      return false;
    });
    if (stopping_) return;
    ++job->helpers;
    lock.unlock();
    run_items(*job);
    lock.lock();
    --job->helpers;
  }
}

void WorkPool::parallel_for(std::size_t n, const std::function<void(std::size_t)>& fn, std::size_t width) {
  // Binds this pool to the caller's thread as well, so fan-outs inside its items find it just as
  // they do on a helper.
  const UseWorkPool use(this);
  width = std::min(width, n);
  if (width < 2 || size_ == 0) return run_inline(n, fn);
  auto job = std::make_shared<Job>();
  job->n = n;
  job->width = width;
  job->fn = &fn;
  {
    std::lock_guard lock(mutex_);
    start_locked();
    jobs_.push_back(job);
  }
  wake_.notify_all();
  run_items(*job);
  {
    std::unique_lock lock(job->mutex);
    job->finished.wait(lock, [&] { return job->done.load() == n; });
  }
  if (job->error) std::rethrow_exception(job->error);
}

std::size_t default_pool_threads() {
  // hardware_concurrency may answer 0, which counts as one core and gives no helpers. 8 cores give
  // 7 helpers, 32 give 15.
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::min(cores, kWidest) - 1;
}

UseWorkPool::UseWorkPool(WorkPool* pool) : previous_(bound_pool) { bound_pool = pool; }

UseWorkPool::~UseWorkPool() { bound_pool = previous_; }

WorkPool* bound_work_pool() { return bound_pool; }

void parallel_for(std::size_t n, const std::function<void(std::size_t)>& fn, std::size_t bytes,
                  std::size_t bytes_a_thread) {
  if (!bound_pool) return run_inline(n, fn);
  // 10 bytes at 4 a thread give 10 / 4 + 1 = 3 threads; fewer than 4 give 1, which runs inline.
  const std::size_t worth = bytes_a_thread ? bytes / bytes_a_thread + 1 : n;
  bound_pool->parallel_for(n, fn, std::min(worth, kWidest));
}

}  // namespace pennorak::core
