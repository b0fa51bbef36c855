#pragma once
// Handing agent events to the shell. Every sender ignores whether the
// event reached the page: a lost notice never changes a turn.
#include <string>

#include <nlohmann/json.hpp>

#include "agent/events.h"
#include "agent/provider/chat.h"
#include "core/app_handle.h"
#include "core/store/records.h"

namespace pennorak::agent {

struct PreparedToolCall;

void emit_event(core::AppHandle* app, const AgentEvent& event);
void emit_assistant_step_done(core::AppHandle* app, const std::string& session_id, const std::string& turn_id,
                              const core::Message& message);
void emit_tool_call(core::AppHandle* app, const std::string& session_id, const std::string& turn_id,
                    const PreparedToolCall& call, nlohmann::json args, std::string status);
// An `error` event with the message only.
AgentEvent error_event(const std::string& session_id, const std::string& turn_id, const std::string& message);

// The sink of a turn's model call: streamed text pieces get the turn's ids,
// everything else passes as built.
EventSink emit_stream_event(core::AppHandle* app, std::string session_id, std::string turn_id);
// The sink of calls whose progress the page never sees.
EventSink discard_event_sink();

}  // namespace pennorak::agent
