/*
 * Hands out the limited turn slots and takes them back. Acquiring checks the table and inserts
 * under one lock, then returns a guard whose destruction or replacement removes the entry again.
 */
#include "core/task_slots.h"

#include "core/session_tasks.h"

namespace pennorak::core {
namespace {

// Steps shared by acquiring and checking: poison, same session, full table.
TaskResult<void> check_locked(const std::map<std::string, TaskSlot>& slots, const std::string& session_id) {
  // Asked before the size, so a session that holds one of three taken slots hears that it is busy
  // itself, not that the table is full.
  if (slots.contains(session_id)) return std::unexpected(TaskRefusal::busy_with(kSessionBusyText));
  if (slots.size() >= kMaxTaskSlots) return std::unexpected(TaskRefusal::busy_with(kThreeTasksText));
  return {};
}

}  // namespace

TaskSlotGuard& TaskSlotGuard::operator=(TaskSlotGuard&& o) noexcept {
  // Without this test a self-move would release the slot it is meant to keep.
  if (this != &o) {
    release();
    session_id_ = std::move(o.session_id_);
    table_ = std::move(o.table_);
  }
  return *this;
}

void TaskSlotGuard::release() {
  // A moved-from guard has a null table, so it releases nothing.
  if (!table_) return;
  auto g = table_->slots().lock();
  if (g) (*g)->erase(session_id_);
  table_.reset();
}

TaskResult<TaskSlotGuard> acquire_task_slot(const TaskSlotsHandle& table, std::string session_id, std::string turn_id,
                                            std::string project_id) {
  {
    // Held across check and insert, so two callers cannot both take the last slot.
    auto g = table->slots().lock();
    if (!g) return std::unexpected(TaskRefusal::failed(g.error()));
    auto ok = check_locked(**g, session_id);
    if (!ok) return std::unexpected(ok.error());
    (*g)->emplace(session_id, TaskSlot{session_id, std::move(turn_id), std::move(project_id)});
  }
  return TaskSlotGuard(std::move(session_id), table);
}

// Reserves nothing: another caller may take the slot once this returns.
TaskResult<void> check_session_idle(const TaskSlotsHandle& table, const std::string& session_id) {
  auto g = table->slots().lock();
  if (!g) return std::unexpected(TaskRefusal::failed(g.error()));
  return check_locked(**g, session_id);
}

}  // namespace pennorak::core
