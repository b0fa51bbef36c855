#pragma once
// A built-in provider that never touches the network: it answers each
// model step from a fixed script chosen by the request alone, so the turn
// engine's main paths (tool calls, clarification and its answer or
// cancel, a batch with two pdf_read calls, a slow cancellable step) can
// be driven without a service.
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/provider/chat.h"

namespace pennorak::agent {

class MockProvider final : public ChatProvider {
 public:
  // The pause before each slowly streamed piece; tests shorten it.
  explicit MockProvider(std::chrono::milliseconds slow_piece_delay = std::chrono::milliseconds(80))
      : slow_piece_delay_(slow_piece_delay) {}

  ChatResult stream_chat(ChatRequest request, std::optional<std::string> api_key,
                         const EventSink& sink) const override;

 private:
  std::chrono::milliseconds slow_piece_delay_;
};

ChatResult mock_stream_chat(ChatRequest request, const EventSink& sink,
                            std::chrono::milliseconds slow_piece_delay = std::chrono::milliseconds(80));

nlohmann::json mock_clarify_question();

ChatResponse build_mock_response(const std::vector<ChatMessage>& messages, std::string content,
                                 const std::string& reasoning, std::vector<ToolCall> tool_calls);

}  // namespace pennorak::agent
