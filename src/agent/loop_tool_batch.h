#pragma once
// The tool calls of one model reply: stored with the assistant message,
// announced, run in the model's order (consecutive pdf_read calls together,
// at most three at a time) and recorded one by one; then the clarify_ask
// questions, the first valid one pausing the turn.
#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "agent/engine_settings.h"
#include "agent/provider/chat.h"
#include "agent/tool_args.h"
#include "agent/turn.h"
#include "core/app_handle.h"
#include "core/app_state.h"
#include "core/store/db.h"
#include "core/store/records.h"
#include "util/result.h"

namespace pennorak::agent {

struct ToolOutcome {
  std::string result_json;
  std::vector<std::string> changed_paths;
  std::int64_t duration_ms = 0;
  bool ok = false;
};

// Replaces missing, repeated or already stored ids with "call_<uuid>".
void ensure_unique_tool_call_ids(std::vector<ToolCall>& calls, core::Db& db);

std::expected<core::Message, std::string> store_assistant_message(core::AppState& state, const std::string& session_id,
                                                                  const std::string& content,
                                                                  const std::optional<std::string>& reasoning,
                                                                  const std::vector<ToolCall>& calls,
                                                                  const std::optional<std::string>& provider_state);

// Stores the result, the tool message and the history record, and sends
// tool_result.
std::expected<void, std::string> finish_tool_call(core::AppState& state, core::AppHandle* app,
                                                  const std::string& session_id, const std::string& turn_id,
                                                  const PreparedToolCall& call, bool ok, const std::string& result_json,
                                                  std::int64_t duration_ms, std::vector<std::string> changed_paths,
                                                  std::vector<ChatMessage>& history);

// How the tool steps of one reply ended. Cancelled: every open call was
// closed, the page has not been told yet.
enum class ToolPhaseEnd { Continue, Paused, Cancelled };

// One call as a tool step runs it: the I/O plan, the file locks (kept for
// the turn), the turn scope and the dispatcher.
ToolOutcome run_tool_call(const Turn& turn, const PreparedToolCall& call);

// Stores the reply with its calls, runs them and asks the first valid
// question; the results join the turn's history and growth.
TextResult<ToolPhaseEnd> run_tool_phase(Turn& turn, ChatResponse reply);

}  // namespace pennorak::agent
