/*
 * Carries a turn through its model calls and reports how it ended. Sending and resuming both load
 * a turn, pair it with a handle and hand the two to run_taken_turn, which runs the loop and then
 * end_turn. Inside the loop a step compacts the history if needed, calls the model, and either
 * ends the turn or runs the requested tools and goes round again. Errors travel up as text until
 * run_agent_loop turns them into a failed outcome, so end_turn has a single type to deal with.
 */
#include "agent/loop_runner.h"

#include <algorithm>
#include <utility>

#include "agent/cancellation.h"
#include "agent/compaction.h"
#include "agent/emit.h"
#include "agent/failure_report.h"
#include "agent/loop_tool_batch.h"
#include "agent/provider_retry.h"
#include "agent/session_title.h"
#include "agent/turn_loader.h"
#include "core/model_catalog.h"
#include "core/store/messages.h"
#include "core/store/sessions.h"
#include "core/store_access.h"
#include "util/uuid.h"

namespace pennorak::agent {
namespace {

constexpr std::string_view kTruncatedOutput = "输出被截断，未执行本步工具。";
constexpr std::string_view kStepLimit = "Reached maximum tool steps";

TextResult<void> store_user_message(core::AppState& state, const std::string& session_id,
                                    const NewUserMessage& message) {
  // Left unset for a message without attachments, so the store gets no value instead of an empty
  // list.
  std::optional<std::string> attachments_json;
  if (!message.attachments.empty()) attachments_json = serialize_attachment_list(message.attachments);
  return core::with_store(state, [&](core::Db& db) -> TextResult<void> {
    PNK_TRY_VOID(core::as_text(core::append_message(db, session_id, "user", message.content, std::nullopt,
                                                    std::nullopt, attachments_json, std::nullopt)));
    return {};
  });
}

// A loaded turn run under its handle; the turn's copies of the cancel flag
// and the held locks go before the handle lets go of them.
TextResult<void> run_taken_turn(Turn turn, TurnHandle handle) {
  turn.cancel = handle.cancel();
  turn.held_file_locks = handle.held_locks();
  // The loop runs to its end before end_turn sends the closing event, and both happen while the
  // handle is still held.
  TextResult<void> answer = end_turn(turn, run_agent_loop(turn));
  turn = Turn{};
  handle.release();
  return answer;
}

// Before every model call: the compaction check. A compacted history
// replaces the turn's.
TextResult<std::optional<TurnOutcome>> compact_before_call(Turn& turn) {
  PNK_TRY(CompactionOutcome compaction, compact_if_needed(turn, CompactionMode{}));
  // The flag is read again after compaction, so a cancel that came meanwhile ends the turn before
  // its history is replaced.
  if (std::holds_alternative<CompactionCancelled>(compaction) || turn.cancelled()) return TurnCancelled{};
  if (auto* compacted = std::get_if<Compacted>(&compaction)) {
    turn.history = std::move(compacted->history);
    // The count restarts from the compacted history's own size. Growth from before the compaction
    // must not be carried over, or those messages would be counted twice.
    turn.tokens = {compacted->token_count, 0};
  }
  return std::nullopt;
}

// A missing finish reason counts as not truncated. The reason "length" is not caught here:
// run_tool_phase passes it on to prepare_tool_calls.
bool is_truncated(const ChatResponse& reply) { return reply.finish_reason && *reply.finish_reason == "incomplete"; }

// Calls without a name are ignored, so a reply holding nothing but nameless calls is taken as the
// final answer.
bool has_named_call(const ChatResponse& reply) {
  return std::any_of(reply.tool_calls.begin(), reply.tool_calls.end(),
                     [](const ToolCall& c) { return !c.name.empty(); });
}

// A reply cut off by the output limit: stored as it is, its calls not run.
TextResult<TurnOutcome> stop_at_truncated_reply(Turn& turn, const ChatResponse& reply) {
  // The empty call list keeps the dropped calls out of the store, where they would wait for
  // results that don't come.
  PNK_TRY(core::Message stored, store_assistant_message(*turn.state, turn.session_id, reply.content,
                                                        reply.reasoning_content, {}, reply.provider_state_json));
  emit_assistant_step_done(turn.app, turn.session_id, turn.turn_id, stored);
  return turn_failed(TurnFailureKind::TruncatedOutput, std::string(kTruncatedOutput));
}

// The final answer: stored, measured when the reply had no usage, and the
// session titled from the user's first messages.
TextResult<TurnOutcome> complete_with_answer(Turn& turn, const ChatResponse& reply) {
  const std::string& sid = turn.session_id;
  PNK_TRY(core::Message stored, store_assistant_message(*turn.state, sid, reply.content, reply.reasoning_content, {},
                                                        reply.provider_state_json));
  if (!reply.usage) {
    // The answer is not part of turn.history, so it is estimated by itself and added: a history of
    // 1200 tokens and an answer of 300 give a baseline of 1500.
    ChatMessage answer;
    answer.role = "assistant";
    answer.content = reply.content;
    answer.reasoning_content = reply.reasoning_content;
    turn.tokens.baseline = saturating_add_u32(estimate_chat_tokens(turn.history), estimate_message_tokens(answer));
    PNK_TRY_VOID(core::with_store(*turn.state, [&](core::Db& db) {
      return core::as_text(core::set_last_token_count(db, sid, turn.tokens.baseline));
    }));
    emit_context_usage(turn.app, sid, turn.tokens.baseline, core::model_max_context(turn.model));
  }
  PNK_TRY_VOID(update_session_title(turn.app, turn.state, *turn.settings, turn.runner, sid,
                                    turn.user_message_ordinal, turn.user_message_text));
  emit_assistant_step_done(turn.app, sid, turn.turn_id, stored);
  return TurnCompleted{};
}

// Model call after model call, each reply either ending the turn or asking
// for tools, until a step ends it.
TextResult<TurnOutcome> run_steps(Turn& turn) {
  PNK_TRY_VOID(connect_model(turn));
  for (std::size_t step = 0;; ++step) {
    // Steps count from 0, so with a limit of 64 the steps 0 to 63 may call the model and the next
    // pass ends the turn here.
    if (step >= kMaxModelCallsPerRun) return turn_failed(TurnFailureKind::StepLimit, std::string(kStepLimit));
    if (turn.cancelled()) return TurnCancelled{};
    PNK_TRY(std::optional<TurnOutcome> ended, compact_before_call(turn));
    if (ended) return std::move(*ended);

    PNK_TRY(ModelCallOutcome called, call_model(turn));
    // call_model gives either a reply or an outcome that already ends the turn; in the second case
    // there is no ChatResponse to take out.
    if (auto* call_ended = std::get_if<TurnOutcome>(&called)) return std::move(*call_ended);
    ChatResponse reply = std::move(std::get<ChatResponse>(called));
    // This must come before the look at tool calls, since a cut-off reply may still name some and
    // they must not run.
    if (is_truncated(reply)) return stop_at_truncated_reply(turn, reply);
    if (!has_named_call(reply)) return complete_with_answer(turn, reply);

    // The tool phase appends the reply and the tool results to turn.history, which is how the next
    // model call gets to see them.
    PNK_TRY(ToolPhaseEnd phase, run_tool_phase(turn, std::move(reply)));
    if (phase == ToolPhaseEnd::Paused) return TurnPaused{};
    if (phase == ToolPhaseEnd::Cancelled) return TurnCancelled{};
  }
}

// The kinds differ in who hears of them. A step limit and a provider failure reach the page as an
// event and the command still succeeds; a truncated output does both, event and error text; a
// plain error sends no event and is returned as text.
TextResult<void> end_failed_turn(const Turn& turn, const TurnFailed& failed) {
  switch (failed.kind) {
    case TurnFailureKind::StepLimit:
      emit_event(turn.app, error_event(turn.session_id, turn.turn_id, failed.text));
      return {};
    case TurnFailureKind::TruncatedOutput:
      emit_event(turn.app, error_event(turn.session_id, turn.turn_id, failed.text));
      return std::unexpected(failed.text);
    case TurnFailureKind::Provider:
      // The failure is dereferenced unchecked, so an outcome of kind Provider must carry one.
      report_provider_failure(turn.app, *turn.state, turn.session_id, turn.turn_id, turn.model_text,
                              *failed.provider_failure, failed.attempts);
      return {};
    case TurnFailureKind::Error:
      break;
  }
  return std::unexpected(failed.text);
}

}  // namespace

// A new message: the turn is loaded and checked, taken, the message stored,
// then the turn runs.
std::expected<void, std::string> send_message(core::AppHandle* app, const std::shared_ptr<core::AppState>& state,
                                              const EngineSettings& settings, util::TaskRunner* runner,
                                              SendMessageInput req) {
  NewUserMessage message{std::move(req.content), std::move(req.attachments)};
  // Loading comes first, so a turn that fails its checks leaves nothing taken and no message
  // stored.
  PNK_TRY(Turn turn, load_turn({app, state, &settings, runner}, req.session_id, util::new_uuid_v4(), &message));
  // The turn is taken before the message is stored; if it can't be taken, the session's history
  // stays as it was.
  PNK_TRY(TurnHandle handle, begin_turn(*state, turn.session_id, turn.turn_id, turn.project_id));
  PNK_TRY_VOID(store_user_message(*state, turn.session_id, message));
  return run_taken_turn(std::move(turn), std::move(handle));
}

// A paused turn, already taken again by the caller.
std::expected<void, std::string> resume_agent_loop(core::AppHandle* app, const std::shared_ptr<core::AppState>& state,
                                                   const EngineSettings& settings, util::TaskRunner* runner,
                                                   const std::string& session_id, const std::string& turn_id,
                                                   TurnHandle handle) {
  // The null message marks a resume: the turn goes on from what is stored, under the id it had
  // before.
  PNK_TRY(Turn turn, load_turn({app, state, &settings, runner}, session_id, turn_id, nullptr));
  return run_taken_turn(std::move(turn), std::move(handle));
}

TurnOutcome run_agent_loop(Turn& turn) {
  auto outcome = run_steps(turn);
  // An error text from a step becomes a failure of kind Error, which end_failed_turn hands back to
  // the caller.
  if (!outcome) return turn_failed(TurnFailureKind::Error, std::move(outcome.error()));
  return std::move(*outcome);
}

TextResult<void> end_turn(const Turn& turn, const TurnOutcome& outcome) {
  if (std::holds_alternative<TurnCompleted>(outcome)) {
    emit_event(turn.app, TurnCompleteEvent{turn.session_id, turn.turn_id});
  } else if (std::holds_alternative<TurnPaused>(outcome)) {
    // This comes before the event because the user's answer may follow the event at once, and a
    // resume needs the turn to be taken again.
    turn.state->session_tasks->finish_running_turn_of(turn.session_id, turn.cancel);
    emit_event(turn.app, TurnAwaitingUserEvent{turn.session_id, turn.turn_id});
  } else if (std::holds_alternative<TurnCancelled>(outcome)) {
    emit_turn_cancelled(turn.app, turn.project_root, turn.session_id, turn.turn_id);
  } else {
    // TurnFailed is the one alternative left here. An outcome type added later needs its own
    // branch above, or std::get throws.
    return end_failed_turn(turn, std::get<TurnFailed>(outcome));
  }
  return {};
}

}  // namespace pennorak::agent
