#pragma once
// Runs detached work (asynchronous commands, title tasks, deferred resumes)
// on its own threads and joins all of it when the runner goes away.
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace pennorak::util {

class TaskRunner {
 public:
  TaskRunner() = default;
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;
  ~TaskRunner() { join_all(); }

  void spawn(std::function<void()> task) {
    std::lock_guard<std::mutex> l(m_);
    reap_locked();
    auto& slot = tasks_.emplace_back();
    slot.done = std::make_shared<std::atomic<bool>>(false);
    auto done = slot.done;
    slot.thread = std::thread([task = std::move(task), done] {
      task();
      done->store(true);
    });
  }

  // Waits for every task spawned so far, and for the tasks they spawn.
  void join_all() {
    for (;;) {
      std::list<Task> batch;
      {
        std::lock_guard<std::mutex> l(m_);
        if (tasks_.empty()) return;
        batch.swap(tasks_);
      }
      for (auto& t : batch)
        if (t.thread.joinable()) t.thread.join();
    }
  }

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reap_locked() {
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::mutex m_;
  std::list<Task> tasks_;
};

}  // namespace pennorak::util
