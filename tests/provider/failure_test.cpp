/*
 * Pins down how every kind of provider trouble becomes a ProviderFailure: an HTTP status with its
 * body, an error inside a stream, and a transport error. The general functions keep the service's
 * own text and fall back to fixed messages, while the Gemini versions replace that text with fixed
 * messages and leave out code and detail. The helpers they build on, for the status mapping, the
 * truncation of details and the Retry-After header, are tested separately with tables of edge
 * cases.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "agent/provider/failure.h"
#include "agent/provider/gemini/failure.h"

using namespace pennorak::agent;
using pennorak::util::HttpError;
using pennorak::util::HttpErrorKind;
using pennorak::util::HttpHeaders;
using Kind = ProviderFailureKind;

// The cast from the index ties each name to the position of its enumerator, so inserting or
// reordering a kind breaks this test even if its name is right.
TEST(FailureKind, NamesInOrder) {
  const char* names[] = {"auth",   "rate_limit", "bad_request", "payload_too_large", "context_length",
                         "server", "network",    "timeout",     "stream_error",      "stream_incomplete"};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(serialize_failure_kind(static_cast<Kind>(i)), names[i]);
}

// Only 401, 403, 413, 429 and the range 500 to 599 have kinds of their own. Everything else counts
// as a bad request, including codes that are not errors, such as 204 and 302, and 600, just past
// the server range.
TEST(FailureKind, ByStatus) {
  struct Case {
    std::uint16_t status;
    Kind kind;
  } cases[] = {{400, Kind::BadRequest}, {404, Kind::BadRequest}, {422, Kind::BadRequest}, {401, Kind::Auth},
               {403, Kind::Auth},       {413, Kind::PayloadTooLarge}, {429, Kind::RateLimit}, {500, Kind::Server},
               {599, Kind::Server},     {418, Kind::BadRequest}, {302, Kind::BadRequest}, {600, Kind::BadRequest},
               {100, Kind::BadRequest}, {204, Kind::BadRequest}, {402, Kind::BadRequest}};
  for (const auto& c : cases) EXPECT_EQ(failure_kind_for_status(c.status), c.kind) << c.status;
}

TEST(FailureFromHttpError, ReadsTheErrorMember) {
  // The message is taken out of the error member, while detail keeps the whole body as received.
  auto f = failure_from_http_error(404, R"({"error":{"message":"no such model"}})", std::nullopt);
  EXPECT_EQ(f.kind, Kind::BadRequest);
  EXPECT_EQ(f.message, "no such model");
  EXPECT_EQ(f.detail, R"({"error":{"message":"no such model"}})");
  EXPECT_EQ(f.provider_code, std::nullopt);
  EXPECT_EQ(f.status, 404);

  f = failure_from_http_error(400, R"({"error":{"message":"exceeds maximum context","code":"ctx"}})", std::nullopt);
  // The status alone would give BadRequest; the wording of the message turns it into
  // ContextLength.
  EXPECT_EQ(f.kind, Kind::ContextLength);
  EXPECT_EQ(f.status, 400);
  EXPECT_EQ(f.message, "exceeds maximum context");
  EXPECT_EQ(f.provider_code, "ctx");

  // The error member may also be a plain string, which is then the message itself. The phrase is
  // matched without regard to case, but the message keeps its original spelling.
  f = failure_from_http_error(400, R"({"error":"The Prompt Is Too Long"})", std::nullopt);
  EXPECT_EQ(f.kind, Kind::ContextLength);
  EXPECT_EQ(f.message, "The Prompt Is Too Long");

  // Kelvin sign lower-cases to an ASCII k: full Unicode lower-casing.
  f = failure_from_http_error(400, "{\"error\":\"too many to\xE2\x84\xAA" "ens\"}", std::nullopt);
  EXPECT_EQ(f.kind, Kind::ContextLength);

  // The numeric code becomes text. With no message in the body the fixed text for the kind is
  // used, and the delay passes through in milliseconds.
  f = failure_from_http_error(429, R"({"error":{"code":1302}})", 7000);
  EXPECT_EQ(f.kind, Kind::RateLimit);
  EXPECT_EQ(f.message, "模型服务限流");
  EXPECT_EQ(f.provider_code, "1302");
  EXPECT_EQ(f.retry_after_ms, 7000u);
}

// A body that is empty, not JSON or lacks an error message gives a fixed text chosen by kind. A
// code can also set the kind: context_length_exceeded turns a 400 into ContextLength without any
// message.
TEST(FailureFromHttpError, FallbackMessages) {
  struct Case {
    std::uint16_t status;
    const char* body;
    Kind kind;
    const char* message;
  } cases[] = {
      {401, "", Kind::Auth, "模型服务鉴权失败"},
      {403, "forbidden", Kind::Auth, "模型服务鉴权失败"},
      {429, "", Kind::RateLimit, "模型服务限流"},
      {400, "<html>bad</html>", Kind::BadRequest, "模型服务拒绝了请求"},
      {413, "", Kind::PayloadTooLarge, "请求体过大"},
      {500, "<html><body>oops</body></html>", Kind::Server, "模型服务内部错误"},
      {418, "{}", Kind::BadRequest, "模型服务拒绝了请求"},
      {400, R"({"error":{"code":"context_length_exceeded"}})", Kind::ContextLength, "对话上下文超出模型上限"},
      // Top-level members are not the error member.
      {400, R"({"message":"m","code":"c"})", Kind::BadRequest, "模型服务拒绝了请求"},
      // An empty message is the service's message.
      {400, R"({"error":{"message":""}})", Kind::BadRequest, ""},
  };
  for (const auto& c : cases) {
    auto f = failure_from_http_error(c.status, c.body, std::nullopt);
    EXPECT_EQ(f.kind, c.kind) << c.body;
    EXPECT_EQ(f.message, c.message) << c.body;
    EXPECT_EQ(f.detail, std::string(c.body));  // always present, even empty
  }
}

// Strings aside, only integers that fit a signed 64-bit number become a code: 9223372036854775807
// is kept and the next number up is dropped. A code of the wrong type is left out without spoiling
// the rest of the failure.
TEST(FailureFromHttpError, CodeTypes) {
  struct Case {
    const char* code;
    std::optional<std::string> expected;
  } cases[] = {{"2.5", std::nullopt},  {"true", std::nullopt}, {"-5", "-5"},           {"1261", "1261"},
               {"null", std::nullopt}, {"{}", std::nullopt},   {"9223372036854775807", "9223372036854775807"},
               {"9223372036854775808", std::nullopt}};
  for (const auto& c : cases) {
    auto body = std::string(R"({"error":{"message":"x","code":)") + c.code + "}}";
    EXPECT_EQ(failure_from_http_error(400, body, std::nullopt).provider_code, c.expected) << c.code;
  }
}

TEST(TruncateProviderDetail, CutsAtCharacterBoundary) {
  // Exactly 2048 bytes is still within the limit and gets no marker. The marker is added after the
  // cut, so a truncated detail is longer than 2048 bytes.
  EXPECT_EQ(truncate_provider_detail(std::string(2048, 'a')), std::string(2048, 'a'));
  EXPECT_EQ(truncate_provider_detail(std::string(5000, 'a')), std::string(2048, 'a') + "…(truncated)");
  // Byte 2048 falls inside a three-byte character that starts at 2047.
  std::string s = std::string(2047, 'a') + "中" + std::string(10, 'b');
  // Keeping 2048 bytes would leave the first byte of the character alone and make invalid UTF-8,
  // so the cut moves back to 2047.
  EXPECT_EQ(truncate_provider_detail(s), std::string(2047, 'a') + "…(truncated)");
  // 6 + 3000 + 7 = 3013 bytes, so the detail built from an HTTP body is cut by the same rule.
  auto html = "<html>" + std::string(3000, 'x') + "</html>";
  auto f = failure_from_http_error(500, html, std::nullopt);
  EXPECT_EQ(f.detail->size(), 2048u + std::string("…(truncated)").size());
}

TEST(ParseRetryAfter, Values) {
  // Seconds are turned into milliseconds. 18446744073709551615 still fits 64 bits, but a thousand
  // times that does not, so the result stays at the maximum; one more no longer fits as seconds
  // and gives no value.
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::string value;
    std::optional<std::uint64_t> ms;
  } cases[] = {{"120", 120000},      {" 7 ", 7000},     {"+5", 5000},
               {"0", 0},             {"-5", std::nullopt}, {"1.5", std::nullopt},
               {"+", std::nullopt},  {"", std::nullopt},   {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
               {"18446744073709551616", std::nullopt},     {"18446744073709551615", kMax},
               {"\t3", 3000},        {"3\x7f", std::nullopt}, {"1e3", std::nullopt}};
  for (const auto& c : cases) {
    // The name is matched without regard to case and the first match decides. When its value is
    // unusable the result is nullopt, and the later 99 is not tried.
    HttpHeaders h{{"Content-Type", "x"}, {"retry-after", c.value}, {"Retry-After", "99"}};
    EXPECT_EQ(parse_retry_after(h), c.ms) << "[" << c.value << "]";
  }
  EXPECT_EQ(parse_retry_after(HttpHeaders{}), std::nullopt);
}

// A caller that has already composed its message gets it back unchanged; only the kind is derived
// from the status, and detail stays unset.
TEST(FailureFromStatus, KeepsTheComposedMessageOnly) {
  auto f = failure_from_status(400, "Gemini 请求被拒绝，请检查模型、历史和工具参数 (400)");
  EXPECT_EQ(f, (ProviderFailure{Kind::BadRequest, 400, std::nullopt,
                                "Gemini 请求被拒绝，请检查模型、历史和工具参数 (400)", std::nullopt, std::nullopt}));
}

TEST(FailureFromStreamError, ServicesAndGemini) {
  // A chunk can carry an error beside its normal members, and the error decides.
  auto chunk = nlohmann::json::parse(R"({"error":{"message":"Too many tokens here","code":"len"},"choices":[]})");
  auto f = failure_from_stream_error(chunk);
  EXPECT_EQ(f.kind, Kind::ContextLength);
  EXPECT_EQ(f.message, "Too many tokens here");
  EXPECT_EQ(f.provider_code, "len");
  // The detail is the parsed chunk written out again, so the keys come in sorted order and not in
  // the order received.
  EXPECT_EQ(f.detail, R"({"choices":[],"error":{"code":"len","message":"Too many tokens here"}})");
  EXPECT_EQ(f.status, std::nullopt);

  // The same chunk keeps its kind, but the service's message, code and detail are all left out.
  f = gemini_stream_failure(chunk);
  EXPECT_EQ(f, (ProviderFailure{Kind::ContextLength, std::nullopt, std::nullopt, "对话上下文超出模型上限",
                                std::nullopt, std::nullopt}));

  // A null error member still counts as a failure; with nothing to read from it, the general
  // stream message is used.
  f = failure_from_stream_error(nlohmann::json::parse(R"({"error":null})"));
  EXPECT_EQ(f.kind, Kind::StreamError);
  EXPECT_EQ(f.message, "模型服务在响应中返回错误");
  EXPECT_EQ(f.detail, R"({"error":null})");
}

TEST(FailureFromTransportError, TimeoutOrNetwork) {
  // The kind of transport error, not its text, separates Timeout from Network.
  HttpError timeout{HttpErrorKind::Timeout, "Timeout was reached: Connection timed out after 15001 milliseconds"};
  HttpError refused{HttpErrorKind::Transport, "Couldn't connect to server"};
  auto f = gemini_transport_failure(timeout);
  EXPECT_EQ(f, (ProviderFailure{Kind::Timeout, std::nullopt, std::nullopt, "Gemini 请求超时，请检查系统代理或 TUN",
                                std::nullopt, std::nullopt}));
  f = gemini_transport_failure(refused);
  EXPECT_EQ(f.kind, Kind::Network);
  EXPECT_EQ(f.message, "Gemini 网络连接失败，请检查系统代理、TUN 或网络");
  EXPECT_EQ(f.detail, std::nullopt);
  // The general version uses the transport text as both message and detail, where the Gemini
  // version gives fixed advice and no detail.
  f = failure_from_transport_error(refused);
  EXPECT_EQ(f.kind, Kind::Network);
  EXPECT_EQ(f.message, refused.message);
  EXPECT_EQ(f.detail, refused.message);
  EXPECT_EQ(failure_from_transport_error(timeout).kind, Kind::Timeout);
}

TEST(ProviderErrorText, Variants) {
  // Only the parse variant gets a prefix; a failure prints its message alone, without kind or
  // status.
  EXPECT_EQ(fmt_provider_error(ProviderError::missing_api_key()), "missing api key");
  EXPECT_EQ(fmt_provider_error(ProviderError::parse("invalid SSE JSON")), "parse error: invalid SSE JSON");
  EXPECT_EQ(fmt_provider_error(ProviderError::cancelled()), "cancelled");
  ProviderFailure f;
  f.message = "模型服务限流";
  EXPECT_EQ(fmt_provider_error(ProviderError::failure(f)), "模型服务限流");
}
