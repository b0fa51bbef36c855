#pragma once
// The OpenAI-compatible wire form of a request: body keys, message
// objects, tool entries and the tool calls of earlier assistant messages.
// Every object is a nlohmann::json (keys kept in ascending byte order) and
// is written compactly with util::to_json_text.
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>

#include "agent/provider/chat.h"

namespace pennorak::agent {

inline constexpr std::string_view kImageOnlyPrompt = "请描述用户发送的图片。";

// The body to post, options merged last, then rewritten by the service's
// dialect. Fails only when the dialect refuses the request (a Parse error).
std::expected<nlohmann::json, ProviderError> build_chat_request_body(const ChatRequest& request,
                                                                     const nlohmann::json& options);
// The body as sent: compact JSON text.
std::string chat_request_body_text(const nlohmann::json& body);

nlohmann::json serialize_chat_message(const ChatMessage& message);
nlohmann::json serialize_tool_call(const ToolCall& call);
nlohmann::json serialize_tool_definition(const ToolDefinition& tool);
// Kimi and MiMo take "max_completion_tokens", every other service "max_tokens".
void set_max_output_tokens(nlohmann::json& body, core::ModelId model, std::uint32_t tokens);

}  // namespace pennorak::agent
