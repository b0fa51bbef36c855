#pragma once
// Loading a turn: the session, its project and model, the sandbox and the
// request history, read and checked once for a new message and for a
// paused turn that resumes.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/engine_settings.h"
#include "agent/message_record.h"
#include "agent/turn.h"
#include "core/app_handle.h"
#include "core/app_state.h"
#include "util/result.h"
#include "util/task_runner.h"

namespace pennorak::agent {

// What every turn runs on.
struct TurnServices {
  core::AppHandle* app = nullptr;
  std::shared_ptr<core::AppState> state;
  const EngineSettings* settings = nullptr;
  util::TaskRunner* runner = nullptr;
};

// The message that opens a new turn.
struct NewUserMessage {
  std::string content;
  std::vector<MessageAttachment> attachments;
};

// At most four images, stored under .cache/attachments/, of a kind the
// models read.
TextResult<void> validate_message_attachments(const std::vector<MessageAttachment>& attachments);
// "/init" alone or followed by a space.
bool is_init_command(std::string_view text);

// For a new message the session must be idle and ready for it, and a call
// left open by an earlier turn is closed; the message itself is not stored
// here. Without one, the turn resumes and answers the last user message.
TextResult<Turn> load_turn(const TurnServices& services, const std::string& session_id, std::string turn_id,
                           const NewUserMessage* message);

// The model side of a loaded turn, taken when it starts to run: the key,
// the provider, the tool list and the context figures.
TextResult<void> connect_model(Turn& turn);

}  // namespace pennorak::agent
