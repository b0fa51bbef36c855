#pragma once
// The records one model call passes between its caller and a provider,
// the stream events a provider hands to the caller's sink, and the one
// provider interface.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent/provider/failure.h"
#include "core/model_catalog.h"
#include "util/cancel.h"

namespace pennorak::agent {

struct ToolCall {
  std::string id;
  std::string type = "function";
  std::string name;
  // The JSON arguments exactly as the model produced them; never re-encoded.
  std::string arguments;
  bool operator==(const ToolCall&) const = default;
};

struct ToolDefinition {
  std::string name;
  std::string description;
  nlohmann::json parameters;
  bool strict = false;
};

// Image data URLs run to megabytes and never change: messages share them.
using SharedText = std::shared_ptr<const std::string>;
SharedText make_shared_text(std::string text);

struct ChatMessage {
  std::string role;
  std::vector<SharedText> images;  // data URLs; user messages only
  std::optional<std::string> content;
  std::optional<std::string> reasoning_content;
  std::optional<std::vector<ToolCall>> tool_calls;
  std::optional<std::string> tool_call_id;
  // A service's opaque replay state (JSON text); never sent as a key.
  std::optional<std::string> provider_state;
};

struct ChatRequest {
  std::string session_id;
  std::string turn_id;
  std::vector<ChatMessage> messages;
  std::vector<ToolDefinition> tools;
  std::optional<std::uint32_t> max_output_tokens;
  std::optional<nlohmann::json> response_format;
  util::CancelFlag cancel;  // null: the call cannot be cancelled
  bool thinking_enabled = false;
  core::ThinkingEffort thinking_effort = core::ThinkingEffort::High;
  core::ModelId model = core::ModelId::Mock;
};

struct TokenUsage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
  bool operator==(const TokenUsage&) const = default;
};

struct ChatResponse {
  std::string content;
  std::string reasoning_content;
  std::vector<ToolCall> tool_calls;
  std::optional<std::string> finish_reason;
  std::optional<std::string> provider_state_json;  // a dialect's replay state, if it keeps one
  std::optional<TokenUsage> usage;
};

// The agent-event kinds a provider sends while a call runs. The turn
// engine turns them into its own events.
struct ReasoningTokenEvent {
  std::string session_id;
  std::string turn_id;
  std::string delta;
};
struct ContentTokenEvent {
  std::string session_id;
  std::string turn_id;
  std::string delta;
};
struct ToolCallStreamEvent {
  std::string session_id;
  std::string turn_id;
  std::uint64_t index = 0;
  std::string name;
  std::uint64_t args_chars = 0;
};
// Sent by the mock provider only.
struct ToolCallEvent {
  std::string session_id;
  std::string turn_id;
  std::string id;
  std::string name;
  nlohmann::json args;
  std::string status;
  std::uint64_t index = 0;
};
using StreamEvent = std::variant<ReasoningTokenEvent, ContentTokenEvent, ToolCallStreamEvent, ToolCallEvent>;

// Called synchronously on the calling thread, once per event, in order.
using EventSink = std::function<void(StreamEvent)>;

using ChatResult = std::expected<ChatResponse, ProviderError>;

class ChatProvider {
 public:
  virtual ~ChatProvider() = default;
  // One model call. Safe to run several at once on one provider; each
  // call owns its request. api_key is the stored key of the model's
  // service, absent when none is stored.
  virtual ChatResult stream_chat(ChatRequest request, std::optional<std::string> api_key,
                                 const EventSink& sink) const = 0;
};

}  // namespace pennorak::agent
