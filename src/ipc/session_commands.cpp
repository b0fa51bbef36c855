/*
 * Handles the session commands: each reads its arguments first and answers with the error text if
 * they do not fit, then does its work and returns JSON text. Commands that use the store do so
 * inside one with_store callback, so their reads and writes share one db handle. Deleting and
 * cancelling also consult session_tasks about running turns. Store errors are converted with
 * text(), while argument, catalogue and task errors are passed on as they are.
 */
#include <fmt/format.h>

#include "core/model_catalog.h"
#include "core/store/clarify.h"
#include "core/store/messages.h"
#include "core/store/sessions.h"
#include "core/store/tool_calls.h"
#include "ipc/commands.h"
#include "ipc/requests.h"
#include "ipc/results.h"
#include "ipc/store_access.h"

namespace pennorak::ipc {
namespace {

const std::string kNull = "null";

// The result points into the string held by s, so s must outlive it. The callers pass members of
// req, which stays alive through the resolve call.
std::optional<std::string_view> view(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

}  // namespace

CommandResult list_sessions(CommandContext& ctx, const nlohmann::json& args) {
  auto project_id = read_string_arg(args, "projectId", "list_sessions");
  if (!project_id) return std::unexpected(project_id.error());
  return with_store(*ctx.state, [&](core::Db& db) -> CommandResult {
    auto list = core::list_project_sessions(db, *project_id);
    if (!list) return std::unexpected(list.error().text());
    return session_list_json(*list);
  });
}

CommandResult create_session(CommandContext& ctx, const nlohmann::json& args) {
  auto req = deserialize_create_session_request("create_session", args);
  if (!req) return std::unexpected(req.error());
  // The catalogue decides before the store is touched.
  auto choice = core::resolve_new_session_model(view(req->model), req->thinking_enabled, view(req->thinking_effort));
  if (!choice) return std::unexpected(choice.error());
  return with_store(*ctx.state, [&](core::Db& db) -> CommandResult {
    // The row gets the resolved model, thinking switch and effort, not the request's own values,
    // which may be absent.
    auto s = core::insert_session(db, req->project_id, req->title, std::string(core::model_id_text(choice->model)),
                                  choice->thinking_enabled,
                                  std::string(core::thinking_effort_text(choice->thinking_effort)));
    if (!s) return std::unexpected(s.error().text());
    return session_json(*s);
  });
}

CommandResult update_session(CommandContext& ctx, const nlohmann::json& args) {
  auto req = deserialize_update_session_request("update_session", args);
  if (!req) return std::unexpected(req.error());
  // The mutex is held from the read to the write, so a conversation cannot
  // begin between the check and the update.
  return with_store(*ctx.state, [&](core::Db& db) -> CommandResult {
    auto stored = core::get_session(db, req->session_id);
    // Two layers to unwrap: the outer one fails when the read fails, the inner one is empty when
    // no such session exists.
    if (!stored) return std::unexpected(stored.error().text());
    if (!*stored) return std::unexpected(std::string(core::kSessionNotFoundText));
    auto begun = core::session_has_conversation(db, req->session_id);
    if (!begun) return std::unexpected(begun.error().text());
    // Copies that start as the request gave them. If the conversation has begun they go to the
    // update in that form; before that the resolved choice replaces all three.
    std::optional<std::string> model = req->model, effort = req->thinking_effort;
    std::optional<bool> thinking = req->thinking_enabled;
    if (!*begun) {
      const auto& s = **stored;
      // The stored settings go in along with the requested ones, so a request that names just an
      // effort can be judged against the model the session has.
      auto choice = core::resolve_session_model_update(s.model, s.thinking_enabled, s.thinking_effort,
                                                        view(req->model), req->thinking_enabled,
                                                        view(req->thinking_effort));
      if (!choice) return std::unexpected(choice.error());
      model = std::string(core::model_id_text(choice->model));
      thinking = choice->thinking_enabled;
      effort = std::string(core::thinking_effort_text(choice->thinking_effort));
    }
    auto updated = core::update_session_settings(db, req->session_id, req->title, model, thinking, effort);
    if (!updated) return std::unexpected(updated.error().text());
    return session_json(*updated);
  });
}

CommandResult delete_session(CommandContext& ctx, const nlohmann::json& args) {
  auto session_id = read_string_arg(args, "sessionId", "delete_session");
  if (!session_id) return std::unexpected(session_id.error());
  // A live turn would go on writing rows of a deleted session.
  if (auto idle = ctx.state->session_tasks->ensure_session_idle(*session_id); !idle)
    return std::unexpected(idle.error());
  return with_store(*ctx.state, [&](core::Db& db) -> CommandResult {
    auto done = core::delete_session_cascade(db, *session_id);
    if (!done) return std::unexpected(done.error().text());
    return kNull;
  });
}

CommandResult list_messages(CommandContext& ctx, const nlohmann::json& args) {
  auto session_id = read_string_arg(args, "sessionId", "list_messages");
  if (!session_id) return std::unexpected(session_id.error());
  return with_store(*ctx.state, [&](core::Db& db) -> CommandResult {
    // The three reads share one with_store call. A failure in one of them ends the command, so the
    // page gets the complete listing or an error, not messages without their tool calls.
    auto messages = core::list_active_messages(db, *session_id);
    if (!messages) return std::unexpected(messages.error().text());
    auto calls = core::list_session_tool_calls(db, *session_id);
    if (!calls) return std::unexpected(calls.error().text());
    auto pending = core::get_clarify_pending(db, *session_id);
    if (!pending) return std::unexpected(pending.error().text());
    MessageList list;
    for (const auto& m : *messages) list.messages.push_back(to_message_record(m));
    list.tool_calls = std::move(*calls);
    list.clarify_pending = std::move(*pending);
    return message_list_json(list);
  });
}

CommandResult get_session_context_usage(CommandContext& ctx, const nlohmann::json& args) {
  auto session_id = read_string_arg(args, "sessionId", "get_session_context_usage");
  if (!session_id) return std::unexpected(session_id.error());
  return with_store(*ctx.state, [&](core::Db& db) -> CommandResult {
    auto session = core::get_session(db, *session_id);
    if (!session) return std::unexpected(session.error().text());
    if (!*session) return std::unexpected(std::string(core::kSessionNotFoundText));
    auto count = core::get_last_token_count(db, *session_id);
    if (!count) return std::unexpected(count.error().text());
    ContextUsage usage;
    usage.used_tokens = count->value_or(0);
    // A model that is not in the catalogue leaves max_tokens at 0, and the next line then answers
    // a ratio of 0 instead of dividing by it.
    if (const auto* entry = core::find_model_entry((*session)->model)) usage.max_tokens = entry->max_context;
    // The cast makes this a floating-point division: 50000 used of 200000 gives 0.25, where
    // integer division would give 0. The ratio is not capped, so it exceeds 1 when more tokens are
    // used than the model's limit.
    usage.ratio = usage.max_tokens == 0 ? 0.0 : static_cast<double>(usage.used_tokens) / usage.max_tokens;
    return context_usage_json(usage);
  });
}

// Needs no with_store here: the session id goes straight to session_tasks, whose error text is
// passed on unchanged.
CommandResult cancel_turn(CommandContext& ctx, const nlohmann::json& args) {
  auto req = deserialize_cancel_turn_request("cancel_turn", args);
  if (!req) return std::unexpected(req.error());
  auto done = ctx.state->session_tasks->cancel_running_turn(req->session_id);
  if (!done) return std::unexpected(done.error());
  return kNull;
}

}  // namespace pennorak::ipc
