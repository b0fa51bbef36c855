#pragma once
// The stream_chat shared by the services that speak the OpenAI-compatible
// protocol over one long-lived client: DeepSeek, Kimi, MiMo and Zhipu.
#include <filesystem>
#include <optional>
#include <string>

#include "agent/provider/chat.h"
#include "agent/provider/openai_compat.h"

namespace pennorak::agent {

// The endpoint and a new client (15 s to connect). A client that cannot be
// made is left empty; every call through it then fails as a network error.
OpenAiCompatProvider new_openai_compat_provider(std::string endpoint,
                                                const std::optional<std::filesystem::path>& ca_bundle = std::nullopt,
                                                StreamLimits limits = {});

class CompatServiceProvider : public ChatProvider {
 public:
  explicit CompatServiceProvider(OpenAiCompatProvider compat) : compat_(std::move(compat)) {}
  ChatResult stream_chat(ChatRequest request, std::optional<std::string> api_key,
                         const EventSink& sink) const override;
  const OpenAiCompatProvider& compat() const { return compat_; }

 private:
  OpenAiCompatProvider compat_;
};

}  // namespace pennorak::agent
