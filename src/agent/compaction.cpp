#include "agent/compaction.h"

#include <algorithm>
#include <limits>

#include "agent/emit.h"
#include "agent/provider/request_messages.h"
#include "util/unicode.h"

namespace pennorak::agent {

std::uint32_t saturating_add_u32(std::uint32_t a, std::uint32_t b) {
  std::uint64_t sum = std::uint64_t{a} + b;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
}

std::uint32_t estimate_tokens(std::string_view text) {
  if (text.empty()) return 0;
  std::size_t chars = util::char_count(text);
  return static_cast<std::uint32_t>(std::min<std::size_t>(std::max<std::size_t>(1, chars / 4),
                                                          std::numeric_limits<std::uint32_t>::max()));
}

std::uint32_t estimate_message_tokens(const ChatMessage& message) {
  std::uint32_t n = 0;
  if (message.content) n = saturating_add_u32(n, estimate_tokens(*message.content));
  if (message.reasoning_content) n = saturating_add_u32(n, estimate_tokens(*message.reasoning_content));
  if (message.tool_calls) {
    for (const auto& call : *message.tool_calls) {
      n = saturating_add_u32(n, estimate_tokens(call.name));
      n = saturating_add_u32(n, estimate_tokens(call.arguments));
    }
  }
  return n;
}

std::uint32_t estimate_chat_tokens(const std::vector<ChatMessage>& messages) {
  std::uint32_t n = 0;
  for (const auto& m : messages) n = saturating_add_u32(n, estimate_message_tokens(m));
  return n;
}

std::uint32_t estimate_history_tokens(const std::vector<core::Message>& messages,
                                      const std::vector<core::ToolCallRecord>& tool_calls) {
  std::vector<HistoryMessage> history;
  history.reserve(messages.size());
  for (const auto& m : messages) {
    history.push_back({m.id, m.role, m.content, m.reasoning_content, m.tool_call_id, m.attachments_json,
                       m.provider_state_json});
  }
  std::vector<HistoryToolCall> rows;
  rows.reserve(tool_calls.size());
  for (const auto& t : tool_calls) rows.push_back({t.id, t.message_id, t.name, t.args_json});
  return estimate_chat_tokens(history_to_chat_messages(history, rows, std::nullopt));
}

double context_ratio(std::uint32_t used, std::uint32_t max) {
  return max == 0 ? 0.0 : static_cast<double>(used) / static_cast<double>(max);
}

void emit_context_usage(core::AppHandle* app, const std::string& session_id, std::uint32_t used, std::uint32_t max) {
  emit_event(app, ContextUsageEvent{session_id, used, max, context_ratio(used, max)});
}

}  // namespace pennorak::agent
