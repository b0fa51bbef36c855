/*
 * Takes a turn by acquiring a task slot and then the session's running-turn entry, and packs both
 * into a TurnHandle. A new or resumed turn inserts its entry through begin_turn, while a deferred
 * one claims the entry already waiting for it. The resume paths first look up the project id,
 * which both tables are given. A refusal at any step returns early, and the guards taken so far
 * let go by themselves.
 */
#include "agent/turn_registration.h"

#include "core/store/sessions.h"
#include "core/store_access.h"

namespace pennorak::agent {
namespace {

// Turns a plain text error into a TurnRefusal so that PNK_TRY can pass it on; a value goes through
// unchanged.
template <class T>
std::expected<T, TurnRefusal> failed(std::expected<T, std::string> r) {
  if (!r) return std::unexpected(TurnRefusal::failed(std::move(r).error()));
  return std::move(*r);
}

}  // namespace

// A pass reserves nothing, so begin_turn can still be refused afterwards. When both tables would
// refuse, the session table's reason is returned.
core::TaskResult<void> check_turn_can_start(core::AppState& state, const std::string& session_id) {
  if (auto idle = state.session_tasks->ensure_session_idle(session_id); !idle) return idle;
  return core::check_session_idle(state.task_slots, session_id);
}

core::TaskResult<TurnHandle> begin_turn(core::AppState& state, const std::string& session_id,
                                        const std::string& turn_id, const std::string& project_id) {
  PNK_TRY(auto slot, core::acquire_task_slot(state.task_slots, session_id, turn_id, project_id));
  // A refused registration drops the slot just taken.
  PNK_TRY(auto cancel, state.session_tasks->insert_running_turn(session_id, turn_id, project_id));
  // Built before cancel is moved into the handle on the next line.
  TurnRegistration registration(session_id, state.session_tasks, cancel);
  return TurnHandle(std::move(slot), std::move(registration), std::move(cancel), core::new_held_file_locks());
}

std::expected<std::string, std::string> load_resume_state(core::AppState& state, const std::string& session_id) {
  return core::with_store(state, [&](core::Db& db) -> TextResult<std::string> {
    PNK_TRY(auto session, core::as_text(core::get_session(db, session_id)));
    // A missing session is an error here, so callers never go on with an empty project id.
    if (!session) return std::unexpected(std::string(core::kSessionNotFoundText));
    return session->project_id;
  });
}

core::TaskResult<util::CancelFlag> register_running_turn(core::AppState& state, const std::string& session_id,
                                                         const std::string& turn_id,
                                                                  const std::string& project_id) {
  return state.session_tasks->claim_resumed_turn(session_id, turn_id, project_id);
}

TurnRegistration new_turn_registration(core::AppState& state, const std::string& session_id) {
  return TurnRegistration(session_id, state.session_tasks);
}

}  // namespace pennorak::agent

namespace pennorak::agent {

std::expected<TurnHandle, TurnRefusal> take_resumed_turn(core::AppState& state, const std::string& session_id,
                                                         const std::string& turn_id) {
  PNK_TRY(std::string project_id, failed(load_resume_state(state, session_id)));
  PNK_TRY_VOID(check_turn_can_start(state, session_id));
  return begin_turn(state, session_id, turn_id, project_id);
}

std::expected<TurnHandle, TurnRefusal> claim_deferred_turn(core::AppState& state, const std::string& session_id,
                                                           const std::string& turn_id) {
  PNK_TRY(std::string project_id, failed(load_resume_state(state, session_id)));
  // Only the slots are asked, not the session table as in take_resumed_turn: this session has a
  // pending entry there, and register_running_turn below decides whether it can be claimed.
  PNK_TRY_VOID(core::check_session_idle(state.task_slots, session_id));
  PNK_TRY(core::TaskSlotGuard slot, core::acquire_task_slot(state.task_slots, session_id, turn_id, project_id));
  PNK_TRY(util::CancelFlag cancel, register_running_turn(state, session_id, turn_id, project_id));
  TurnRegistration registration(session_id, state.session_tasks, cancel);
  return TurnHandle(std::move(slot), std::move(registration), std::move(cancel), core::new_held_file_locks());
}

}  // namespace pennorak::agent
