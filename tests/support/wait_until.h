#pragma once
// Waiting in a test for what another thread or process is to bring about,
// rather than sleeping a guess.
#include <chrono>
#include <functional>
#include <thread>

namespace pennorak::testing {

// True once `seen` holds; false after `limit`, so that a hang fails the test.
inline bool wait_until(const std::function<bool()>& seen,
                       std::chrono::milliseconds limit = std::chrono::minutes(1)) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!seen()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace pennorak::testing
