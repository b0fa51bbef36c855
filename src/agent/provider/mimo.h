#pragma once
#include <memory>

#include "agent/provider/compat_service.h"
#include "agent/provider/provider_settings.h"

namespace pennorak::agent {

inline constexpr std::string_view kMimoRetiredMessage = "该模型已不可调用。请新建会话选择 MiMo v2.5 Pro。";

// MiMo: the shared call, except for the retired model, which is refused
// before anything else (even without a key).
class MimoProvider final : public CompatServiceProvider {
 public:
  using CompatServiceProvider::CompatServiceProvider;
  ChatResult stream_chat(ChatRequest request, std::optional<std::string> api_key,
                         const EventSink& sink) const override;
};

std::unique_ptr<MimoProvider> new_mimo_provider(const ProviderEndpoints& endpoints);

}  // namespace pennorak::agent
