#pragma once
// The one request-and-stream routine behind every network provider: post
// the body, turn a refused request into a failure, read the event stream
// under an idle limit and the request's cancel flag, pass progress to the
// sink and end with the assembled reply.
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "agent/provider/chat.h"
#include "util/http_client.h"

namespace pennorak::agent {

struct StreamLimits {
  // The longest silence allowed from the moment the request is sent: while
  // waiting for the response head, reading an error body and between two
  // chunks of the stream.
  std::chrono::milliseconds idle_limit{std::chrono::seconds(90)};
  std::chrono::milliseconds cancel_check{50};
};

// The endpoint and HTTP client of one service, shared by every call made
// through it.
struct OpenAiCompatProvider {
  std::string endpoint;
  std::shared_ptr<util::HttpClient> client;
  StreamLimits limits;
};

// Options of the client a provider uses: 15 s to connect, everything else
// the client's default.
util::HttpClientOptions openai_compat_client_options();

ChatResult stream_openai_compat(const OpenAiCompatProvider& provider, ChatRequest request, nlohmann::json options,
                                std::string_view api_key, std::string_view session_id, std::string_view turn_id,
                                const EventSink& sink);

}  // namespace pennorak::agent
