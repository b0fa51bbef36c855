/*
 * Writes an agent event as a JSON object for the page. The kind comes from a table indexed by the
 * variant's position, and a visitor then adds the fields of the event type held. Table and variant
 * must therefore keep the same order, and field names here are what the receiver reads.
 */
#include "agent/events.h"

namespace pennorak::agent {
namespace {

using util::JsonWriter;

// Merges several lambdas into one callable, so std::visit picks the one matching the held type.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Lets the compiler deduce the lambda types from the braces.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Indexed like the alternatives of AgentEvent.
constexpr std::string_view kKinds[] = {
    "reasoning_token",    "content_token",   "tool_call_stream", "tool_call",         "tool_result",
    "turn_complete",      "turn_cancelled",  "turn_awaiting_user", "clarify_question", "assistant_step_done",
    "error",              "provider_retry",  "context_usage",    "context_compacted", "compaction_started",
    "session_title_updated",
};
// Catches a missing or surplus name but not two swapped ones; a new event type needs its name at
// the same position as in AgentEvent.
static_assert(std::size(kKinds) == std::variant_size_v<AgentEvent>);

void write_turn_ids(JsonWriter& w, const std::string& session_id, const std::string& turn_id) {
  w.field("session_id", session_id).field("turn_id", turn_id);
}

}  // namespace

// Any value other than Manual reads as auto.
std::string_view compaction_trigger_text(CompactionTrigger t) {
  return t == CompactionTrigger::Manual ? "manual" : "auto";
}

// A ReasoningTokenEvent has index 0 and gives reasoning_token; an ErrorEvent has index 10 and
// gives error.
std::string_view agent_event_kind(const AgentEvent& e) { return kKinds[e.index()]; }

std::string serialize_agent_event(const AgentEvent& e) {
  JsonWriter w;
  w.begin_object();
  w.field("kind", agent_event_kind(e));
  // There is no catch-all handler, so an event type added to the variant without a lambda here
  // stops the build instead of going out with its kind alone.
  std::visit(
      Overloaded{
          [&](const ReasoningTokenEvent& v) {
            write_turn_ids(w, v.session_id, v.turn_id);
            w.field("delta", v.delta);
          },
          [&](const ContentTokenEvent& v) {
            write_turn_ids(w, v.session_id, v.turn_id);
            w.field("delta", v.delta);
          },
          [&](const ToolCallStreamEvent& v) {
            write_turn_ids(w, v.session_id, v.turn_id);
            w.field("index", v.index).field("name", v.name).field("args_chars", v.args_chars);
          },
          [&](const ToolCallEvent& v) {
            write_turn_ids(w, v.session_id, v.turn_id);
            w.field("id", v.id).field("name", v.name).field("args", v.args).field("status", v.status).field(
                "index", v.index);
          },
          [&](const ToolResultEvent& v) {
            write_turn_ids(w, v.session_id, v.turn_id);
            w.field("id", v.id).field("ok", v.ok).field("summary", v.summary).field("duration_ms", v.duration_ms);
            // Left out when empty, so a reader must take a missing key as no changed paths.
            if (!v.changed_paths.empty()) w.field("changed_paths", v.changed_paths);
          },
          [&](const TurnCompleteEvent& v) { write_turn_ids(w, v.session_id, v.turn_id); },
          [&](const TurnCancelledEvent& v) { write_turn_ids(w, v.session_id, v.turn_id); },
          [&](const TurnAwaitingUserEvent& v) { write_turn_ids(w, v.session_id, v.turn_id); },
          [&](const ClarifyQuestionEvent& v) {
            write_turn_ids(w, v.session_id, v.turn_id);
            // The key is written first and the next call supplies its value; the two must stay
            // adjacent. The message record below works the same way.
            w.field("tool_call_id", v.tool_call_id).key("question");
            write_clarify_question(w, v.question);
          },
          [&](const AssistantStepDoneEvent& v) {
            write_turn_ids(w, v.session_id, v.turn_id);
            w.key("message");
            write_message_record(w, v.message);
          },
          [&](const ErrorEvent& v) {
            write_turn_ids(w, v.session_id, v.turn_id);
            w.field("message", v.message);
            // The code key appears only when a failure kind is set, as error events built from a
            // message alone have none.
            if (v.code) w.field("code", agent::serialize_failure_kind(*v.code));
            w.field_opt("retryable", v.retryable).field_opt("detail", v.detail).field_opt("hint", v.hint);
          },
          [&](const ProviderRetryEvent& v) {
            write_turn_ids(w, v.session_id, v.turn_id);
            w.field("attempt", v.attempt)
                .field("max", v.max)
                .field("code", agent::serialize_failure_kind(v.code))
                .field("delay_ms", v.delay_ms);
          },
          [&](const ContextUsageEvent& v) {
            // Context, compaction and title events carry the session id but no turn id, so a
            // reader cannot match them to a turn.
            w.field("session_id", v.session_id)
                .field("used_tokens", v.used_tokens)
                .field("max_tokens", v.max_tokens)
                .field("ratio", v.ratio);
          },
          [&](const ContextCompactedEvent& v) {
            w.field("session_id", v.session_id)
                .field("before_tokens", v.before_tokens)
                .field("after_tokens", v.after_tokens)
                .field("trigger", compaction_trigger_text(v.trigger));
          },
          [&](const CompactionStartedEvent& v) {
            w.field("session_id", v.session_id).field("trigger", compaction_trigger_text(v.trigger));
          },
          [&](const SessionTitleUpdatedEvent& v) { w.field("session_id", v.session_id).field("title", v.title); },
      },
      e);
  // The object must be closed before the text is taken from the writer.
  w.end_object();
  return w.take();
}

}  // namespace pennorak::agent
