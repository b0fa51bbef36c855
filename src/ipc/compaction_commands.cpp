/*
 * Runs a compaction of a session's history when the page asks for one. It first reads what the
 * work needs under the store mutex, then fetches the API key with that mutex released, and only
 * then registers the work as a turn, so refusals up to that point leave no slot to give back. The
 * compaction runs as an agent turn with a fixed id, and its outcome becomes either an error text
 * or the JSON result.
 */
#include "agent/compaction.h"
#include "agent/engine_settings.h"
#include "agent/turn_registration.h"
#include "core/model_catalog.h"
#include "core/session_tasks.h"
#include "core/store/clarify.h"
#include "core/store/messages.h"
#include "core/store/sessions.h"
#include "core/store/settings.h"
#include "core/store/tool_calls.h"
#include "ipc/commands.h"
#include "ipc/requests.h"
#include "ipc/results.h"

namespace pennorak::ipc {
namespace {

// The same id serves all manual compactions; the session id tells them apart.
constexpr const char* kManualCompactTurnId = "manual-compact";
constexpr const char* kClarifyWaitingText = "请先回答当前澄清问题，再发送新消息。";

// What the compaction needs, read before any slot is taken.
struct CompactionSetup {
  core::Session session;
  core::ModelId model = core::ModelId::Mock;
  bool web_search = false;
  std::uint32_t tokens = 0;
};

// Everything is read under one lock, so the session, its history and its token count fit together.
// The lock ends with the return, before the compaction starts.
TextResult<CompactionSetup> read_setup(core::AppState& state, const std::string& session_id) {
  auto db = state.store->lock();
  if (!db) return std::unexpected(db.error());
  auto pending = core::get_clarify_pending(**db, session_id);
  if (!pending) return std::unexpected(pending.error().text());
  // A waiting question refuses the compaction before the session itself is even looked up.
  if (*pending) return std::unexpected(std::string(kClarifyWaitingText));
  auto session = core::get_session(**db, session_id);
  if (!session) return std::unexpected(session.error().text());
  if (!*session) return std::unexpected(std::string(core::kSessionNotFoundText));
  CompactionSetup setup;
  setup.session = std::move(**session);
  auto model = core::parse_model_id(setup.session.model);
  if (!model) return std::unexpected(model.error());
  if (auto callable = core::ensure_model_callable(*model); !callable) return std::unexpected(callable.error());
  setup.model = *model;
  auto web = core::effective_web_search_enabled(state.secrets, **db);
  if (!web) return std::unexpected(web.error());
  setup.web_search = *web;
  auto messages = core::list_active_messages(**db, session_id);
  if (!messages) return std::unexpected(messages.error().text());
  // Unlike the messages above, these include the calls of archived messages.
  auto rows = core::list_session_tool_calls(**db, session_id);
  if (!rows) return std::unexpected(rows.error().text());
  auto stored = core::get_last_token_count(**db, session_id);
  if (!stored) return std::unexpected(stored.error().text());
  // A missing count and a stored 0 are treated alike: both lead to an estimate from the history.
  setup.tokens = stored->value_or(0);
  if (setup.tokens == 0) setup.tokens = agent::estimate_history_tokens(*messages, *rows);
  return setup;
}

}  // namespace

CommandResult compact_session(CommandContext& ctx, const nlohmann::json& args) {
  auto session_id = read_string_arg(args, "sessionId", "compact_session");
  if (!session_id) return std::unexpected(session_id.error());
  core::AppState& state = *ctx.state;
  // Only an early answer that saves the reads below. A task may still start after it, and
  // begin_turn can refuse in its turn.
  if (state.session_tasks->is_session_busy(*session_id)) return std::unexpected(std::string(core::kSessionBusyText));
  auto setup = read_setup(state, *session_id);
  // A refusal here has registered nothing, so there is nothing to release.
  if (!setup) return std::unexpected(setup.error());
  // The key file is read outside the store mutex; a missing key fails at the call.
  std::optional<std::string> api_key;
  // The mock model has no provider key to look up, so its turn carries none.
  if (setup->model != core::ModelId::Mock) {
    auto key = core::get_api_key(state.secrets, std::string(core::provider_key_of_model(setup->model)));
    if (!key) return std::unexpected(key.error().text());
    api_key = std::move(*key);
  }

  auto handle = agent::begin_turn(state, *session_id, kManualCompactTurnId, setup->session.project_id);
  if (!handle) return std::unexpected(handle.error());
  // The result is caught here instead of returned, so that the release below runs on success and
  // on failure alike. The lambda also ends the Turn, with its copy of the cancel handle, before
  // the registration is given up.
  auto compacted = [&] {
    agent::Turn turn;
    turn.app = ctx.app;
    turn.state = ctx.state;
    turn.settings = &engine_settings(ctx);
    turn.session_id = *session_id;
    turn.turn_id = kManualCompactTurnId;
    turn.model = setup->model;
    turn.api_key = std::move(api_key);
    turn.cancel = handle->cancel();
    turn.web_search_enabled = setup->web_search;
    // The stored or estimated count is where the compaction starts from, and is also reported as
    // the size before when nothing is compacted.
    turn.tokens.baseline = setup->tokens;
    return agent::compact_if_needed(turn, {agent::CompactionTrigger::Manual, true, false});
  }();
  handle->release();

  if (!compacted) return std::unexpected(compacted.error());
  const agent::CompactionOutcome& outcome = *compacted;
  // A cancel arrives as an outcome, not as an error, so the check above does not catch it. It is
  // turned into an error text here.
  if (std::holds_alternative<agent::CompactionCancelled>(outcome)) {
    return std::unexpected(std::string(agent::kTurnCancelledText));
  }
  CompactResult result;
  if (auto* done = std::get_if<agent::Compacted>(&outcome)) {
    result.compacted = true;
    result.before_tokens = done->before_tokens;
    result.after_tokens = done->token_count;
  } else {
    // Cancelled and compacted are already ruled out; std::get would throw on any other
    // alternative.
    const auto& not_needed = std::get<agent::CompactionNotNeeded>(outcome);
    result.before_tokens = setup->tokens;
    // The larger value wins, so the size after is never below the size before: 1200 with a
    // baseline of 1500 reports 1200 and 1500, with a baseline of 900 it reports 1200 twice.
    result.after_tokens = std::max(setup->tokens, not_needed.baseline_tokens);
    result.reason = "nothing_to_compact";
  }
  return compact_result_json(result);
}

}  // namespace pennorak::ipc
