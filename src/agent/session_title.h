#pragma once
// Naming a session after a completed turn: a heuristic title after the
// first user message, a model-made one (in the background) after the
// second. A title the user gave is never replaced.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "agent/engine_settings.h"
#include "core/app_handle.h"
#include "core/app_state.h"
#include "util/task_runner.h"

namespace pennorak::agent {

inline constexpr std::string_view kDefaultSessionTitle = "新会话";
inline constexpr std::size_t kSessionTitleMaxChars = 120;

// Ordinal 1 stores the heuristic title at once; ordinal 2 starts the
// model-made title task on the runner (inline when there is none) and
// returns without waiting. Only store failures are reported.
std::expected<void, std::string> update_session_title(core::AppHandle* app,
                                                      const std::shared_ptr<core::AppState>& state,
                                                      const EngineSettings& settings, util::TaskRunner* runner,
                                                      const std::string& session_id, std::uint64_t user_ordinal,
                                                      const std::string& user_text);

// "新会话", or a text that starts with "会话 " (as in "会话 3").
bool is_default_session_title(std::string_view title);

// The first meaningful line of a message with heading marks, list marks,
// emphasis and link syntax removed; may be empty.
std::string clean_session_title(std::string_view text);

// Trimmed and cut to 120 characters plus "…"; never empty.
std::string limit_session_title(std::string_view text);

}  // namespace pennorak::agent
