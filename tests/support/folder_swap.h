#pragma once
// A second thread that keeps exchanging two entries (a folder and a link to
// somewhere else) with renameat2(RENAME_EXCHANGE) until it is stopped.
#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace pennorak::testing {

class FolderSwapper {
 public:
  FolderSwapper(std::filesystem::path a, std::filesystem::path b) : a_(std::move(a)), b_(std::move(b)) {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        if (::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE) == 0) swaps_.fetch_add(1);
      }
    });
  }
  ~FolderSwapper() { stop(); }
  // Stops swapping; the entries may be left exchanged.
  void stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  long swaps() const { return swaps_.load(); }

 private:
  std::filesystem::path a_, b_;
  std::atomic<bool> stop_{false};
  std::atomic<long> swaps_{0};
  std::thread thread_;
};

}  // namespace pennorak::testing
