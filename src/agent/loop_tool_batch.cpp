/*
 * Runs the tool calls of one model reply and records their results. The reply is stored with its
 * calls first; then an execution pass runs the ordinary calls, in parallel where the tool allows
 * it, and a question pass handles clarify_ask. A result goes to the store, then to the page, then
 * into the turn's history, which the next model call reads. Workers only fill their own outcome
 * slots; recording stays on the calling thread, because history and token growth are shared
 * without a lock.
 */
#include "agent/loop_tool_batch.h"

#include <malloc.h>

#include <chrono>
#include <algorithm>
#include <atomic>
#include <thread>
#include <unordered_set>

#include "agent/cancellation.h"
#include "agent/compaction.h"
#include "agent/emit.h"
#include "agent/tool_vision.h"
#include "core/store/clarify.h"
#include "core/store/messages.h"
#include "core/store/tool_calls.h"
#include "core/store_access.h"
#include "tools/changed_paths.h"
#include "tools/clarify.h"
#include "tools/io_plan.h"
#include "tools/registry.h"
#include "util/json_write.h"
#include "util/uuid.h"

namespace pennorak::agent {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kBatchParallel = 3;
// Sent back as the result of a second valid question in the same step, so the model knows to ask
// it again later.
constexpr std::string_view kDeferredInfo =
    "本回合已有澄清问题待用户回答；每轮 assistant 仅允许一个 clarify_ask，请在用户回复后的下一轮单独提出此问题";

// The steady clock keeps durations right when the system time is changed. Fractions are dropped:
// 1.9 ms gives 1.
std::int64_t millis_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::string compact(const nlohmann::json& v) { return util::to_json_text(v); }

// A failed lookup counts as not stored, which also keeps the id loop below from spinning on a
// database that doesn't answer.
bool id_stored(core::Db& db, const std::string& id) {
  auto exists = core::tool_call_id_exists(db, id);
  return exists && *exists;
}

// What a tool sees of the turn, built once for the calls of a step.
tools::ToolContext tool_context(const Turn& turn) {
  tools::ToolContext ctx;
  ctx.project_id = turn.project_id;
  ctx.session_id = turn.session_id;
  ctx.turn_id = turn.turn_id;
  ctx.session_label = turn.session_title;
  ctx.app_state = turn.state;
  ctx.lock_registry = turn.state->file_locks;
  ctx.project_root = turn.project_root;
  ctx.is_init_turn = turn.is_init_turn;
  ctx.agents_md_approved = turn.agents_md_approved;
  ctx.cancel = turn.cancel;
  ctx.model = turn.model;
  ctx.app = turn.app;
  ctx.work_pool = turn.state->work_pool;
  if (turn.app) {
    // The callback captures the app pointer and not the turn, so it doesn't depend on the turn's
    // lifetime, but the app must outlive it. Without an app the callback stays unset.
    ctx.events = [app = turn.app](const nlohmann::json& event) {
      app->emit(core::kAgentEventName, util::to_json_text(event));
    };
  }
  if (turn.settings) ctx.vision = session_vision(turn.state, turn.model, *turn.settings, turn.cancel);
  return ctx;
}

// Steps 2 to 11 of one call, the clock already running.
ToolOutcome run_prepared_call(const Turn& turn, const tools::ToolContext& turn_ctx, const PreparedToolCall& call,
                              Clock::time_point start) {
  // The early exits below share this shape: not ok, no changed paths, the time spent so far, and
  // the error as JSON for the model to read.
  auto failed = [&](const nlohmann::json& result) {
    return ToolOutcome{compact(result), {}, millis_since(start), false};
  };
  // Arguments that could not be prepared end the call here, before a plan is made or a lock is
  // taken. The question pass relies on this for a faulty clarify_ask.
  if (call.args_error) return failed(*call.args_error);

  const auto& state = turn.state;
  // run_tool_phase has filled in the spec already; a call that comes without one is looked up by
  // name.
  const tools::ToolSpec* spec = call.spec ? call.spec : tools::find_tool(*state->tool_registry(), call.name);
  if (!spec) return failed(tools::structured_tool_error(tools::missing_plan_error(call.name)));
  auto plan = tools::plan_tool_io(*spec, turn_ctx, call.args);
  if (!plan) return failed(tools::structured_tool_error(plan.error()));

  // The plan names the paths up front, so the locks are held before the handler touches a file. A
  // busy file becomes the call's result and doesn't end the turn.
  auto guard = core::acquire_file_locks(state->file_locks, turn.project_id, turn.session_id, turn.turn_id,
                                        turn.session_title, plan->paths);
  if (!guard) return failed(core::file_busy_error(guard.error()));
  // Handing the guard to the turn's set keeps the locks past this call, for the rest of the turn.
  // Without such a set the guard ends with this function.
  if (turn.held_file_locks) {
    if (auto kept = core::keep_turn_file_locks(*turn.held_file_locks, std::move(*guard)); !kept) {
      return failed(nlohmann::json{{"error", kept.error()}});
    }
  }

  // The handler gets what the plan resolved, and the script runtime's scope
  // is drawn from the same context.
  tools::ToolContext ctx = turn_ctx;
  // Calls of a batch share turn_ctx across threads, so the plan goes into a copy. It points at a
  // local, so this context must not be used after the call returns.
  ctx.plan = &*plan;
  if (plan->needs_turn_scope) ctx.turn_scope = tools::new_turn_scope(ctx, turn.held_file_locks);
  ToolOutcome out;
  {
    // The inner scope matters: the JSON value is destroyed at its end, so its blocks are already
    // free when malloc_trim is asked to return them.
    auto value = tools::dispatch_tool(*spec, ctx, call.args);
    if (!value) return failed(tools::structured_tool_error(value.error()));
    out.changed_paths = tools::changed_paths_for_tool(*spec, call.args, *value);
    out.result_json = compact(*value);
  }
  // A large answer was millions of small blocks, which the allocator keeps
  // for itself once freed unless asked to give them back.
  if (out.result_json.size() > (std::size_t(1) << 20)) malloc_trim(0);
  out.ok = true;
  out.duration_ms = millis_since(start);
  return out;
}

}  // namespace

