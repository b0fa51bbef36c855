#pragma once
// Token figures of a conversation without a tokenizer: a fixed estimate of
// the request texts, and the context_usage notice the page shows.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <string_view>
#include <vector>

#include "agent/engine_settings.h"
#include "agent/events.h"
#include "agent/provider/chat.h"
#include "agent/turn.h"
#include "core/app_state.h"
#include "core/app_handle.h"
#include "core/store/records.h"
#include "util/result.h"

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

// How a check runs: a turn's check before each model call, or the
// compaction the user asked for.
struct CompactionMode {
  CompactionTrigger trigger = CompactionTrigger::Auto;
  bool force = false;
  // Without a split, archive the oldest messages with no summary (turns only).
  bool trim_allowed = true;
};

struct Compacted {
  std::vector<ChatMessage> history;  // the rebuilt request messages
  std::uint32_t token_count = 0;     // the estimate of history
  std::uint32_t before_tokens = 0;
};
struct CompactionNotNeeded {
  std::uint32_t baseline_tokens = 0;  // the caller's, unchanged
};
// The summary call was cancelled; nothing was written.
struct CompactionCancelled {};
using CompactionOutcome = std::variant<Compacted, CompactionNotNeeded, CompactionCancelled>;

// What a cancelled compaction answers the command.
inline constexpr std::string_view kTurnCancelledText = "turn cancelled";
inline constexpr std::uint32_t kSummaryMaxOutputTokens = 8192;
inline constexpr std::string_view kSummarySystemText =
    "You are a helpful assistant that compacts conversation context. Do not call tools.";
inline constexpr std::string_view kIncompleteSummaryText = "compaction did not produce a complete text response";

// Room kept free for the next reply: a tenth of the window, at least 50,000.
std::uint32_t compaction_reserve(std::uint32_t max_context);
// At 85% of the window, or when the reserve no longer fits; never for a
// zero figure or window.
bool should_compact(std::uint32_t used, std::uint32_t max_context);

// The check a turn makes before every model call (and compact_session
// with force), on the turn's figures and its cache. Nothing is written
// until the summary has arrived.
TextResult<CompactionOutcome> compact_if_needed(Turn& turn, const CompactionMode& mode);

}  // namespace pennorak::agent
