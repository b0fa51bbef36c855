/*
 * Tracks for each session the running turn or the resume that is waiting, and refuses a new turn
 * while the session is taken. Each method holds one lock over its whole check and change, so two
 * callers cannot both find a session idle and claim it. These methods keep a session in at most
 * one of the two maps. A turn enters through insert_running_turn or claim_resumed_turn and leaves
 * through a finish method.
 */
#include "core/session_tasks.h"

namespace pennorak::core {
namespace {

bool busy(const SessionTaskMaps& m, const std::string& session_id) {
  return m.running.contains(session_id) || m.pending_resumes.contains(session_id);
}

// The caller holds the lock and has ruled out a running turn, whose entry insert_or_assign would
// replace. The flag returned is also stored, so cancel_running_turn can reach the turn.
util::CancelFlag insert(SessionTaskMaps& m, const std::string& session_id, const std::string& turn_id,
                        const std::string& project_id) {
  auto flag = util::new_cancel_flag();
  m.running.insert_or_assign(session_id, RunningTurn{session_id, turn_id, project_id, flag});
  return flag;
}

}  // namespace

TaskResult<util::CancelFlag> SessionTaskRegistry::insert_running_turn(const std::string& session_id,
                                                                      const std::string& turn_id,
                                                                      const std::string& project_id) {
  auto g = maps_.lock();
  if (!g) return std::unexpected(TaskRefusal::failed(g.error()));
  if (busy(**g, session_id)) return std::unexpected(TaskRefusal::busy_with(kSessionBusyText));
  return insert(**g, session_id, turn_id, project_id);
}

TaskResult<util::CancelFlag> SessionTaskRegistry::claim_resumed_turn(const std::string& session_id,
                                                                     const std::string& turn_id,
                                                                     const std::string& project_id) {
  auto g = maps_.lock();
  if (!g) return std::unexpected(TaskRefusal::failed(g.error()));
  auto& m = **g;
  auto pending = m.pending_resumes.find(session_id);
  // A waiting resume blocks every claim but one for the same project. That claim swaps it for the
  // running entry under the same lock, so no other turn slips in between.
  if (pending != m.pending_resumes.end() && pending->second == project_id) {
    m.pending_resumes.erase(pending);
    return insert(m, session_id, turn_id, project_id);
  }
  if (busy(m, session_id)) return std::unexpected(TaskRefusal::busy_with(kSessionBusyText));
  return insert(m, session_id, turn_id, project_id);
}

void SessionTaskRegistry::finish_running_turn(const std::string& session_id) {
  auto g = maps_.lock();
  if (g) (*g)->running.erase(session_id);
}

void SessionTaskRegistry::finish_running_turn_of(const std::string& session_id, const util::CancelFlag& cancel) {
  auto g = maps_.lock();
  if (!g) return;
  auto it = (*g)->running.find(session_id);
  // A newer turn may have taken the session since. Its flag differs, so a late finish of the old
  // turn leaves it alone.
  if (it != (*g)->running.end() && it->second.cancel == cancel) (*g)->running.erase(it);
}

std::expected<void, std::string> SessionTaskRegistry::cancel_running_turn(const std::string& session_id) {
  auto g = maps_.lock();
  if (!g) return std::unexpected(g.error());
  auto it = (*g)->running.find(session_id);
  if (it == (*g)->running.end()) return std::unexpected(std::string(kSessionIdleText));
  // The entry stays until the turn finishes, so the session remains busy after a cancel.
  it->second.cancel->cancel();
  return {};
}

TaskResult<void> SessionTaskRegistry::register_pending_resume(const std::string& session_id,
                                                              const std::string& project_id) {
  auto g = maps_.lock();
  if (!g) return std::unexpected(TaskRefusal::failed(g.error()));
  // Only a running turn refuses this; a second registration replaces the project of the first.
  if ((*g)->running.contains(session_id)) return std::unexpected(TaskRefusal::busy_with(kSessionBusyText));
  (*g)->pending_resumes.insert_or_assign(session_id, project_id);
  return {};
}

void SessionTaskRegistry::clear_pending_resume(const std::string& session_id) {
  auto g = maps_.lock();
  if (g) (*g)->pending_resumes.erase(session_id);
}

TaskResult<void> SessionTaskRegistry::ensure_session_idle(const std::string& session_id) {
  auto g = maps_.lock();
  if (!g) return std::unexpected(TaskRefusal::failed(g.error()));
  if (busy(**g, session_id)) return std::unexpected(TaskRefusal::busy_with(kSessionBusyText));
  return {};
}

bool SessionTaskRegistry::is_session_busy(const std::string& session_id) {
  auto g = maps_.lock();
  // A failed lock reads as not busy here, while ensure_session_idle reports it.
  return g && busy(**g, session_id);
}

bool SessionTaskRegistry::is_session_running(const std::string& session_id) {
  auto g = maps_.lock();
  return g && (*g)->running.contains(session_id);
}

}  // namespace pennorak::core
