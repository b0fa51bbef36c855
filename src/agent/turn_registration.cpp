#include "agent/turn_registration.h"

#include "core/store/sessions.h"

namespace pennorak::agent {

std::expected<void, std::string> check_turn_can_start(core::AppState& state, const std::string& session_id) {
  if (auto idle = state.session_tasks->ensure_session_idle(session_id); !idle) return idle;
  return core::check_session_idle(state.task_slots, session_id);
}

std::expected<TurnHandle, std::string> begin_turn(core::AppState& state, const std::string& session_id,
                                                  const std::string& turn_id, const std::string& project_id) {
  auto slot = core::acquire_task_slot(state.task_slots, session_id, turn_id, project_id);
  if (!slot) return std::unexpected(slot.error());
  // A refused registration drops the slot just taken.
  auto cancel = state.session_tasks->insert_running_turn(session_id, turn_id, project_id);
  if (!cancel) return std::unexpected(cancel.error());
  TurnRegistration registration(session_id, state.session_tasks, *cancel);
  return TurnHandle(std::move(*slot), std::move(registration), std::move(*cancel), core::new_held_file_locks());
}

std::expected<std::string, std::string> load_resume_state(core::AppState& state, const std::string& session_id) {
  auto db = state.store->lock();
  if (!db) return std::unexpected(db.error());
  auto session = core::get_session(**db, session_id);
  if (!session) return std::unexpected(session.error().text());
  if (!*session) return std::unexpected(std::string(core::kSessionNotFoundText));
  return (*session)->project_id;
}

std::expected<util::CancelFlag, std::string> register_running_turn(core::AppState& state,
                                                                  const std::string& session_id,
                                                                  const std::string& turn_id,
                                                                  const std::string& project_id) {
  return state.session_tasks->claim_resumed_turn(session_id, turn_id, project_id);
}

TurnRegistration new_turn_registration(core::AppState& state, const std::string& session_id) {
  return TurnRegistration(session_id, state.session_tasks);
}

}  // namespace pennorak::agent
