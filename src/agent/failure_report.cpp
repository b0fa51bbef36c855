/*
 * Turns a failed model call into a log record and an error event for the page. The failure kind
 * picks a row of a fixed table, which supplies the title, the retry flag and the hint, while the
 * failure itself supplies the message and detail.
 */
#include "agent/failure_report.h"

#include <array>
#include <cstdio>

#include "agent/emit.h"
#include "agent/provider/provider_error_log.h"
#include "util/time.h"

namespace pennorak::agent {

const FailureText& failure_text(ProviderFailureKind kind) {
  static constexpr std::string_view kResend = "可直接重新发送；若持续失败请切换模型";
  static constexpr std::string_view kNetwork = "检查网络、系统代理或 TUN 后重试";
  // Indexed by ProviderFailureKind.
  static const std::array<FailureText, 10> texts{{
      {"模型服务鉴权失败", false, "请在「密钥与服务」中检查该模型的 API Key"},
      {"模型服务限流", true, "已自动重试仍失败，请稍后再试或切换模型"},
      {"模型服务拒绝了请求", false, kResend},
      {"请求体过大", false, "缩小或减少图片附件后重试"},
      {"对话上下文超出模型上限", false, "使用 /compact 压缩历史，或新建会话"},
      {"模型服务内部错误", true, kResend},
      {"网络连接失败", true, kNetwork},
      {"模型服务响应超时", true, kNetwork},
      {"模型服务在响应中返回错误", false, kResend},
      {"模型响应未正常结束", true, kResend},
  }};
  // The cast index must match the row order of the table; a kind past the tenth row makes at()
  // throw std::out_of_range.
  return texts.at(static_cast<std::size_t>(kind));
}

void report_provider_failure(core::AppHandle* app, const core::AppState& state, const std::string& session_id,
                             const std::string& turn_id, const std::string& model, ProviderFailure failure,
                             std::uint32_t attempts) {
  std::string ts = util::now_rfc3339();
  ProviderErrorRecord record{ts, session_id, turn_id, model, attempts, failure};
  // A log that can't be written is noted on stderr and goes no further, so the page still gets its
  // error event.
  if (auto logged = append_provider_error_log(state.data_dir, record); !logged) {
    std::fprintf(stderr, "provider error log: %s\n", logged.error().message().c_str());
  }
  const FailureText& text = failure_text(failure.kind);
  std::string message = std::string(text.title) + "\xEF\xBC\x9A" + failure.message;  // full-width colon
  emit_event(app, ErrorEvent{session_id, turn_id, std::move(message), failure.kind, text.retryable,
                             std::move(failure.detail), std::string(text.hint)});
}

}  // namespace pennorak::agent