// Gives a named call a fresh id when its own is empty, repeated within the step or already stored.
// Two calls that both arrive as "a" leave the first as it is, if "a" is not stored yet, and rename
// the second. This must run before the calls are prepared and stored, since results are matched to
// calls by id.
void ensure_unique_tool_call_ids(std::vector<ToolCall>& calls, core::Db& db) {
  std::unordered_set<std::string> seen;
  for (auto& call : calls) {
    // Nameless calls are neither stored nor run, so their ids don't matter.
    if (call.name.empty()) continue;
    if (call.id.empty() || seen.contains(call.id) || id_stored(db, call.id)) {
      std::string id;
      do {
        id = "call_" + util::new_uuid_v4();
      } while (seen.contains(id) || id_stored(db, id));
      call.id = std::move(id);
    }
    seen.insert(call.id);
  }
}

std::expected<core::Message, std::string> store_assistant_message(core::AppState& state, const std::string& session_id,
                                                                  const std::string& content,
                                                                  const std::optional<std::string>& reasoning,
                                                                  const std::vector<ToolCall>& calls,
                                                                  const std::optional<std::string>& provider_state) {
  return core::with_store(state, [&](core::Db& db) -> TextResult<core::Message> {
    // The reply, its calls and the session's time in one commit: a reply
    // without its calls could never be answered.
    PNK_TRY(auto tx, core::as_text(core::Transaction::begin(db)));
    // The message goes in first because the call rows need its id. Empty content is stored as no
    // value, which is usual for a reply that holds nothing but calls.
    PNK_TRY(auto message, core::as_text(core::append_message(
                              db, session_id, "assistant",
                              content.empty() ? std::nullopt : std::optional<std::string>(content), reasoning,
                              std::nullopt, std::nullopt, provider_state)));
    for (const auto& call : calls) {
      PNK_TRY_VOID(core::as_text(core::insert_tool_call(db, message.id, call.id, call.name, call.arguments)));
    }
    PNK_TRY_VOID(core::as_text(tx.commit()));
    return message;
  });
}

