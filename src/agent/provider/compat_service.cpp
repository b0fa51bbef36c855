/*
 * Builds the endpoint and client for OpenAI-compatible services and runs their streaming calls
 * through them. The client is made once and reused from call to call, while the key arrives with
 * each call.
 */
#include "agent/provider/compat_service.h"

#include "agent/provider/request_options.h"

namespace pennorak::agent {

OpenAiCompatProvider new_openai_compat_provider(std::string endpoint,
                                                const std::optional<std::filesystem::path>& ca_bundle,
                                                StreamLimits limits) {
  util::HttpClientOptions options = openai_compat_client_options();
  options.ca_bundle = ca_bundle;
  auto client = util::HttpClient::create(std::move(options));
  return OpenAiCompatProvider{std::move(endpoint), client ? std::move(*client) : nullptr, limits};
}

// An empty key is not refused here: the streaming call refuses it the
// same way before sending anything.
ChatResult CompatServiceProvider::stream_chat(ChatRequest request, std::optional<std::string> api_key,
                                              const EventSink& sink) const {
  if (!api_key) return std::unexpected(ProviderError::missing_api_key());
  // The options and both ids are taken out before the call: argument order is unspecified, so
  // reading them beside std::move(request) could find them already moved away.
  nlohmann::json options = provider_request_options(request);
  std::string session_id = request.session_id;
  std::string turn_id = request.turn_id;
  return stream_openai_compat(compat_, std::move(request), std::move(options), *api_key, session_id, turn_id, sink);
}

}  // namespace pennorak::agent
