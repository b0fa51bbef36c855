/*
 * Ends a paused turn's question and hands the same turn id back to the agent loop. An answer is
 * checked, the turn is claimed, and the answer is checked again as the question closes; the result
 * event and the resume follow. A dismissal closes the question with the cancelled result. If the
 * session is still running, it then only sets that turn's cancel flag; otherwise it resumes the
 * turn at once, or from a background task when the claim reports busy.
 */
#include "agent/clarify_interaction.h"

#include <thread>

#include "agent/cancellation.h"
#include "agent/emit.h"
#include "agent/loop_runner.h"
#include "agent/turn_registration.h"
#include "core/store/clarify.h"
#include "core/store/sessions.h"
#include "core/store_access.h"
#include "tools/clarify.h"

namespace pennorak::agent {
namespace {

constexpr std::string_view kAlreadyClosed = "澄清问题已处理或不存在";
constexpr std::string_view kResumeTimedOut = "澄清取消已保存，但等待恢复超时。";

void emit_clarify_tool_result(core::AppHandle* app, const core::ClarifyPendingRecord& pending,
                              const std::string& result) {
  emit_event(app, ToolResultEvent{pending.session_id, pending.turn_id, pending.tool_call_id, true, result, 0, {}});
}

// No slot now: a pending resume and a background task that keeps trying
// while the session or the slots are busy.
TextResult<void> spawn_deferred_resume(core::AppHandle* app, const std::shared_ptr<core::AppState>& state,
                                       const EngineSettings& settings, util::TaskRunner* runner,
                                       const std::string& session_id, const std::string& turn_id,
                                       const std::string& project_id) {
  // Registered before the task exists, so the task's own clearing on failure can't come before it.
  PNK_TRY_VOID(state->session_tasks->register_pending_resume(session_id, project_id));
  // The task outlives this call, so it holds copies and a share of the state. app and runner are
  // plain pointers and must live until it ends.
  auto task = [app, state, settings, runner, session_id, turn_id] {
    for (std::uint32_t attempt = 0; attempt < settings.resume_max_attempts; ++attempt) {
      // The wait comes first because the caller has just found the turn busy. With 5 attempts and
      // a 200 ms interval, the sleeps add up to one second before the task gives up.
      std::this_thread::sleep_for(settings.resume_retry_interval);
      auto handle = claim_deferred_turn(*state, session_id, turn_id);
      // Only a busy claim is tried again; any other error ends the task with an error event.
      if (!handle && handle.error().busy()) continue;
      // Starts as a failure carrying the claim's error text. With a handle in hand, the next line
      // replaces it with the outcome of the resume.
      TextResult<void> done = std::unexpected(handle ? std::string() : handle.error().text);
      if (handle) done = resume_agent_loop(app, state, settings, runner, session_id, turn_id, std::move(*handle));
      if (done) return;
      emit_event(app, error_event(session_id, turn_id, done.error()));
      state->session_tasks->clear_pending_resume(session_id);
      return;
    }
    // The question was closed before the task began, so giving up here loses the resume but not
    // the saved cancel.
    emit_event(app, error_event(session_id, turn_id, std::string(kResumeTimedOut)));
    state->session_tasks->clear_pending_resume(session_id);
  };
  if (runner) {
    runner->spawn(std::move(task));
  } else {
    std::thread(std::move(task)).detach();
  }
  return {};
}

}  // namespace

// Only reads, so it can run both before and after the turn is claimed. The session, the open
// question, its id and the answer are checked in that order, and the first failure is returned.
std::expected<PendingClarify, std::string> take_pending_clarify(core::Db& db, const ClarifyAnswerInput& req) {
  PNK_TRY(auto session, core::as_text(core::get_session(db, req.session_id)));
  if (!session) return std::unexpected(std::string(core::kSessionNotFoundText));
  PNK_TRY(auto pending, core::as_text(core::get_clarify_pending(db, req.session_id)));
  if (!pending) return std::unexpected(std::string(kAlreadyClosed));
  PNK_TRY(auto question, tools::parse_clarify_question(pending->question_json));
  // Stops a late answer to an earlier question from closing the one now open: a reply to q1 is
  // refused while q2 is pending.
  if (question.id != req.question_id) return std::unexpected(std::string("澄清问题不匹配"));
  PNK_TRY_VOID(tools::validate_clarify_answer(question, req.selected, req.custom));
  return PendingClarify{session->project_id, std::move(*pending), std::move(question)};
}

std::expected<void, std::string> submit_clarify_answer(core::AppHandle* app,
                                                       const std::shared_ptr<core::AppState>& state,
                                                       const EngineSettings& settings, util::TaskRunner* runner,
                                                       const ClarifyAnswerInput& req) {
  // This first pass supplies the turn and project ids that the claim below needs.
  PNK_TRY(PendingClarify first,
          core::with_store(*state, [&](core::Db& db) { return take_pending_clarify(db, req); }));
  PNK_TRY_VOID(check_turn_can_start(*state, req.session_id));
  // Claimed before the question is closed, so a refused claim leaves the question open to be
  // answered again.
  PNK_TRY(TurnHandle handle, begin_turn(*state, req.session_id, first.pending.turn_id, first.project_id));

  std::string answer_json;
  PNK_TRY(core::ClarifyPendingRecord closed,
          core::with_store(*state, [&](core::Db& db) -> TextResult<core::ClarifyPendingRecord> {
            // The store was free between the two accesses, so the question may have been closed or
            // replaced. The answer is built from this second reading.
            PNK_TRY(PendingClarify again, take_pending_clarify(db, req));
            PNK_TRY(auto answer,
                    tools::build_clarify_answer(again.question, req.question_id, req.selected, req.custom));
            answer_json = tools::serialize_clarify_answer(answer);
            PNK_TRY(auto done, core::close_clarify_pending(db, req.session_id, answer_json));
            return core::found_or(std::move(done), kAlreadyClosed);
          }));
  // Sent once the result is stored, so the page isn't shown an answer that failed to save.
  emit_clarify_tool_result(app, closed, answer_json);
  return resume_agent_loop(app, state, settings, runner, req.session_id, closed.turn_id, std::move(handle));
}

std::expected<void, std::string> cancel_clarify(core::AppHandle* app, const std::shared_ptr<core::AppState>& state,
                                                const EngineSettings& settings, util::TaskRunner* runner,
                                                const std::string& session_id) {
  const std::string result(kCancelledResult);
  if (state->session_tasks->is_session_running(session_id)) {
    // The pausing turn is still winding down: close the question and let
    // that turn see its cancel flag; no resume from here.
    PNK_TRY(auto closed, core::with_store(*state, [&](core::Db& db) {
              return core::close_clarify_pending(db, session_id, result);
            }));
    // Nothing was left to close, so the running turn isn't cancelled either.
    if (!closed) return std::unexpected(std::string("澄清答案已提交，无法再取消当前澄清。"));
    emit_clarify_tool_result(app, *closed, result);
    (void)state->session_tasks->cancel_running_turn(session_id);
    return {};
  }

  std::string project_id;
  PNK_TRY(core::ClarifyPendingRecord closed,
          core::with_store(*state, [&](core::Db& db) -> TextResult<core::ClarifyPendingRecord> {
            PNK_TRY(auto session, core::as_text(core::get_session(db, session_id)));
            // Looked up before the close, so an unknown session changes nothing.
            if (!session) return std::unexpected(std::string(core::kSessionNotFoundText));
            project_id = session->project_id;
            PNK_TRY(auto done, core::close_clarify_pending(db, session_id, result));
            return core::found_or(std::move(done), kAlreadyClosed);
          }));
  emit_clarify_tool_result(app, closed, result);

  auto handle = take_resumed_turn(*state, session_id, closed.turn_id);
  if (handle) return resume_agent_loop(app, state, settings, runner, session_id, closed.turn_id, std::move(*handle));
  // The dismissal is already stored here; this error concerns the resume alone.
  if (!handle.error().busy()) return std::unexpected(handle.error().text);
  return spawn_deferred_resume(app, state, settings, runner, session_id, closed.turn_id, project_id);
}

}  // namespace pennorak::agent
