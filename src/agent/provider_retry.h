#pragma once
// One model call of a turn step: streamed to the page, retried while the
// failure is transient and nothing has streamed yet, and ended for good
// with a provider failure, a cancel or a failure text.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent/engine_settings.h"
#include "agent/provider/chat.h"
#include "agent/turn.h"
#include "core/app_handle.h"
#include "core/app_state.h"
#include "util/result.h"

namespace pennorak::agent {

// The reply, or how the call ended the turn: cancelled, or a provider
// failure still to be reported.
using ModelCallOutcome = std::variant<ChatResponse, TurnOutcome>;

// The wait before retry number `retries_made + 1`.
std::uint64_t retry_delay_ms(const RetryPolicy& policy, std::uint32_t retries_made,
                             std::optional<std::uint64_t> retry_after_ms);
bool is_retryable_kind(ProviderFailureKind kind);

// One call with the turn's history and tools. With usage in the reply the
// turn's baseline takes its total, its growth drops to 0, and the stored
// count and context_usage follow at once.
TextResult<ModelCallOutcome> call_model(Turn& turn);

}  // namespace pennorak::agent
