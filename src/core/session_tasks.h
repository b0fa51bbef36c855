#pragma once
// Running turns and pending resumes per session. One mutex over two maps;
// it guarantees a session never runs two turns at once and carries the
// cancel flag that cancel_turn sets.
#include <atomic>
#include <expected>
#include <map>
#include <memory>
#include <string>

#include "core/task_refusal.h"
#include "util/cancel.h"
#include "util/poison_mutex.h"

namespace pennorak::core {

inline constexpr const char* kSessionBusyText = "当前会话正在执行任务，请等待完成或先停止。";
inline constexpr const char* kSessionIdleText = "当前没有进行中的任务。";

struct RunningTurn {
  std::string session_id;
  std::string turn_id;
  std::string project_id;
  util::CancelFlag cancel;
};

struct SessionTaskMaps {
  std::map<std::string, RunningTurn> running;
  std::map<std::string, std::string> pending_resumes;  // session id -> project id
};

class SessionTaskRegistry {
 public:
  TaskResult<util::CancelFlag> insert_running_turn(const std::string& session_id, const std::string& turn_id,
                                                   const std::string& project_id);
  TaskResult<util::CancelFlag> claim_resumed_turn(const std::string& session_id, const std::string& turn_id,
                                                  const std::string& project_id);
  void finish_running_turn(const std::string& session_id);
  // Only while the entry is still the one registered with this flag: a
  // turn ending late must not remove the entry of the turn after it.
  void finish_running_turn_of(const std::string& session_id, const util::CancelFlag& cancel);
  std::expected<void, std::string> cancel_running_turn(const std::string& session_id);
  TaskResult<void> register_pending_resume(const std::string& session_id, const std::string& project_id);
  void clear_pending_resume(const std::string& session_id);
  TaskResult<void> ensure_session_idle(const std::string& session_id);
  bool is_session_busy(const std::string& session_id);
  bool is_session_running(const std::string& session_id);

  // For tests and for failure paths that must mark the table torn.
  util::PoisonMutex<SessionTaskMaps>& maps() { return maps_; }

 private:
  util::PoisonMutex<SessionTaskMaps> maps_;
};

using SessionTaskRegistryHandle = std::shared_ptr<SessionTaskRegistry>;
inline SessionTaskRegistryHandle new_session_registry() { return std::make_shared<SessionTaskRegistry>(); }

// Dropping it finishes the session's running turn, however the turn ends;
// with an owner flag only the entry registered with that flag.
class RunningTurnGuard {
 public:
  RunningTurnGuard(std::string session_id, SessionTaskRegistryHandle registry, util::CancelFlag owner = nullptr)
      : session_id_(std::move(session_id)), registry_(std::move(registry)), owner_(std::move(owner)) {}
  RunningTurnGuard(RunningTurnGuard&&) noexcept = default;
  RunningTurnGuard& operator=(RunningTurnGuard&&) noexcept = default;
  ~RunningTurnGuard() {
    if (!registry_) return;
    if (owner_) {
      registry_->finish_running_turn_of(session_id_, owner_);
    } else {
      registry_->finish_running_turn(session_id_);
    }
  }

 private:
  std::string session_id_;
  SessionTaskRegistryHandle registry_;
  util::CancelFlag owner_;
};

}  // namespace pennorak::core
