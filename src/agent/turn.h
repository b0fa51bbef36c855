#pragma once
// One turn as the engine runs it: loaded once when the turn starts, then
// read by every step (the model call, compaction, the tool phase), and
// ended by one typed outcome.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent/engine_settings.h"
#include "agent/provider/chat.h"
#include "agent/provider/failure.h"
#include "agent/provider/provider_error_log.h"
#include "core/app_handle.h"
#include "core/app_state.h"
#include "core/file_locks.h"
#include "core/model_catalog.h"
#include "core/store/records.h"
#include "util/cancel.h"
#include "util/task_runner.h"

namespace pennorak::agent {

// The active history as a turn's checks last read it, kept between the
// steps of one turn: a check reads only the rows stored since the previous
// one and adds their figures to the running estimate, and a compaction
// decides on it without reading the whole again. Within a turn only the
// turn appends to its session, and compaction, the one writer that changes
// earlier rows, refills the cache from the whole read it makes afterwards.
struct CompactionCache {
  bool valid = false;
  std::vector<core::Message> messages;
  std::vector<core::ToolCallRecord> tool_calls;
  std::int64_t last_seq = 0;
  std::uint32_t estimate = 0;  // estimate_history_tokens of the cached history
};

// The context figure: the last reported or estimated total, and the
// estimate of what was added since.
struct TurnTokens {
  std::uint32_t baseline = 0;
  std::uint32_t growth = 0;
};

struct Turn {
  // Where the turn reports and what it runs on.
  core::AppHandle* app = nullptr;
  std::shared_ptr<core::AppState> state;
  const EngineSettings* settings = nullptr;  // null: tools get no vision model
  util::TaskRunner* runner = nullptr;        // runs the background title task

  std::string project_id;
  std::string session_id;
  std::string turn_id;
  std::string session_title;
  std::filesystem::path project_root;  // the opened sandbox's root

  // The session's model.
  std::string model_text;  // as stored
  core::ModelId model = core::ModelId::Mock;
  bool thinking_enabled = false;
  std::string thinking_effort;
  std::optional<std::string> api_key;  // none for the mock
  std::shared_ptr<const ChatProvider> provider;
  std::vector<ToolDefinition> tools;
  RetryPolicy retry;

  bool web_search_enabled = false;
  bool is_init_turn = false;
  bool agents_md_approved = false;

  // The user message the turn answers (the last one when resumed).
  std::uint64_t user_message_ordinal = 0;
  std::string user_message_text;

  // Held while the turn runs; copies of the turn handle's.
  util::CancelFlag cancel;
  core::HeldFileLocks held_file_locks;

  // The request messages as the next model call sends them.
  std::vector<ChatMessage> history;
  TurnTokens tokens;
  CompactionCache compaction_cache;

  bool cancelled() const { return cancel && cancel->is_cancelled(); }
};

// How a turn ended. The loop's end turns it into the page's last event.
struct TurnCompleted {};
struct TurnPaused {};
struct TurnCancelled {};

enum class TurnFailureKind {
  StepLimit,        // the page hears it; the command succeeds
  TruncatedOutput,  // the page hears it and the command fails with it
  Provider,         // reported and logged; the command succeeds
  Error,            // the command fails with the text
};

struct TurnFailed {
  TurnFailureKind kind = TurnFailureKind::Error;
  std::string text;
  std::optional<ProviderFailure> provider_failure;  // Provider only
  std::uint32_t attempts = 0;                       // Provider only
};

inline TurnFailed turn_failed(TurnFailureKind kind, std::string text) {
  return TurnFailed{kind, std::move(text), std::nullopt, 0};
}

using TurnOutcome = std::variant<TurnCompleted, TurnPaused, TurnCancelled, TurnFailed>;

}  // namespace pennorak::agent
