/*
 * Posts JSON requests to the Tavily service and hands back either a decoded JSON object or an
 * error text whose prefix tells the kind of failure. TavilyClient::create refuses an empty key and
 * builds the HTTP client; post then loops over sending, reading the body and judging the status,
 * and only a 429 leads to another round. The cancel flag given to post reaches both the HTTP calls
 * and the pauses between attempts.
 */
#include "tools/web/web_tavily.h"

#include <array>
#include <random>
#include <thread>

#include "util/unicode.h"

#ifndef PENNORAK_TAVILY_BASE_URL
// Applies only when the build has not defined the macro itself, so a build can choose another
// default address.
#define PENNORAK_TAVILY_BASE_URL "https://api.tavily.com"
#endif

namespace pennorak::tools {
namespace {

struct Reason {
  int status;
  std::string_view phrase;
};

constexpr std::array kReasons{
    Reason{400, "Bad Request"},       Reason{401, "Unauthorized"},          Reason{402, "Payment Required"},
    Reason{403, "Forbidden"},         Reason{404, "Not Found"},             Reason{405, "Method Not Allowed"},
    Reason{406, "Not Acceptable"},    Reason{408, "Request Timeout"},       Reason{409, "Conflict"},
    Reason{410, "Gone"},              Reason{413, "Payload Too Large"},     Reason{415, "Unsupported Media Type"},
    Reason{422, "Unprocessable Entity"}, Reason{429, "Too Many Requests"},
    Reason{500, "Internal Server Error"}, Reason{501, "Not Implemented"},  Reason{502, "Bad Gateway"},
    Reason{503, "Service Unavailable"}, Reason{504, "Gateway Timeout"},
    Reason{300, "Multiple Choices"},  Reason{301, "Moved Permanently"},     Reason{302, "Found"},
    Reason{303, "See Other"},         Reason{304, "Not Modified"},          Reason{307, "Temporary Redirect"},
    Reason{308, "Permanent Redirect"}, Reason{100, "Continue"},             Reason{101, "Switching Protocols"},
};

// Waits d; true when the turn was cancelled meanwhile.
bool pause(std::chrono::milliseconds d, const util::CancelFlag& cancel) {
  // A null flag leaves a plain sleep that nothing cuts short, and the result is then false.
  if (cancel) return cancel->wait_for(d);
  std::this_thread::sleep_for(d);
  return false;
}

std::chrono::milliseconds jitter(std::chrono::milliseconds max) {
  // The distribution below requires a lower bound no greater than the upper one, so a negative
  // maximum must not reach it.
  if (max.count() <= 0) return std::chrono::milliseconds(0);
  // One engine per thread, as a shared one would need a lock.
  thread_local std::minstd_rand rng{std::random_device{}()};
  return std::chrono::milliseconds(std::uniform_int_distribution<long long>(0, max.count())(rng));
}

}  // namespace

std::string tavily_base_url() { return PENNORAK_TAVILY_BASE_URL; }

std::string status_with_reason(int status) {
  for (const auto& r : kReasons)
    if (r.status == status && !r.phrase.empty()) return std::to_string(status) + " " + std::string(r.phrase);
  return std::to_string(status);
}

std::expected<TavilyClient, std::string> TavilyClient::create(std::string api_key, TavilyEndpoint endpoint) {
  if (api_key.empty()) return std::unexpected("Configuration error: API key is required");
  util::HttpClientOptions options;
  // The timeout and the CA bundle are copied out before endpoint is moved into the client.
  options.total_timeout = endpoint.timeout;
  options.ca_bundle = endpoint.ca_bundle;
  auto http = util::HttpClient::create(std::move(options));
  if (!http) return std::unexpected("HTTP error: " + http.error().message);
  return TavilyClient(std::move(api_key), std::move(endpoint), std::move(*http));
}

std::expected<nlohmann::json, std::string> TavilyClient::post(std::string_view operation,
                                                              const nlohmann::ordered_json& request,
                                                              const util::CancelFlag& cancel) const {
  std::string base = endpoint_.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string url = base + "/" + std::string(operation);
  // Invalid UTF-8 in the request becomes U+FFFD; with the default handler dump would throw.
  const std::string body = request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  util::WaitControl wait;
  wait.cancel = cancel;

  for (int retries = 0;; ) {
    auto response = http_->send(
        util::HttpRequest{.method = "POST", .url = url, .headers = {{"Content-Type", "application/json"}}, .body = body},
        wait);
    if (!response) return std::unexpected("HTTP error: " + response.error().message);
    int status = response->status();
    auto bytes = response->read_all(wait);
    if (status >= 200 && status <= 299) {
      if (!bytes) return std::unexpected("HTTP error: " + bytes.error().message);
      // With exceptions turned off, a parse failure comes back as a discarded value, which the
      // next check catches.
      auto decoded = nlohmann::json::parse(*bytes, nullptr, false);
      if (decoded.is_discarded() || !decoded.is_object()) {
        return std::unexpected("HTTP error: error decoding response body");
      }
      return decoded;
    }
    // A body that cannot be read must not hide the status, so the read error takes the body's
    // place in the message.
    std::string text = bytes ? util::to_utf8_lossy(*bytes) : "<failed to read body: " + bytes.error().message + ">";
    if (status != 429) {
      return std::unexpected("API error: API request failed: " + status_with_reason(status) + " - " + text);
    }
    if (retries >= endpoint_.max_retries) {
      return std::unexpected("Rate limit error: Rate limit exceeded: " + status_with_reason(status) + " - " + text);
    }
    ++retries;
    // The counter is raised before this, so the defaults wait 2, 4 and 8 seconds, each plus up to
    // 249 ms, and a fourth 429 ends the loop.
    auto wait_for = endpoint_.backoff_unit * (1 << retries) + jitter(endpoint_.max_jitter);
    if (pause(wait_for, cancel)) return std::unexpected("HTTP error: cancelled");
  }
}

}  // namespace pennorak::tools
