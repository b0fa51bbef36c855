/*
 * Builds Gemini's failures from fixed texts and takes their kinds mostly from the shared
 * classifiers. Service and transport wording is not copied, and detail and provider_code stay
 * absent.
 */
#include "agent/provider/gemini/failure.h"

#include <string_view>

namespace pennorak::agent {

std::string gemini_status_message(std::uint16_t status) {
  std::string_view text;
  switch (status) {
    case 400: text = "Gemini 请求被拒绝，请检查模型、历史和工具参数"; break;
    case 401:
    case 403: text = "Gemini 鉴权或访问权限失败"; break;
    case 407: text = "Gemini 代理认证失败，请检查系统代理或 TUN"; break;
    case 429: text = "Gemini 请求过于频繁或配额不足"; break;
    default: text = "Gemini 服务请求失败"; break;
  }
  // The status is appended for known and unknown codes alike, so a 503 under the default text
  // still ends in " (503)".
  return std::string(text) + " (" + std::to_string(status) + ")";
}

ProviderFailure gemini_status_failure(std::uint16_t status) {
  return failure_from_status(status, gemini_status_message(status));
}

ProviderFailure gemini_stream_failure(const nlohmann::json& chunk) {
  ProviderFailure f;
  // The shared reading also fills message, code and detail from the chunk; only its kind is kept,
  // which still tells a context overflow from other stream errors.
  f.kind = failure_from_stream_error(chunk).kind;
  f.message = std::string(stream_error_text(f.kind));
  return f;
}

ProviderFailure gemini_transport_failure(const util::HttpError& error) {
  ProviderFailure f;
  f.kind = transport_failure_kind(error);
  f.message = f.kind == ProviderFailureKind::Timeout ? "Gemini 请求超时，请检查系统代理或 TUN"
                                                      : "Gemini 网络连接失败，请检查系统代理、TUN 或网络";
  return f;
}

ProviderFailure gemini_read_failure() {
  ProviderFailure f;
  f.kind = ProviderFailureKind::Network;
  f.message = "Gemini 连接中断，请检查系统代理或 TUN";
  return f;
}

}  // namespace pennorak::agent
