#pragma once
// A small HTTP client on libcurl's multi interface. Every wait runs in our
// own poll loop, so a cancel flag is seen within one poll interval and an
// idle deadline (no bytes moving) ends a stalled exchange at any stage:
// while connecting, while waiting for the response head and between body
// chunks. Verbose output is never enabled: API keys travel in headers.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/cancel.h"

struct sockaddr;

namespace pennorak::util {

struct HttpHeader {
  std::string name;
  std::string value;
};
using HttpHeaders = std::vector<HttpHeader>;

// The first value of a header, names compared without regard to case.
std::optional<std::string_view> find_header(const HttpHeaders& headers, std::string_view name);

enum class HttpErrorKind : std::uint8_t {
  Transport,    // connection, TLS, protocol or read failure
  Timeout,      // the connect limit or the total limit of the client
  IdleTimeout,  // our idle deadline passed with no bytes moving
  Cancelled,    // the cancel flag was set
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Transport;
  std::string message;  // curl's description, with its detail when it has one
};

// What a client does with a redirect it was answered: follow it, take the
// redirect reply as the answer, or fail the request with the text.
struct RedirectDecision {
  enum class Action : std::uint8_t { Follow, Stop, Fail };
  Action action = Action::Stop;
  std::string error;
};

// Judges one redirect target (absolute URL); `urls_requested` counts the
// URLs of the chain so far, the first one and the one that redirected
// included.
using RedirectPolicy = std::function<RedirectDecision(std::string_view target, int urls_requested)>;

// Judges the address a connection is about to be opened to; the refusal
// text, or nothing to let it connect.
using ConnectCheck = std::function<std::optional<std::string>(const sockaddr* address)>;

struct HttpClientOptions {
  std::chrono::milliseconds connect_timeout{15000};
  // Whole request, head to the end of the body; zero means no limit.
  std::chrono::milliseconds total_timeout{0};
  bool https_only = false;
  std::string user_agent;  // empty: no User-Agent header
  // Verify peers against this CA bundle instead of the system one (tests).
  std::optional<std::filesystem::path> ca_bundle;
  // Unset: redirects are answers. Set: send() follows them hop by hop as
  // the policy says, the total limit covering the whole chain.
  RedirectPolicy redirect_policy;
  // Set: every connection's address is judged before it is opened, so a
  // name cannot be resolved to one address for the check and another for
  // the connection. Proxies are then never used: the check must see the
  // address of the server itself.
  ConnectCheck connect_check;
  // "host:port:address" entries answered before DNS (tests).
  std::vector<std::string> resolve;
};

// How long one wait may go without any byte moving, and the flag that ends
// it early. A zero idle limit means no limit.
struct WaitControl {
  std::chrono::milliseconds idle_limit{0};
  CancelFlag cancel;  // may be null: never cancelled
  std::chrono::milliseconds cancel_check{50};
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
};

class HttpResponse {
 public:
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();  // drops the connection when the body was not read to its end

  int status() const;
  const HttpHeaders& headers() const;
  std::optional<std::string_view> header(std::string_view name) const;

  // The next piece of the body, or nullopt once the body has ended. The
  // cancel flag is looked at first, then a piece that has already arrived
  // is returned even when the deadline has passed.
  std::expected<std::optional<std::string>, HttpError> next_chunk(const WaitControl& wait);

  // The rest of the body as bytes.
  std::expected<std::string, HttpError> read_all(const WaitControl& wait);

  struct Transfer;

 private:
  friend class HttpClient;
  explicit HttpResponse(std::unique_ptr<Transfer> t);
  std::unique_ptr<Transfer> t_;
};

// A client is shared by every request made through it; its connections are
// kept for reuse. Safe to use from several threads at once.
class HttpClient {
 public:
  static std::expected<std::shared_ptr<HttpClient>, HttpError> create(HttpClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const HttpClientOptions& options() const { return options_; }

  // Sends the request and waits until the response head has arrived. The
  // idle limit counts from the moment the request starts and restarts
  // whenever bytes are sent or received.
  std::expected<HttpResponse, HttpError> send(HttpRequest request, const WaitControl& wait);

  struct Shared;

 private:
  explicit HttpClient(HttpClientOptions options);
  // One exchange without following redirects, up to its response head.
  std::expected<std::unique_ptr<HttpResponse::Transfer>, HttpError> start(HttpRequest request, const WaitControl& wait,
                                                                          std::chrono::milliseconds limit);
  HttpClientOptions options_;
  std::shared_ptr<Shared> shared_;
};

// Reads the whole body and decodes it to UTF-8 with the charset named in
// the response's Content-Type (UTF-8 when none or an unknown one is named).
std::expected<std::string, HttpError> read_response_text(HttpResponse& response, const WaitControl& wait);

}  // namespace pennorak::util
