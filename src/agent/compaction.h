#pragma once
// Token figures of a conversation without a tokenizer: a fixed estimate of
// the request texts, and the context_usage notice the page shows.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/provider/chat.h"
#include "core/app_handle.h"
#include "core/store/records.h"

namespace pennorak::agent {

// 0 for the empty text, else max(1, characters / 4), counting code points.
std::uint32_t estimate_tokens(std::string_view text);
// Content, reasoning, then each tool call's name and arguments; images and
// ids count nothing.
std::uint32_t estimate_message_tokens(const ChatMessage& message);
std::uint32_t estimate_chat_tokens(const std::vector<ChatMessage>& messages);
// A stored history, converted text-only the way a request would carry it.
std::uint32_t estimate_history_tokens(const std::vector<core::Message>& messages,
                                      const std::vector<core::ToolCallRecord>& tool_calls);

std::uint32_t saturating_add_u32(std::uint32_t a, std::uint32_t b);
double context_ratio(std::uint32_t used, std::uint32_t max);
void emit_context_usage(core::AppHandle* app, const std::string& session_id, std::uint32_t used, std::uint32_t max);

}  // namespace pennorak::agent
