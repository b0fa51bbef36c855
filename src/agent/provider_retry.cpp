#include "agent/provider_retry.h"

#include <chrono>

#include "agent/cancellation.h"
#include "agent/compaction.h"
#include "agent/emit.h"
#include "agent/failure_report.h"
#include "core/store/sessions.h"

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
  if (retry_after_ms) return std::min(*retry_after_ms, policy.max_delay_ms);
  std::uint64_t delay = policy.base_delay_ms;
  for (std::uint32_t i = 0; i < retries_made; ++i) {
    if (delay > policy.max_delay_ms / 3 + 1) return policy.max_delay_ms;  // past the cap either way
    delay *= 3;
  }
  return std::min(delay, policy.max_delay_ms);
}

namespace {

// Stores the reported figure and tells the page.
std::optional<std::string> record_usage(const ModelCallInputs& in, std::uint32_t total) {
  {
    auto db = in.state->store->lock();
    if (!db) return db.error();
    auto stored = core::set_last_token_count(**db, in.session_id, total);
    if (!stored) return stored.error().text();
  }
  emit_context_usage(in.app, in.session_id, total, core::model_max_context(in.model));
  return std::nullopt;
}

}  // namespace

ModelCallOutcome call_model(const ModelCallInputs& in, const std::vector<ChatMessage>& history,
                            const std::vector<ToolDefinition>& tools, std::uint32_t& baseline, std::uint32_t& growth) {
  auto effort = core::parse_thinking_effort(in.thinking_effort);
  if (!effort) return effort.error();
  ChatRequest request{in.session_id, in.turn_id, history,           tools, std::nullopt, std::nullopt,
                      in.cancel,     in.thinking_enabled, *effort, in.model};
  EventSink stamping = emit_stream_event(in.app, in.session_id, in.turn_id);

  std::uint32_t retries = 0;
  for (;;) {
    bool output_started = false;
    EventSink step_sink = [&](StreamEvent e) {
      if (!std::holds_alternative<ToolCallEvent>(e)) output_started = true;
      stamping(std::move(e));
    };
    ChatResult result = in.provider->stream_chat(request, in.api_key, step_sink);
    if (result) {
      ChatResponse response = std::move(*result);
      if (response.usage) {
        baseline = response.usage->total_tokens;
        growth = 0;
        if (auto failed = record_usage(in, baseline)) return *failed;
      }
      return response;
    }
    ProviderError& error = result.error();
    if (in.api_key) mask_secret(error, *in.api_key);
    if (const ProviderFailure* f = error.as_failure()) {
      if (is_retryable_kind(f->kind) && !output_started && retries < in.retry.max_retries) {
        ++retries;
        std::uint64_t delay = retry_delay_ms(in.retry, retries - 1, f->retry_after_ms);
        emit_event(in.app, ProviderRetryEvent{in.session_id, in.turn_id, retries, in.retry.max_retries, f->kind,
                                              delay});
        if (in.settings->wait_backoff(in.cancel, delay)) {
          emit_turn_cancelled(in.app, in.project_root, in.session_id, in.turn_id);
          return TurnEnded{};
        }
        continue;
      }
      report_provider_failure(in.app, *in.state, in.session_id, in.turn_id, in.model_text, std::move(*f) , retries);
      return TurnEnded{};
    }
    if (error.is_cancelled()) {
      emit_turn_cancelled(in.app, in.project_root, in.session_id, in.turn_id);
      return TurnEnded{};
    }
    if (error.is_missing_api_key()) return std::string("missing api key");
    return std::string("parse error: ") + error.as_parse()->text;
  }
}

}  // namespace pennorak::agent
