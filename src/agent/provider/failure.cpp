/*
 * Sorts what can go wrong in a model call into ProviderFailure values, and words, masks and writes
 * them. A refused request with a body is judged by its error text first and its status second, an
 * error chunk by its text alone, a transport error by its kind. Both body readers share one
 * lenient parser that returns empty parts for an unexpected shape, and then fall back on fixed
 * texts.
 */
#include "agent/provider/failure.h"

#include <array>
#include <limits>

#include "util/json_write.h"
#include "util/unicode.h"

namespace pennorak::agent {
namespace {

// Indexed by the enum's numeric value, so the order must match ProviderFailureKind: Auth is 0 and
// reads "auth", StreamIncomplete is 9 and reads the last name. A new kind needs its name at the
// same position.
constexpr std::array<std::string_view, 10> kKindNames = {
    "auth",   "rate_limit", "bad_request", "payload_too_large", "context_length",
    "server", "network",    "timeout",     "stream_error",      "stream_incomplete",
};

// The text shown when the service gave no message of its own.
std::string_view fixed_http_message(ProviderFailureKind kind) {
  switch (kind) {
    case ProviderFailureKind::Auth: return "模型服务鉴权失败";
    case ProviderFailureKind::RateLimit: return "模型服务限流";
    case ProviderFailureKind::PayloadTooLarge: return "请求体过大";
    case ProviderFailureKind::ContextLength: return "对话上下文超出模型上限";
    case ProviderFailureKind::Server: return "模型服务内部错误";
    default: return "模型服务拒绝了请求";
  }
}

}  // namespace

std::string_view serialize_failure_kind(ProviderFailureKind kind) {
  return kKindNames[static_cast<std::size_t>(kind)];
}

void write_failure_members(util::JsonWriter& w, const ProviderFailure& f) {
  w.field("kind", serialize_failure_kind(f.kind));
  w.key("status");
  // Written by hand as a number or null, so the member is present even for failures that have no
  // HTTP status.
  if (f.status) {
    w.value(static_cast<std::uint64_t>(*f.status));
  } else {
    w.null();
  }
  w.field_or_null("provider_code", f.provider_code);
  w.field("message", f.message);
  w.field_or_null("detail", f.detail);
  w.field_or_null("retry_after_ms", f.retry_after_ms);
}

std::string mask_secret(std::string text, std::string_view secret) {
  static constexpr std::string_view kMask = "[REDACTED]";
  // An empty secret matches at every position, so the loop below would insert masks without end.
  if (secret.empty()) return text;
  // The search resumes behind the inserted mask. A secret such as "RED", which occurs in the mask
  // itself, would otherwise be found there again and again.
  for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kMask.size()))
    text.replace(at, secret.size(), kMask);
  return text;
}

// Covers the message, detail and code of a failure and the text of a parse error. A missing key
// and a cancellation carry no text to mask.
void mask_secret(ProviderError& error, std::string_view secret) {
  if (secret.empty()) return;
  if (auto* f = std::get_if<ProviderFailure>(&error.value)) {
    f->message = mask_secret(std::move(f->message), secret);
    if (f->detail) f->detail = mask_secret(std::move(*f->detail), secret);
    if (f->provider_code) f->provider_code = mask_secret(std::move(*f->provider_code), secret);
  } else if (auto* p = std::get_if<ParseError>(&error.value)) {
    p->text = mask_secret(std::move(p->text), secret);
  }
}

std::string fmt_provider_error(const ProviderError& e) {
  if (e.is_missing_api_key()) return "missing api key";
  if (const auto* f = e.as_failure()) return f->message;
  if (const auto* p = e.as_parse()) return "parse error: " + p->text;
  // Only Cancelled is left once the other three alternatives are ruled out.
  return "cancelled";
}

ProviderFailureKind failure_kind_for_status(std::uint16_t status) {
  switch (status) {
    case 400:
    case 404:
    case 422: return ProviderFailureKind::BadRequest;
    case 401:
    case 403: return ProviderFailureKind::Auth;
    case 413: return ProviderFailureKind::PayloadTooLarge;
    case 429: return ProviderFailureKind::RateLimit;
    default: break;
  }
  // Server errors are taken as a range, so 503 and 529 both give Server. Whatever remains, such as
  // 409, counts as BadRequest.
  if (status >= 500 && status <= 599) return ProviderFailureKind::Server;
  return ProviderFailureKind::BadRequest;
}

// Accepts {"error": {"message": ..., "code": ...}} and {"error": "text"}. A missing or wrongly
// typed part stays absent instead of failing the whole reading; a numeric code such as 1302
// becomes "1302".
ErrorBodyParts parse_error_body(const nlohmann::json& value) {
  ErrorBodyParts out;
  if (!value.is_object()) return out;
  auto it = value.find("error");
  if (it == value.end()) return out;
  const nlohmann::json& e = *it;
  if (e.is_object()) {
    auto m = e.find("message");
    if (m != e.end() && m->is_string()) out.message = m->get<std::string>();
    auto c = e.find("code");
    if (c != e.end()) {
      if (c->is_string()) {
        out.code = c->get<std::string>();
      } else if (c->is_number_unsigned()) {
        auto v = c->get<std::uint64_t>();
        if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) out.code = std::to_string(v);
      } else if (c->is_number_integer()) {
        out.code = std::to_string(c->get<std::int64_t>());
      }
    }
  } else if (e.is_string()) {
    out.message = e.get<std::string>();
  }
  return out;
}

