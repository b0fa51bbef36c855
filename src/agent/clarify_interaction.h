#pragma once
// The user's reply to a paused turn's question: an answer or a dismissal
// becomes the clarify_ask call's result, then the same turn continues.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/engine_settings.h"
#include "core/app_handle.h"
#include "core/app_state.h"
#include "core/store/db.h"
#include "core/store/records.h"
#include "tools/clarify_question.h"
#include "util/task_runner.h"

namespace pennorak::agent {

struct ClarifyAnswerInput {
  std::string session_id;
  std::string question_id;
  std::vector<std::string> selected;
  std::optional<std::string> custom;
};

struct PendingClarify {
  std::string project_id;
  core::ClarifyPendingRecord pending;
  tools::ClarifyQuestion question;
};

// The checks before an answer is taken; the caller holds the store mutex.
std::expected<PendingClarify, std::string> take_pending_clarify(core::Db& db, const ClarifyAnswerInput& req);

std::expected<void, std::string> submit_clarify_answer(core::AppHandle* app,
                                                       const std::shared_ptr<core::AppState>& state,
                                                       const EngineSettings& settings, util::TaskRunner* runner,
                                                       const ClarifyAnswerInput& req);
std::expected<void, std::string> cancel_clarify(core::AppHandle* app, const std::shared_ptr<core::AppState>& state,
                                                const EngineSettings& settings, util::TaskRunner* runner,
                                                const std::string& session_id);

}  // namespace pennorak::agent
