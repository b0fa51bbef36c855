/*
 * Runs a Gemini call through the shared OpenAI-compatible stream, with a new HTTPS-only client for
 * each call. A missing key or a failed client ends the call before the stream starts.
 */
#include "agent/provider/gemini/provider.h"

#include "agent/provider/provider_settings.h"
#include "agent/provider/request_options.h"

namespace pennorak::agent {

ChatResult GeminiProvider::stream_chat(ChatRequest request, std::optional<std::string> api_key,
                                       const EventSink& sink) const {
  // An empty key is treated like an absent one, before a client is built.
  if (!api_key || api_key->empty()) return std::unexpected(ProviderError::missing_api_key());
  util::HttpClientOptions options = openai_compat_client_options();
  options.https_only = true;
  options.ca_bundle = ca_bundle_;
  auto client = util::HttpClient::create(std::move(options));
  if (!client) {
    ProviderFailure f;
    f.kind = ProviderFailureKind::Network;
    f.message = "无法创建 Gemini HTTP 客户端";
    return std::unexpected(ProviderError::failure(std::move(f)));
  }
  OpenAiCompatProvider compat{host_ + std::string(kGeminiChatPath), std::move(*client), limits_};
  nlohmann::json body_options = provider_request_options(request);
  // Copies, because the request is moved into the call that also receives these ids.
  std::string session_id = request.session_id;
  std::string turn_id = request.turn_id;
  return stream_openai_compat(compat, std::move(request), std::move(body_options), *api_key, session_id, turn_id, sink);
}

}  // namespace pennorak::agent