// Message and code are searched as one lower-cased text, so either can decide: the code
// "context_length_exceeded" matches even without a message.
bool is_context_length_error(const std::optional<std::string>& message, const std::optional<std::string>& code) {
  std::string text = message.value_or("");
  text += ' ';
  text += code.value_or("");
  std::string lower = util::to_lower_full(text);
  for (std::string_view needle :
       {"context length", "context_length", "maximum context", "too many tokens", "prompt is too long"}) {
    if (lower.find(needle) != std::string::npos) return true;
  }
  return false;
}

std::string truncate_provider_detail(std::string_view text) {
  constexpr std::size_t kLimit = 2048;
  if (text.size() <= kLimit) return std::string(text);
  // The cut moves back over UTF-8 continuation bytes so that no character is split. If a
  // three-byte character starts at byte 2046, byte 2048 is its last one and the cut ends at 2046.
  // The suffix is added on top of the limit.
  std::size_t cut = kLimit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out(text.substr(0, cut));
  out += "…(truncated)";
  return out;
}

// Reads only the form in whole seconds and returns milliseconds: " 3 " gives 3000. The date form,
// a fraction or a negative number gives nullopt.
std::optional<std::uint64_t> parse_retry_after(const util::HttpHeaders& headers) {
  auto value = util::find_header(headers, "Retry-After");
  if (!value) return std::nullopt;
  std::string_view v = *value;
  for (char ch : v) {
    auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  auto is_ws = [](char c) { return c == ' ' || c == '\t'; };
  while (!v.empty() && is_ws(v.front())) v.remove_prefix(1);
  while (!v.empty() && is_ws(v.back())) v.remove_suffix(1);
  // One leading plus sign is accepted; a second one fails the digit check below.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t secs = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned arithmetic would wrap silently: secs * 10 + d
    // fits exactly when secs is at most (max - d) / 10.
    if (secs > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    secs = secs * 10 + d;
  }
  // A number of seconds that fits may still overflow as milliseconds; the result is then capped at
  // the maximum.
  if (secs > std::numeric_limits<std::uint64_t>::max() / 1000) return std::numeric_limits<std::uint64_t>::max();
  return secs * 1000;
}

ProviderFailure failure_from_status(std::uint16_t status, std::string message) {
  ProviderFailure f;
  f.kind = failure_kind_for_status(status);
  f.status = status;
  f.message = std::move(message);
  return f;
}

ProviderFailure failure_from_http_error(std::uint16_t status, std::string_view body,
                                        std::optional<std::uint64_t> retry_after_ms) {
  ErrorBodyParts parts;
  // Parsing without exceptions lets a body that is not JSON, such as a proxy's HTML page, through
  // with empty parts. The message is then the fixed text, and the raw body still ends up in
  // detail.
  auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (!parsed.is_discarded()) parts = parse_error_body(parsed);

  ProviderFailure f;
  // The text outranks the status: a 400 whose message mentions "maximum context" becomes
  // ContextLength, not BadRequest. The kind is settled before the parts are moved out below.
  f.kind = is_context_length_error(parts.message, parts.code) ? ProviderFailureKind::ContextLength
                                                              : failure_kind_for_status(status);
  f.status = status;
  f.provider_code = std::move(parts.code);
  f.message = parts.message ? std::move(*parts.message) : std::string(fixed_http_message(f.kind));
  f.detail = truncate_provider_detail(body);
  f.retry_after_ms = retry_after_ms;
  return f;
}

std::string_view stream_error_text(ProviderFailureKind kind) {
  return kind == ProviderFailureKind::ContextLength ? "对话上下文超出模型上限" : "模型服务在响应中返回错误";
}

// An error chunk carries no status of its own, so status and retry_after_ms stay absent and the
// kind is either ContextLength or StreamError.
ProviderFailure failure_from_stream_error(const nlohmann::json& chunk) {
  ErrorBodyParts parts = parse_error_body(chunk);
  ProviderFailure f;
  f.kind = is_context_length_error(parts.message, parts.code) ? ProviderFailureKind::ContextLength
                                                               : ProviderFailureKind::StreamError;
  f.message = parts.message ? std::move(*parts.message) : std::string(stream_error_text(f.kind));
  f.provider_code = std::move(parts.code);
  f.detail = truncate_provider_detail(util::to_json_text(chunk));
  return f;
}

ProviderFailureKind transport_failure_kind(const util::HttpError& error) {
  // Both timeout kinds count as Timeout; the other transport errors become Network.
  bool timed_out = error.kind == util::HttpErrorKind::Timeout || error.kind == util::HttpErrorKind::IdleTimeout;
  return timed_out ? ProviderFailureKind::Timeout : ProviderFailureKind::Network;
}

ProviderFailure failure_from_transport_error(const util::HttpError& error) {
  ProviderFailure f;
  f.kind = transport_failure_kind(error);
  f.message = error.message;
  f.detail = error.message;
  return f;
}

}  // namespace pennorak::agent
