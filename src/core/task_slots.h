#pragma once
// The turn-slot table: at most three agent tasks at once over all sessions,
// one per session. Turns, resumed turns and manual compactions take a slot.
#include <expected>
#include <map>
#include <memory>
#include <string>

#include "core/task_refusal.h"
#include "util/poison_mutex.h"

namespace pennorak::core {

inline constexpr const char* kThreeTasksText = "当前已有 3 个任务正在执行，请稍后重试。";
inline constexpr std::size_t kMaxTaskSlots = 3;

struct TaskSlot {
  std::string session_id;
  std::string turn_id;
  std::string project_id;
};

class TaskSlots;
using TaskSlotsHandle = std::shared_ptr<TaskSlots>;

// Releasing the guard removes the session's slot.
class TaskSlotGuard {
 public:
  TaskSlotGuard(std::string session_id, TaskSlotsHandle table)
      : session_id_(std::move(session_id)), table_(std::move(table)) {}
  TaskSlotGuard(TaskSlotGuard&&) noexcept = default;
  TaskSlotGuard& operator=(TaskSlotGuard&& o) noexcept;
  ~TaskSlotGuard() { release(); }
  const std::string& session_id() const { return session_id_; }

 private:
  void release();
  std::string session_id_;
  TaskSlotsHandle table_;
};

class TaskSlots {
 public:
  util::PoisonMutex<std::map<std::string, TaskSlot>>& slots() { return slots_; }

 private:
  util::PoisonMutex<std::map<std::string, TaskSlot>> slots_;
};

inline TaskSlotsHandle new_task_slots() { return std::make_shared<TaskSlots>(); }

TaskResult<TaskSlotGuard> acquire_task_slot(const TaskSlotsHandle& table, std::string session_id, std::string turn_id,
                                            std::string project_id);
TaskResult<void> check_session_idle(const TaskSlotsHandle& table, const std::string& session_id);

}  // namespace pennorak::core
