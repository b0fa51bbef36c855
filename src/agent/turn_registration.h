#pragma once
// Taking a turn: a task slot first, then the session's running-turn entry.
// A TurnHandle keeps both for as long as the turn's task runs.
#include <expected>
#include <optional>
#include <string>

#include "core/app_state.h"
#include "core/file_locks.h"
#include "core/session_tasks.h"
#include "core/task_slots.h"
#include "util/cancel.h"

namespace pennorak::agent {

using TurnRegistration = core::RunningTurnGuard;

class TurnHandle {
 public:
  TurnHandle(core::TaskSlotGuard slot, TurnRegistration registration, util::CancelFlag cancel,
             core::HeldFileLocks held_locks)
      : slot_(std::move(slot)),
        registration_(std::move(registration)),
        cancel_(std::move(cancel)),
        held_locks_(std::move(held_locks)) {}
  TurnHandle(TurnHandle&&) noexcept = default;
  TurnHandle& operator=(TurnHandle&&) = delete;
  ~TurnHandle() { release(); }

  const util::CancelFlag& cancel() const { return cancel_; }
  const core::HeldFileLocks& held_locks() const { return held_locks_; }

  // Lets go of the cancel flag, the held file locks, the slot and then the
  // running-turn entry, in that order. Safe to call twice.
  void release() {
    cancel_.reset();
    held_locks_.reset();
    slot_.reset();
    registration_.reset();
  }

 private:
  std::optional<core::TaskSlotGuard> slot_;
  std::optional<TurnRegistration> registration_;
  util::CancelFlag cancel_;
  core::HeldFileLocks held_locks_;
};

// Why a turn could not be taken: the task tables' refusal, or a failure
// before them (always Failed).
using TurnRefusal = core::TaskRefusal;

// The early check before a turn; takes nothing.
core::TaskResult<void> check_turn_can_start(core::AppState& state, const std::string& session_id);
core::TaskResult<TurnHandle> begin_turn(core::AppState& state, const std::string& session_id,
                                        const std::string& turn_id, const std::string& project_id);
// The session's project id, for the resume paths.
std::expected<std::string, std::string> load_resume_state(core::AppState& state, const std::string& session_id);
core::TaskResult<util::CancelFlag> register_running_turn(core::AppState& state, const std::string& session_id,
                                                         const std::string& turn_id,
                                                                  const std::string& project_id);
TurnRegistration new_turn_registration(core::AppState& state, const std::string& session_id);

// A paused turn taken again at once, under its own id.
std::expected<TurnHandle, TurnRefusal> take_resumed_turn(core::AppState& state, const std::string& session_id,
                                                         const std::string& turn_id);
// The same for the background resume: it takes over the session's pending
// resume entry.
std::expected<TurnHandle, TurnRefusal> claim_deferred_turn(core::AppState& state, const std::string& session_id,
                                                           const std::string& turn_id);

}  // namespace pennorak::agent
