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

 private:
  std::atomic<bool> flag_{false};
  std::mutex m_;
  std::condition_variable cv_;
};

using CancelFlag = std::shared_ptr<CancelState>;
inline CancelFlag new_cancel_flag() { return std::make_shared<CancelState>(); }

}  // namespace pennorak::util
