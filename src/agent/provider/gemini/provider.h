/*
 * Holds what a Gemini chat call needs: a host, an optional CA bundle path and stream limits. They
 * are set at construction, and stream_chat is const, so a call leaves them as they are.
 */
#pragma once
// Gemini: a fresh endpoint and client for every call, HTTPS only.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent/provider/chat.h"
#include "agent/provider/openai_compat.h"

namespace pennorak::agent {

inline constexpr std::string_view kGeminiChatPath = "/v1beta/openai/chat/completions";

class GeminiProvider final : public ChatProvider {
 public:
  // The arguments are stored without being checked; leaving out ca_bundle keeps the path empty.
  GeminiProvider(std::string host, std::optional<std::filesystem::path> ca_bundle = std::nullopt,
                 StreamLimits limits = {})
      : host_(std::move(host)), ca_bundle_(std::move(ca_bundle)), limits_(limits) {}
  ChatResult stream_chat(ChatRequest request, std::optional<std::string> api_key,
                         const EventSink& sink) const override;

 private:
  std::string host_;
  std::optional<std::filesystem::path> ca_bundle_;
  StreamLimits limits_;
};

}  // namespace pennorak::agent