// Runs one call by itself with a context built for it, whereas the calls of a step share a single
// context.
ToolOutcome run_tool_call(const Turn& turn, const PreparedToolCall& call) {
  return run_prepared_call(turn, tool_context(turn), call, Clock::now());
}

namespace {

std::vector<ToolOutcome> run_tool_batch(const Turn& turn, const tools::ToolContext& ctx,
                                        const std::vector<const PreparedToolCall*>& calls) {
  // Sized in advance so that a worker writes to the slot of its call's index. No lock is needed,
  // and the outcomes come back in call order whichever call finishes first.
  std::vector<ToolOutcome> outcomes(calls.size());
  // At most three calls at a time, started in call order: each worker takes
  // the next call when its previous one is done.
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    // The atomic counter hands out an index once. With five calls and three workers, 0, 1 and 2
    // start, the first worker free takes 3 and the next takes 4; after that a worker draws an
    // index past the end and stops.
    for (std::size_t i = next++; i < calls.size(); i = next++) {
      // An exception leaving a thread's function would terminate the process, so it is turned into
      // a failed outcome for that call.
      try {
        outcomes[i] = run_prepared_call(turn, ctx, *calls[i], Clock::now());
      } catch (const std::exception& e) {
        outcomes[i] = ToolOutcome{compact(nlohmann::json{{"error", std::string("execution error: ") + e.what()}}), {}, 0,
                                  false};
      } catch (...) {
        outcomes[i] = ToolOutcome{compact(nlohmann::json{{"error", "execution error: tool " + calls[i]->name +
                                                                       " panicked"}}),
                                  {}, 0, false};
      }
    }
  };
  std::vector<std::jthread> workers;
  // A batch smaller than the limit gets one thread per call; two calls start two threads.
  for (std::size_t w = 0; w < std::min(kBatchParallel, calls.size()); ++w) workers.emplace_back(work);
  // The join has to come before the return, as the workers write into outcomes through references.
  workers.clear();  // joins
  return outcomes;
}

}  // namespace

// Closes one call: the store first, then the page, then the history. If the commit fails, the
// function returns before the event and the history entry, so neither shows a result the store
// doesn't have.
std::expected<void, std::string> finish_tool_call(core::AppState& state, core::AppHandle* app,
                                                  const std::string& session_id, const std::string& turn_id,
                                                  const PreparedToolCall& call, bool ok, const std::string& result_json,
                                                  std::int64_t duration_ms, std::vector<std::string> changed_paths,
                                                  std::vector<ChatMessage>& history) {
  PNK_TRY_VOID(core::with_store(state, [&](core::Db& db) -> TextResult<void> {
    // The call's result and its tool message in one commit.
    PNK_TRY(auto tx, core::as_text(core::Transaction::begin(db)));
    PNK_TRY_VOID(
        core::as_text(core::set_tool_call_result(db, call.id, result_json, ok ? "done" : "error", duration_ms)));
    PNK_TRY_VOID(core::as_text(core::append_message(db, session_id, "tool", result_json, std::nullopt, call.id,
                                                       std::nullopt, std::nullopt)));
    return core::as_text(tx.commit());
  }));
  emit_event(app, ToolResultEvent{session_id, turn_id, call.id, ok, result_json, duration_ms, std::move(changed_paths)});
  ChatMessage record;
  record.role = "tool";
  record.content = result_json;
  record.tool_call_id = call.id;
  // The new tool message must be the last entry on return, because run_tool_phase reads
  // history.back() to estimate its size.
  history.push_back(std::move(record));
  return {};
}

