#include "agent/clarify_interaction.h"

#include "agent/cancellation.h"
#include "agent/emit.h"
#include "agent/loop_runner.h"
#include "agent/turn_registration.h"
#include "core/store/clarify.h"
#include "core/store/sessions.h"
#include "tools/clarify.h"

namespace pennorak::agent {
namespace {

constexpr std::string_view kAlreadyClosed = "澄清问题已处理或不存在";

void emit_clarify_tool_result(core::AppHandle* app, const core::ClarifyPendingRecord& pending,
                              const std::string& result) {
  emit_event(app, ToolResultEvent{pending.session_id, pending.turn_id, pending.tool_call_id, true, result, 0, {}});
}

}  // namespace

std::expected<PendingClarify, std::string> take_pending_clarify(core::Db& db, const ClarifyAnswerInput& req) {
  auto session = core::get_session(db, req.session_id);
  if (!session) return std::unexpected(session.error().text());
  if (!*session) return std::unexpected(std::string("session not found"));
  auto pending = core::get_clarify_pending(db, req.session_id);
  if (!pending) return std::unexpected(pending.error().text());
  if (!*pending) return std::unexpected(std::string(kAlreadyClosed));
  auto question = tools::parse_clarify_question((*pending)->question_json);
  if (!question) return std::unexpected(question.error());
  if (question->id != req.question_id) return std::unexpected(std::string("澄清问题不匹配"));
  if (auto valid = tools::validate_clarify_answer(*question, req.selected, req.custom); !valid) {
    return std::unexpected(valid.error());
  }
  return PendingClarify{(*session)->project_id, std::move(**pending), std::move(*question)};
}

std::expected<void, std::string> submit_clarify_answer(core::AppHandle* app,
                                                       const std::shared_ptr<core::AppState>& state,
                                                       const EngineSettings& settings, util::TaskRunner* runner,
                                                       const ClarifyAnswerInput& req) {
  PendingClarify first;
  {
    auto db = state->store->lock();
    if (!db) return std::unexpected(db.error());
    auto taken = take_pending_clarify(**db, req);
    if (!taken) return std::unexpected(taken.error());
    first = std::move(*taken);
  }
  if (auto idle = check_turn_can_start(*state, req.session_id); !idle) return std::unexpected(idle.error());
  auto handle = begin_turn(*state, req.session_id, first.pending.turn_id, first.project_id);
  if (!handle) return std::unexpected(handle.error());

  std::string answer_json;
  core::ClarifyPendingRecord closed;
  {
    auto db = state->store->lock();
    if (!db) return std::unexpected(db.error());
    auto again = take_pending_clarify(**db, req);
    if (!again) return std::unexpected(again.error());
    auto answer = tools::build_clarify_answer(again->question, req.question_id, req.selected, req.custom);
    if (!answer) return std::unexpected(answer.error());
    answer_json = tools::serialize_clarify_answer(*answer);
    auto done = core::close_clarify_pending(**db, req.session_id, answer_json);
    if (!done) return std::unexpected(done.error());
    if (!*done) return std::unexpected(std::string(kAlreadyClosed));
    closed = std::move(**done);
  }
  emit_clarify_tool_result(app, closed, answer_json);
  return resume_agent_loop(app, state, settings, runner, req.session_id, closed.turn_id, std::move(*handle));
}

std::expected<void, std::string> cancel_clarify(core::AppHandle* app, const std::shared_ptr<core::AppState>& state,
                                                const EngineSettings& settings, util::TaskRunner* runner,
                                                const std::string& session_id) {
  const std::string result(kCancelledResult);
  if (state->session_tasks->is_session_running(session_id)) {
    // The pausing turn is still winding down: close the question and let
    // that turn see its cancel flag; no resume from here.
    std::optional<core::ClarifyPendingRecord> closed;
    {
      auto db = state->store->lock();
      if (!db) return std::unexpected(db.error());
      auto done = core::close_clarify_pending(**db, session_id, result);
      if (!done) return std::unexpected(done.error());
      closed = std::move(*done);
    }
    if (!closed) return std::unexpected(std::string("澄清答案已提交，无法再取消当前澄清。"));
    emit_clarify_tool_result(app, *closed, result);
    (void)state->session_tasks->cancel_running_turn(session_id);
    return {};
  }

  core::ClarifyPendingRecord closed;
  std::string project_id;
  {
    auto db = state->store->lock();
    if (!db) return std::unexpected(db.error());
    auto session = core::get_session(**db, session_id);
    if (!session) return std::unexpected(session.error().text());
    if (!*session) return std::unexpected(std::string("session not found"));
    project_id = (*session)->project_id;
    auto done = core::close_clarify_pending(**db, session_id, result);
    if (!done) return std::unexpected(done.error());
    if (!*done) return std::unexpected(std::string(kAlreadyClosed));
    closed = std::move(**done);
  }
  emit_clarify_tool_result(app, closed, result);

  auto resumed = [&]() -> std::expected<void, std::string> {
    auto project = load_resume_state(*state, session_id);
    if (!project) return std::unexpected(project.error());
    if (auto idle = check_turn_can_start(*state, session_id); !idle) return std::unexpected(idle.error());
    auto handle = begin_turn(*state, session_id, closed.turn_id, *project);
    if (!handle) return std::unexpected(handle.error());
    return resume_agent_loop(app, state, settings, runner, session_id, closed.turn_id, std::move(*handle));
  }();
  if (resumed || !is_busy_refusal(resumed.error())) return resumed;
  return spawn_deferred_resume(app, state, settings, runner, session_id, closed.turn_id, project_id);
}

}  // namespace pennorak::agent
