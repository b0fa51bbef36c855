/*
 * Routes MiMo chat calls through CompatServiceProvider after turning away one retired model.
 */
#include "agent/provider/mimo.h"

namespace pennorak::agent {

ChatResult MimoProvider::stream_chat(ChatRequest request, std::optional<std::string> api_key,
                                     const EventSink& sink) const {
  // The refusal returns a BadRequest failure without calling the sink, so the caller gets an error
  // and no events. Other models go on to the base class unchanged.
  if (request.model == core::ModelId::MimoV25ProUltraspeed) {
    ProviderFailure f;
    f.kind = ProviderFailureKind::BadRequest;
    f.message = std::string(kMimoRetiredMessage);
    return std::unexpected(ProviderError::failure(std::move(f)));
  }
  return CompatServiceProvider::stream_chat(std::move(request), std::move(api_key), sink);
}

std::unique_ptr<MimoProvider> new_mimo_provider(const ProviderEndpoints& endpoints) {
  return std::make_unique<MimoProvider>(
      new_openai_compat_provider(endpoints.mimo + std::string(kCompatChatPath), endpoints.ca_bundle, endpoints.limits));
}

}  // namespace pennorak::agent
