#pragma once
// A second thread, or another process, that keeps exchanging two entries
// (a folder and a link to somewhere else, or two folders) with
// renameat2(RENAME_EXCHANGE) until it is stopped.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <new>
#include <string>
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

// The same from a process of its own, as another program would: its
// exchanges are not held up by this process's threads or locks. With a
// pause, it waits that long after each exchange.
class ProcessSwapper {
 public:
  ProcessSwapper(const std::filesystem::path& a, const std::filesystem::path& b,
                 std::chrono::microseconds pause = std::chrono::microseconds(0)) {
    // The count lives in memory shared with the child.
    void* shared = ::mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    swaps_ = shared == MAP_FAILED ? nullptr : new (shared) std::atomic<long>(0);
    const std::string from = a.string(), to = b.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      const auto wait = static_cast<useconds_t>(pause.count());
      for (;;) {
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0 && swaps_)
          swaps_->fetch_add(1, std::memory_order_relaxed);
        if (wait > 0) ::usleep(wait);
      }
    }
  }
  ~ProcessSwapper() {
    stop();
    if (swaps_) ::munmap(swaps_, sizeof(std::atomic<long>));
  }
  // Stops swapping; the entries may be left exchanged.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  long swaps() const { return swaps_ ? swaps_->load() : 0; }

 private:
  pid_t pid_ = -1;
  std::atomic<long>* swaps_ = nullptr;
};

}  // namespace pennorak::testing
