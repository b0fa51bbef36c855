#pragma once
// Ending a turn whose cancel flag was set: the open calls of the step get
// {"cancelled":true} so the history never holds a call without its reply;
// at the turn's end the session's script scratch goes and the page hears
// turn_cancelled.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "agent/provider/chat.h"
#include "agent/tool_args.h"
#include "core/app_handle.h"
#include "core/app_state.h"
#include "core/store/tool_calls.h"
#include "util/cancel.h"

namespace pennorak::agent {

inline constexpr std::string_view kCancelledResult = core::kToolCallCancelledResult;

// The end of a cancelled turn: the scratch goes and the page is told.
void emit_turn_cancelled(core::AppHandle* app, const std::filesystem::path& project_root,
                         const std::string& session_id, const std::string& turn_id);

std::expected<void, std::string> cancel_remaining_tool_calls(core::AppHandle* app, core::AppState& state,
                                                             const std::string& session_id,
                                                             const std::string& turn_id,
                                                             std::span<const PreparedToolCall* const> calls,
                                                             std::vector<ChatMessage>& history,
                                                             std::uint32_t& growth);

enum class StepCancel { NotCancelled, Cancelled };
// For the question pass, given the calls from the current position on and
// those of them without a recorded result: drops the session's pending
// question and closes the open calls.
std::expected<StepCancel, std::string> finalize_cancelled_step(core::AppHandle* app, core::AppState& state,
                                                               const std::string& session_id,
                                                               const std::string& turn_id, std::size_t calls_from_here,
                                                               std::span<const PreparedToolCall* const> open_calls,
                                                               std::vector<ChatMessage>& history,
                                                               std::uint32_t& growth, const util::CancelFlag& cancel);

}  // namespace pennorak::agent
