#pragma once
// A mutex that owns its value and turns poisoned when an exception escapes
// while it is held; every later taker then gets the poisoned-lock text.
#include <chrono>
#include <exception>
#include <expected>
#include <mutex>
#include <string>
#include <utility>

#include "util/cancel.h"

namespace pennorak::util {

inline constexpr const char* kPoisonedLockText = "poisoned lock: another task failed inside";

template <class T>
class PoisonMutex;

template <class T>
class PoisonGuard {
 public:
  PoisonGuard(PoisonGuard&& o) noexcept
      : owner_(std::exchange(o.owner_, nullptr)), lock_(std::move(o.lock_)), uncaught_(o.uncaught_) {}
  PoisonGuard(const PoisonGuard&) = delete;
  PoisonGuard& operator=(const PoisonGuard&) = delete;
  ~PoisonGuard() {
    if (owner_ && std::uncaught_exceptions() > uncaught_) owner_->poisoned_ = true;
  }
  T& operator*() { return owner_->value_; }
  T* operator->() { return &owner_->value_; }
  // Marks the mutex poisoned: the holder failed and the value may be torn.
  void poison() { owner_->poisoned_ = true; }

 private:
  friend class PoisonMutex<T>;
  PoisonGuard(PoisonMutex<T>* owner, std::unique_lock<std::timed_mutex> lock)
      : owner_(owner), lock_(std::move(lock)), uncaught_(std::uncaught_exceptions()) {}
  PoisonMutex<T>* owner_;
  std::unique_lock<std::timed_mutex> lock_;
  int uncaught_;
};

template <class T>
class PoisonMutex {
 public:
  PoisonMutex() = default;
  explicit PoisonMutex(T value) : value_(std::move(value)) {}
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  // The guard, or the poisoned-lock text. With a cancel flag, the wait
  // gives up with "cancelled" once it is set: a holder may keep the lock a
  // long time.
  std::expected<PoisonGuard<T>, std::string> lock(const CancelFlag& cancel = nullptr) {
    std::unique_lock<std::timed_mutex> held(mutex_, std::defer_lock);
    if (!cancel) {
      held.lock();
    } else {
      while (!held.try_lock_for(kCancelPoll))
        if (cancel->is_cancelled()) return std::unexpected(std::string("cancelled"));
    }
    PoisonGuard<T> guard(this, std::move(held));
    if (poisoned_) return std::unexpected(std::string(kPoisonedLockText));
    return guard;
  }
  bool is_poisoned() {
    std::lock_guard<std::timed_mutex> l(mutex_);
    return poisoned_;
  }

 private:
  friend class PoisonGuard<T>;
  static constexpr std::chrono::milliseconds kCancelPoll{20};
  std::timed_mutex mutex_;
  bool poisoned_ = false;
  T value_{};
};

}  // namespace pennorak::util
