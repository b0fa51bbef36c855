#pragma once
// A model call that failed for good: one line in the provider error log and
// one `error` event with a Chinese title, a hint and the failure kind.
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/provider/failure.h"
#include "core/app_handle.h"
#include "core/app_state.h"

namespace pennorak::agent {

struct FailureText {
  std::string_view title;
  bool retryable;
  std::string_view hint;
};
const FailureText& failure_text(ProviderFailureKind kind);

void report_provider_failure(core::AppHandle* app, const core::AppState& state, const std::string& session_id,
                             const std::string& turn_id, const std::string& model, ProviderFailure failure,
                             std::uint32_t attempts);

}  // namespace pennorak::agent
