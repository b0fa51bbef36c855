#pragma once
// The "agent-event" payload: one tagged object per progress notice of a
// turn, a compaction or a title update, written straight into one buffer
// (streamed fragments make many of them).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/provider/chat.h"
#include "agent/provider/failure.h"
#include "tools/clarify_question.h"
#include "agent/message_record.h"

namespace pennorak::agent {

using tools::ClarifyQuestion;

enum class CompactionTrigger : std::uint8_t { Auto, Manual };
std::string_view compaction_trigger_text(CompactionTrigger t);

// The streamed pieces a provider reports keep their own records.
using agent::ContentTokenEvent;
using agent::ReasoningTokenEvent;
using agent::ToolCallEvent;
using agent::ToolCallStreamEvent;

struct ToolResultEvent {
  std::string session_id, turn_id, id;
  bool ok = false;
  std::string summary;
  std::int64_t duration_ms = 0;
  std::vector<std::string> changed_paths;  // left out when empty
};
struct TurnCompleteEvent {
  std::string session_id, turn_id;
};
struct TurnCancelledEvent {
  std::string session_id, turn_id;
};
struct TurnAwaitingUserEvent {
  std::string session_id, turn_id;
};
struct ClarifyQuestionEvent {
  std::string session_id, turn_id, tool_call_id;
  ClarifyQuestion question;
};
struct AssistantStepDoneEvent {
  std::string session_id, turn_id;
  MessageRecord message;
};
struct ErrorEvent {
  std::string session_id, turn_id, message;
  std::optional<agent::ProviderFailureKind> code;
  std::optional<bool> retryable;
  std::optional<std::string> detail;
  std::optional<std::string> hint;
};
struct ProviderRetryEvent {
  std::string session_id, turn_id;
  std::uint32_t attempt = 0;
  std::uint32_t max = 0;
  agent::ProviderFailureKind code = agent::ProviderFailureKind::Network;
  std::uint64_t delay_ms = 0;
};
// The last four kinds carry no turn id.
struct ContextUsageEvent {
  std::string session_id;
  std::uint32_t used_tokens = 0;
  std::uint32_t max_tokens = 0;
  double ratio = 0;
};
struct ContextCompactedEvent {
  std::string session_id;
  std::uint32_t before_tokens = 0;
  std::uint32_t after_tokens = 0;
  CompactionTrigger trigger = CompactionTrigger::Auto;
};
struct CompactionStartedEvent {
  std::string session_id;
  CompactionTrigger trigger = CompactionTrigger::Auto;
};
struct SessionTitleUpdatedEvent {
  std::string session_id, title;
};

using AgentEvent =
    std::variant<ReasoningTokenEvent, ContentTokenEvent, ToolCallStreamEvent, ToolCallEvent, ToolResultEvent,
                 TurnCompleteEvent, TurnCancelledEvent, TurnAwaitingUserEvent, ClarifyQuestionEvent,
                 AssistantStepDoneEvent, ErrorEvent, ProviderRetryEvent, ContextUsageEvent, ContextCompactedEvent,
                 CompactionStartedEvent, SessionTitleUpdatedEvent>;

// The `kind` tag: "reasoning_token", "content_token", ...
std::string_view agent_event_kind(const AgentEvent& e);
std::string serialize_agent_event(const AgentEvent& e);

}  // namespace pennorak::agent
