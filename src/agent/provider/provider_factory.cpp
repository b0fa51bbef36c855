#include "agent/provider/provider_factory.h"

#include "agent/provider/deepseek.h"
#include "agent/provider/gemini/provider.h"
#include "agent/provider/kimi.h"
#include "agent/provider/mimo.h"
#include "agent/provider/mock.h"
#include "agent/provider/zhipu.h"

namespace pennorak::agent {

std::unique_ptr<ChatProvider> provider_for_model(ModelId model, const ProviderEndpoints& endpoints) {
  switch (model) {
    case ModelId::DeepseekFlash:
    case ModelId::DeepseekV4Pro: return new_deepseek_provider(endpoints);
    case ModelId::KimiK26:
    case ModelId::KimiK3: return new_kimi_provider(endpoints);
    case ModelId::MimoV25:
    case ModelId::MimoV25Pro:
    case ModelId::MimoV25ProUltraspeed: return new_mimo_provider(endpoints);
    case ModelId::Gemini38Flash:
      return std::make_unique<GeminiProvider>(endpoints.google, endpoints.ca_bundle, endpoints.limits);
    case ModelId::Glm53Flash: return new_zhipu_provider(endpoints);
    case ModelId::Mock: break;
  }
  return std::make_unique<MockProvider>();
}

}  // namespace pennorak::agent
