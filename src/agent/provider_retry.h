#pragma once
// One model call of a turn step: streamed to the page, retried while the
// failure is transient and nothing has streamed yet, and ended for good
// with a reported failure, a cancel or a failure text.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent/engine_settings.h"
#include "agent/provider/chat.h"
#include "core/app_handle.h"
#include "core/app_state.h"

namespace pennorak::agent {

// The turn has ended and the page was told (cancelled or failure reported).
struct TurnEnded {};
using ModelCallOutcome = std::variant<ChatResponse, TurnEnded, std::string>;

struct ModelCallInputs {
  core::AppHandle* app = nullptr;
  core::AppState* state = nullptr;
  const ChatProvider* provider = nullptr;
  RetryPolicy retry;
  const EngineSettings* settings = nullptr;
  std::string session_id;
  std::string turn_id;
  std::string model_text;  // as stored on the session
  core::ModelId model = core::ModelId::Mock;
  bool thinking_enabled = false;
  std::string thinking_effort;
  std::optional<std::string> api_key;
  util::CancelFlag cancel;
  std::filesystem::path project_root;
};

// The wait before retry number `retries_made + 1`.
std::uint64_t retry_delay_ms(const RetryPolicy& policy, std::uint32_t retries_made,
                             std::optional<std::uint64_t> retry_after_ms);
bool is_retryable_kind(ProviderFailureKind kind);

// With usage in the reply, `baseline` takes its total, `growth` drops to 0,
// and the stored count and context_usage follow at once.
ModelCallOutcome call_model(const ModelCallInputs& in, const std::vector<ChatMessage>& history,
                            const std::vector<ToolDefinition>& tools, std::uint32_t& baseline, std::uint32_t& growth);

}  // namespace pennorak::agent