// Takes the reply by value because its calls are moved out piece by piece. The result tells
// run_steps whether to call the model again, pause for the user or end as cancelled.
TextResult<ToolPhaseEnd> run_tool_phase(Turn& turn, ChatResponse reply) {
  core::AppState& state = *turn.state;
  const std::string& sid = turn.session_id;
  const std::string& tid = turn.turn_id;
  std::vector<ChatMessage>& history = turn.history;
  std::uint32_t& growth = turn.tokens.growth;
  const bool had_usage = reply.usage.has_value();

  // Store the reply with its named calls.
  PNK_TRY_VOID(core::with_store(state, [&](core::Db& db) -> TextResult<void> {
    ensure_unique_tool_call_ids(reply.tool_calls, db);
    return {};
  }));
  const bool truncated = reply.finish_reason && *reply.finish_reason == "length";
  // Preparation comes after the ids are settled and before the loop below moves the calls out of
  // the reply.
  std::vector<PreparedToolCall> prepared = prepare_tool_calls(reply.tool_calls, truncated);
  const tools::ToolRegistry& registry = *state.tool_registry();
  // An unknown name leaves the spec null; the call still goes through run_prepared_call, which
  // answers it with an error.
  for (auto& call : prepared) call.spec = tools::find_tool(registry, call.name);
  std::vector<ToolCall> calls;
  for (auto& call : reply.tool_calls)
    if (!call.name.empty()) calls.push_back(std::move(call));
  // The calls are stored before a tool runs, so the result written later has a row to go to.
  PNK_TRY(core::Message stored, store_assistant_message(state, sid, reply.content, reply.reasoning_content, calls,
                                                        reply.provider_state_json));
  emit_assistant_step_done(turn.app, sid, tid, stored);

  ChatMessage assistant;
  assistant.role = "assistant";
  if (!reply.content.empty()) assistant.content = reply.content;
  assistant.reasoning_content = reply.reasoning_content;
  assistant.tool_calls = calls;
  assistant.provider_state = reply.provider_state_json;
  // A reply that came with usage is not estimated here. Tool results are estimated in either case,
  // by the record lambda below.
  if (!had_usage) growth = saturating_add_u32(growth, estimate_message_tokens(assistant));
  // The reply has to precede its tool messages in the history, since they refer to its call ids.
  history.push_back(std::move(assistant));


  for (const auto& call : prepared) {
    // Questions are left out here; the question pass announces them once it knows whether they are
    // asked, deferred or faulty.
    if (call.name != "clarify_ask") emit_tool_call(turn.app, sid, tid, call, call.args, "running");
  }

  auto record = [&](const PreparedToolCall& call, ToolOutcome outcome) -> TextResult<void> {
    PNK_TRY_VOID(finish_tool_call(state, turn.app, sid, tid, call, outcome.ok, outcome.result_json,
                                  outcome.duration_ms, std::move(outcome.changed_paths), history));
    growth = saturating_add_u32(growth, estimate_message_tokens(history.back()));
    return {};
  };

  const tools::ToolContext ctx = tool_context(turn);

  // Execution pass.
  std::size_t pos = 0;
  while (pos < prepared.size()) {
    if (turn.cancelled()) {
      std::vector<const PreparedToolCall*> rest;
      for (std::size_t i = pos; i < prepared.size(); ++i) rest.push_back(&prepared[i]);
      PNK_TRY_VOID(cancel_remaining_tool_calls(turn.app, state, sid, tid, rest, history, growth));
      return ToolPhaseEnd::Cancelled;
    }
    const PreparedToolCall& call = prepared[pos];
    // Questions wait for the second pass, so the other calls of the step are run before the user
    // is asked.
    if (call.name == "clarify_ask") {
      ++pos;
      continue;
    }
    if (call.spec && call.spec->flags.runs_in_batch) {
      // A run is a stretch of neighbouring calls to the same tool. For the names x, x, y, x with x
      // allowed in batches, the first two run together, then y, then the last x alone.
      std::vector<const PreparedToolCall*> run;
      while (pos < prepared.size() && prepared[pos].name == call.name) run.push_back(&prepared[pos++]);
      auto outcomes = run_tool_batch(turn, ctx, run);
      // Recorded once the whole batch is done and in call order, so the history doesn't depend on
      // which worker was quicker.
      for (std::size_t i = 0; i < run.size(); ++i) PNK_TRY_VOID(record(*run[i], std::move(outcomes[i])));
      continue;
    }
    PNK_TRY_VOID(record(call, run_prepared_call(turn, ctx, call, Clock::now())));
    ++pos;
  }

  // Question pass. Every call but an unanswered clarify_ask has its result.
  std::vector<bool> answered(prepared.size(), false);
  for (std::size_t i = 0; i < prepared.size(); ++i) answered[i] = prepared[i].name != "clarify_ask";
  // Every call of the step still without a reply is closed, a question
  // recorded at an earlier position included: no call may stay unanswered.
  auto cancelled_here = [&](std::size_t from) -> TextResult<bool> {
    // Checks for a cancel at position from and, if there was one, closes what is open. The count
    // passed on covers from to the end of the step: with four calls and from at 2 it is 2. The
    // open list is built separately and can also hold a question asked before that position.
    std::vector<const PreparedToolCall*> open;
    for (std::size_t i = 0; i < prepared.size(); ++i) {
      if (!answered[i]) open.push_back(&prepared[i]);
    }
    PNK_TRY(StepCancel c, finalize_cancelled_step(turn.app, state, sid, tid, prepared.size() - from, open, history,
                                                  growth, turn.cancel));
    return c == StepCancel::Cancelled;
  };

  bool question_pending = false;
  for (std::size_t i = 0; i < prepared.size(); ++i) {
    PNK_TRY(bool cancelled, cancelled_here(i));
    if (cancelled) return ToolPhaseEnd::Cancelled;
    const PreparedToolCall& call = prepared[i];
    if (call.name != "clarify_ask") continue;
    if (call.args_error) {
      emit_tool_call(turn.app, sid, tid, call, call.args, "running");
      // No tool runs here: run_prepared_call returns the argument error straight away, and it is
      // recorded as the call's result.
      PNK_TRY_VOID(record(call, run_prepared_call(turn, ctx, call, Clock::now())));
      answered[i] = true;
      continue;
    }
    auto question = tools::validate_clarify_args(call.args);
    if (!question) {
      emit_tool_call(turn.app, sid, tid, call, call.args, "running");
      // An invalid question is answered with its error and leaves question_pending unset, so a
      // valid one later in the step can still be asked.
      PNK_TRY_VOID(record(call, {compact(tools::structured_tool_error(question.error())), {}, 0, false}));
      answered[i] = true;
      continue;
    }
    if (question_pending) {
      emit_tool_call(turn.app, sid, tid, call, call.args, "running");
      nlohmann::json deferred{{"deferred", true}, {"info", kDeferredInfo}};
      // Recorded as ok, since putting off a question is not a failure of the call.
      PNK_TRY_VOID(record(call, {compact(deferred), {}, 0, true}));
      answered[i] = true;
      continue;
    }
    PNK_TRY(bool cancelled_before_asking, cancelled_here(i));
    if (cancelled_before_asking) return ToolPhaseEnd::Cancelled;
    // answered[i] stays false for the question just asked. That is what lets a cancel at a later
    // position find it and close it.
    question_pending = true;
    nlohmann::json normalized = tools::clarify_question_to_value(*question);
    // The pause is stored before the page hears of the question, so an answer that comes at once
    // finds it in the store. Both get the normalized form, not the model's raw arguments.
    PNK_TRY_VOID(core::with_store(state, [&](core::Db& db) -> TextResult<void> {
      PNK_TRY_VOID(core::pause_on_clarify(db, sid, tid, call.id, compact(normalized)));
      return {};
    }));
    emit_tool_call(turn.app, sid, tid, call, normalized, "awaiting_user");
    emit_event(turn.app, ClarifyQuestionEvent{sid, tid, call.id, *question});
    // Catches a cancel that came while the question was being stored and sent; the step then ends
    // as cancelled and not as paused.
    PNK_TRY(bool cancelled_after_asking, cancelled_here(i));
    if (cancelled_after_asking) return ToolPhaseEnd::Cancelled;
  }
  // The loop goes on past an asked question so that later ones still get their deferred or error
  // result; the pause takes effect here.
  return question_pending ? ToolPhaseEnd::Paused : ToolPhaseEnd::Continue;
}

}  // namespace pennorak::agent
