#pragma once
// A turn from the user's message to its ending: send_message checks and
// stores the message and takes the turn; run_agent_loop calls the model
// step by step, runs the tools a reply asks for, and the turn's end tells
// the page how it ended.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "agent/engine_settings.h"
#include "agent/message_record.h"
#include "agent/turn.h"
#include "agent/turn_registration.h"
#include "core/app_handle.h"
#include "core/app_state.h"
#include "util/result.h"
#include "util/task_runner.h"

namespace pennorak::agent {

inline constexpr std::size_t kMaxModelCallsPerRun = 64;

// The steps of a loaded turn, until one of them ends it. Sends no final
// event: that is end_turn's.
TurnOutcome run_agent_loop(Turn& turn);
// Tells the page how the turn ended; the command's answer.
TextResult<void> end_turn(const Turn& turn, const TurnOutcome& outcome);

struct SendMessageInput {
  std::string session_id;
  std::string content;
  std::vector<MessageAttachment> attachments;
};

// Answers when the turn is over: nothing, or one error text.
std::expected<void, std::string> send_message(core::AppHandle* app, const std::shared_ptr<core::AppState>& state,
                                              const EngineSettings& settings, util::TaskRunner* runner,
                                              SendMessageInput req);

// Continues a paused turn under its own id once its question was answered
// or dismissed; consumes the handle.
std::expected<void, std::string> resume_agent_loop(core::AppHandle* app, const std::shared_ptr<core::AppState>& state,
                                                   const EngineSettings& settings, util::TaskRunner* runner,
                                                   const std::string& session_id, const std::string& turn_id,
                                                   TurnHandle handle);
}  // namespace pennorak::agent
