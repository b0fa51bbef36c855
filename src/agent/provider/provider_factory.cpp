/*
 * Picks the provider class for a model with a single switch and hands it the endpoint settings.
 * Models of one service share a factory function; Gemini is built directly from its host, the CA
 * bundle and the limits.
 */
#include "agent/provider/provider_factory.h"

#include "agent/provider/deepseek.h"
#include "agent/provider/gemini/provider.h"
#include "agent/provider/kimi.h"
#include "agent/provider/mimo.h"
#include "agent/provider/mock.h"
#include "agent/provider/zhipu.h"

namespace pennorak::agent {

std::unique_ptr<ChatProvider> provider_for_model(core::ModelId model, const ProviderEndpoints& endpoints) {
  switch (model) {
    case core::ModelId::DeepseekFlash:
    case core::ModelId::DeepseekV4Pro: return new_deepseek_provider(endpoints);
    case core::ModelId::KimiK26:
    case core::ModelId::KimiK3: return new_kimi_provider(endpoints);
    case core::ModelId::MimoV25:
    case core::ModelId::MimoV25Pro:
    case core::ModelId::MimoV25ProUltraspeed: return new_mimo_provider(endpoints);
    case core::ModelId::Gemini38Flash:
      return std::make_unique<GeminiProvider>(endpoints.google, endpoints.ca_bundle, endpoints.limits);
    case core::ModelId::Glm53Flash: return new_zhipu_provider(endpoints);
    // Without a default label, a compiler that checks enum switches can point out a new model that
    // has no case. Mock falls through to the return below.
    case core::ModelId::Mock: break;
  }
  return std::make_unique<MockProvider>();
}

}  // namespace pennorak::agent
