#pragma once
// A client of the Tavily web-search API for one tool call: JSON posted to
// "{base}/{operation}", answers with status 429 retried with growing waits.
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/cancel.h"
#include "util/http_client.h"

namespace pennorak::tools {

// The service's address as the program was built with it.
std::string tavily_base_url();

// Where the service lives and how long it is waited for. Tests hand in
// their own to reach a fake service and to shorten the waits.
struct TavilyEndpoint {
  std::string base_url = tavily_base_url();
  std::chrono::milliseconds timeout{60000};  // each request, head to end of body
  int max_retries = 3;
  // Before retry n: 2^n units and a jitter of 0 to max_jitter.
  std::chrono::milliseconds backoff_unit{1000};
  std::chrono::milliseconds max_jitter{249};
  std::optional<std::filesystem::path> ca_bundle;
};

// "404 Not Found", or the code alone for one without a standard phrase.
std::string status_with_reason(int status);

class TavilyClient {
 public:
  // "Configuration error: API key is required" for an empty key;
  // "HTTP error: {}" when no HTTP client can be built.
  static std::expected<TavilyClient, std::string> create(std::string api_key, TavilyEndpoint endpoint);

  const std::string& api_key() const { return api_key_; }

  // The decoded answer, or the error text: "API error: {}", "HTTP error: {}",
  // "Rate limit error: {}".
  std::expected<nlohmann::json, std::string> post(std::string_view operation, const nlohmann::ordered_json& request,
                                                  const util::CancelFlag& cancel) const;

 private:
  TavilyClient(std::string api_key, TavilyEndpoint endpoint, std::shared_ptr<util::HttpClient> http)
      : api_key_(std::move(api_key)), endpoint_(std::move(endpoint)), http_(std::move(http)) {}
  std::string api_key_;
  TavilyEndpoint endpoint_;
  std::shared_ptr<util::HttpClient> http_;
};

}  // namespace pennorak::tools
