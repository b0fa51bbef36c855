#pragma once
// A shared cancel flag. Waits on it wake at once when it is set, so
// back-offs and pauses never sleep past a cancel.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace pennorak::util {

class CancelState {
 public:
  void cancel() {
    {
      std::lock_guard<std::mutex> l(m_);
      flag_.store(true);
    }
    cv_.notify_all();
  }
  bool is_cancelled() const { return flag_.load(); }
  // Waits up to d; true when cancelled (at once or during the wait).
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> d) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, d, [&] { return flag_.load(); });
  }
  // Waits until t, a cancel, or a wake() that finds done() true; true when
  // cancelled. done() is called with the flag's mutex held.
  template <class Clock, class Duration, class Done>
  bool wait_until(std::chrono::time_point<Clock, Duration> t, Done done) {
    std::unique_lock<std::mutex> l(m_);
    cv_.wait_until(l, t, [&] { return flag_.load() || done(); });
    return flag_.load();
  }
  // Has the waits of wait_until look at their done() again; whatever
  // done() reads is set before the call.
  void wake() {
    { std::lock_guard<std::mutex> l(m_); }
    cv_.notify_all();
  }

 private:
  std::atomic<bool> flag_{false};
  std::mutex m_;
  std::condition_variable cv_;
};

using CancelFlag = std::shared_ptr<CancelState>;
inline CancelFlag new_cancel_flag() { return std::make_shared<CancelState>(); }

}  // namespace pennorak::util
