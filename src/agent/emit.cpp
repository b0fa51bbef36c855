/*
 * Sends agent events to the page as serialized text, through one function that swallows every
 * failure. The other senders build an event from a turn's data and pass it there, and the sinks
 * adapt the same path to a provider's stream, or drop it.
 */
#include "agent/emit.h"

#include "agent/message_record.h"
#include "agent/tool_args.h"

namespace pennorak::agent {

void emit_event(core::AppHandle* app, const AgentEvent& event) {
  // Without a handle, sending is a no-op, so callers need not check.
  if (!app) return;
  try {
    // Serializing happens inside the try too, so an event that cannot be written out is lost like
    // an undeliverable one.
    app->emit(core::kAgentEventName, serialize_agent_event(event));
  } catch (...) {
    // A carrier that cannot deliver must not stop the turn.
  }
}

void emit_assistant_step_done(core::AppHandle* app, const std::string& session_id, const std::string& turn_id,
                              const core::Message& message) {
  emit_event(app, AssistantStepDoneEvent{session_id, turn_id, to_message_record(message)});
}

void emit_tool_call(core::AppHandle* app, const std::string& session_id, const std::string& turn_id,
                    const PreparedToolCall& call, nlohmann::json args, std::string status) {
  emit_event(app, ToolCallEvent{session_id, turn_id, call.id, call.name, std::move(args), std::move(status),
                                call.stream_index});
}

// Only builds the event; sending it is left to the caller.
AgentEvent error_event(const std::string& session_id, const std::string& turn_id, const std::string& message) {
  return ErrorEvent{session_id, turn_id, message, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
}

EventSink emit_stream_event(core::AppHandle* app, std::string session_id, std::string turn_id) {
  // The ids are owned by the sink, but app is a bare pointer and must outlive it.
  return [app, session_id = std::move(session_id), turn_id = std::move(turn_id)](StreamEvent event) {
    if (auto* r = std::get_if<ReasoningTokenEvent>(&event)) {
      emit_event(app, ReasoningTokenEvent{session_id, turn_id, std::move(r->delta)});
    } else if (auto* c = std::get_if<ContentTokenEvent>(&event)) {
      emit_event(app, ContentTokenEvent{session_id, turn_id, std::move(c->delta)});
    } else {
      // Compiles only while each remaining stream event type can also be held by AgentEvent.
      std::visit([&](auto& e) { emit_event(app, AgentEvent{std::move(e)}); }, event);
    }
  };
}

EventSink discard_event_sink() {
  return [](StreamEvent) {};
}

}  // namespace pennorak::agent
