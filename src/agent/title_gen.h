#pragma once
// The model-made session title: a detached task after the second completed
// turn asks the session's model once for a short title over the first two
// rounds, stores it unless the user renamed the session meanwhile, and
// tells the page. Every failure ends it silently.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/engine_settings.h"
#include "agent/provider/chat.h"
#include "core/app_handle.h"
#include "core/app_state.h"
#include "core/store/records.h"
#include "util/task_runner.h"

namespace pennorak::agent {

inline constexpr std::string_view kTitleTurnId = "autotitle";

// Starts generate_session_title with its own copies of everything; with no
// runner (a one-shot process) it runs on the calling thread instead.
void start_title_task(core::AppHandle* app, const std::shared_ptr<core::AppState>& state,
                      const EngineSettings& settings, util::TaskRunner* runner, const std::string& session_id);

void generate_session_title(core::AppHandle* app, const std::shared_ptr<core::AppState>& state,
                            const EngineSettings& settings, const std::string& session_id);

// Up to two rounds of "\n\n[用户] …" and "\n\n[助手] …".
std::string format_title_transcript(const std::vector<core::Message>& messages);
std::string clip_transcript_text(std::string_view text);
// The usable title in a model's answer, or none.
std::optional<std::string> clean_generated_title(std::string_view answer);

// One model call whose events are dropped, cancelled once the limit has
// passed; none when the limit ended it.
std::optional<ChatResult> stream_chat_within(const ChatProvider& provider, ChatRequest request,
                                             std::optional<std::string> api_key, std::chrono::milliseconds limit);

}  // namespace pennorak::agent
