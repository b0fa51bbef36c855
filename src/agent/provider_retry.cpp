/*
 * Runs one model call in a loop until it yields a reply, a cancel or a final failure. Events pass
 * through a sink that notes whether output has begun, and that flag, the failure kind and the
 * retry count together decide if another attempt is made. The same request is sent on each
 * attempt.
 */
#include "agent/provider_retry.h"

#include <chrono>

#include "agent/compaction.h"
#include "agent/emit.h"
#include "core/store/sessions.h"
#include "core/store_access.h"

namespace pennorak::agent {

bool is_retryable_kind(ProviderFailureKind kind) {
  switch (kind) {
    case ProviderFailureKind::RateLimit:
    case ProviderFailureKind::Server:
    case ProviderFailureKind::Network:
    case ProviderFailureKind::Timeout:
    case ProviderFailureKind::StreamIncomplete:
      return true;
    default:
      return false;
  }
}

std::uint64_t retry_delay_ms(const RetryPolicy& policy, std::uint32_t retries_made,
                             std::optional<std::uint64_t> retry_after_ms) {
  // A wait named by the service replaces the computed one, but the policy cap still holds.
  if (retry_after_ms) return std::min(*retry_after_ms, policy.max_delay_ms);
  std::uint64_t delay = policy.base_delay_ms;
  // Triples the base once per retry already made: with base 1000 and cap 8000 the waits are 1000,
  // 3000, then 8000 instead of 9000.
  for (std::uint32_t i = 0; i < retries_made; ++i) {
    if (delay > policy.max_delay_ms / 3 + 1) return policy.max_delay_ms;  // past the cap either way
    delay *= 3;
  }
  return std::min(delay, policy.max_delay_ms);
}

namespace {

// Stores the reported figure and tells the page.
TextResult<void> record_usage(const Turn& turn, std::uint32_t total) {
  PNK_TRY_VOID(core::with_store(*turn.state, [&](core::Db& db) {
    return core::as_text(core::set_last_token_count(db, turn.session_id, total));
  }));
  emit_context_usage(turn.app, turn.session_id, total, core::model_max_context(turn.model));
  return {};
}

}  // namespace

TextResult<ModelCallOutcome> call_model(Turn& turn) {
  PNK_TRY(core::ThinkingEffort effort, core::parse_thinking_effort(turn.thinking_effort));
  ChatRequest request{turn.session_id, turn.turn_id, turn.history,      turn.tools, std::nullopt, std::nullopt,
                      turn.cancel,     turn.thinking_enabled, effort, turn.model};
  EventSink stamping = emit_stream_event(turn.app, turn.session_id, turn.turn_id);
  const RetryPolicy& retry = turn.retry;

  std::uint32_t retries = 0;
  for (;;) {
    bool output_started = false;
    EventSink step_sink = [&](StreamEvent e) {
      // Once text has reached the page, a second attempt would show it twice. Tool call events
      // leave the flag unset, so a failure after only those can still be retried.
      if (!std::holds_alternative<ToolCallEvent>(e)) output_started = true;
      stamping(std::move(e));
    };
    ChatResult result = turn.provider->stream_chat(request, turn.api_key, step_sink);
    if (result) {
      ChatResponse response = std::move(*result);
      if (response.usage) {
        turn.tokens = {response.usage->total_tokens, 0};
        PNK_TRY_VOID(record_usage(turn, turn.tokens.baseline));
      }
      return response;
    }
    ProviderError& error = result.error();
    // Masking comes before the error text is copied into an outcome below, since those copies
    // would not be masked later.
    if (turn.api_key) mask_secret(error, *turn.api_key);
    if (const ProviderFailure* f = error.as_failure()) {
      if (is_retryable_kind(f->kind) && !output_started && retries < retry.max_retries) {
        ++retries;
        // The count was just raised, so one is taken off again: the first retry waits the plain
        // base delay.
        std::uint64_t delay = retry_delay_ms(retry, retries - 1, f->retry_after_ms);
        emit_event(turn.app, ProviderRetryEvent{turn.session_id, turn.turn_id, retries, retry.max_retries, f->kind,
                                                delay});
        if (turn.settings->wait_backoff(turn.cancel, delay)) return TurnOutcome{TurnCancelled{}};
        continue;
      }
      return TurnOutcome{TurnFailed{TurnFailureKind::Provider, f->message, std::move(*f), retries}};
    }
    if (error.is_cancelled()) return TurnOutcome{TurnCancelled{}};
    if (error.is_missing_api_key()) return std::unexpected(std::string("missing api key"));
    return std::unexpected(std::string("parse error: ") + error.as_parse()->text);
  }
}

}  // namespace pennorak::agent
