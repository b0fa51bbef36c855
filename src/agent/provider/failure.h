#pragma once
// What a model call that did not produce a reply ends with.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "util/http_client.h"

namespace pennorak::util {
class JsonWriter;
}

namespace pennorak::agent {

enum class ProviderFailureKind : std::uint8_t {
  Auth,
  RateLimit,
  BadRequest,
  PayloadTooLarge,
  ContextLength,
  Server,
  Network,
  Timeout,
  StreamError,
  StreamIncomplete,
};

// "auth", "rate_limit", ...: the kind as it appears in JSON.
std::string_view serialize_failure_kind(ProviderFailureKind kind);

struct ProviderFailure {
  ProviderFailureKind kind = ProviderFailureKind::BadRequest;
  std::optional<std::uint16_t> status;
  std::optional<std::string> provider_code;
  std::string message;
  std::optional<std::string> detail;
  std::optional<std::uint64_t> retry_after_ms;

  bool operator==(const ProviderFailure&) const = default;
};

// The text form of a failure: its message alone.
inline const std::string& to_string(const ProviderFailure& f) { return f.message; }

// The six members kind, status, provider_code, message, detail,
// retry_after_ms in that order, absent values as null, written into the
// object the writer has open.
void write_failure_members(util::JsonWriter& w, const ProviderFailure& f);

struct MissingApiKey {
  bool operator==(const MissingApiKey&) const = default;
};
struct ParseError {
  std::string text;
  bool operator==(const ParseError&) const = default;
};
struct Cancelled {
  bool operator==(const Cancelled&) const = default;
};

struct ProviderError {
  std::variant<MissingApiKey, ProviderFailure, ParseError, Cancelled> value;

  static ProviderError missing_api_key() { return {MissingApiKey{}}; }
  static ProviderError failure(ProviderFailure f) { return {std::move(f)}; }
  static ProviderError parse(std::string text) { return {ParseError{std::move(text)}}; }
  static ProviderError cancelled() { return {Cancelled{}}; }

  bool is_missing_api_key() const { return std::holds_alternative<MissingApiKey>(value); }
  bool is_cancelled() const { return std::holds_alternative<Cancelled>(value); }
  const ProviderFailure* as_failure() const { return std::get_if<ProviderFailure>(&value); }
  const ParseError* as_parse() const { return std::get_if<ParseError>(&value); }

  bool operator==(const ProviderError&) const = default;
};

// The text with every occurrence of secret (an API key a service may echo
// back in its error) replaced by "[REDACTED]"; unchanged for an empty secret.
std::string mask_secret(std::string text, std::string_view secret);
// The same over every text of an error that is logged or shown.
void mask_secret(ProviderError& error, std::string_view secret);

// "missing api key", the failure's message, "parse error: {}", "cancelled".
std::string fmt_provider_error(const ProviderError& e);

// Classification of a refused request and its reading.
ProviderFailureKind failure_kind_for_status(std::uint16_t status);
struct ErrorBodyParts {
  std::optional<std::string> message;
  std::optional<std::string> code;
};
ErrorBodyParts parse_error_body(const nlohmann::json& value);
bool is_context_length_error(const std::optional<std::string>& message, const std::optional<std::string>& code);
std::string truncate_provider_detail(std::string_view text);
std::optional<std::uint64_t> parse_retry_after(const util::HttpHeaders& headers);

ProviderFailure failure_from_status(std::uint16_t status, std::string message);
ProviderFailure failure_from_http_error(std::uint16_t status, std::string_view body,
                                        std::optional<std::uint64_t> retry_after_ms);
// The fixed text of an error chunk of that kind.
std::string_view stream_error_text(ProviderFailureKind kind);
ProviderFailure failure_from_stream_error(const nlohmann::json& chunk);
// Timeout or network, by the transport error's kind.
ProviderFailureKind transport_failure_kind(const util::HttpError& error);
ProviderFailure failure_from_transport_error(const util::HttpError& error);

}  // namespace pennorak::agent
