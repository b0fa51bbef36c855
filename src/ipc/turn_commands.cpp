/*
 * Passes three conversation commands on to the agent engine: sending a message, answering a
 * waiting question and cancelling it. Each one deserializes its request, hands the engine the app,
 * state, settings and runner, and answers null on success or the error text of the step that
 * failed.
 */
#include "agent/clarify_interaction.h"
#include "agent/engine_settings.h"
#include "agent/loop_runner.h"
#include "ipc/commands.h"
#include "ipc/requests.h"

namespace pennorak::ipc {
CommandResult send_message(CommandContext& ctx, const nlohmann::json& args) {
  auto req = deserialize_send_message_request("send_message", args);
  if (!req) return std::unexpected(req.error());
  // The request is handed over with std::move, so req must not be read after this call.
  auto done = agent::send_message(ctx.app, ctx.state, engine_settings(ctx), ctx.runner, std::move(*req));
  if (!done) return std::unexpected(done.error());
  return std::string("null");
}

CommandResult submit_clarify_answer(CommandContext& ctx, const nlohmann::json& args) {
  auto req = deserialize_submit_clarify_answer_request("submit_clarify_answer", args);
  if (!req) return std::unexpected(req.error());
  auto done = agent::submit_clarify_answer(ctx.app, ctx.state, engine_settings(ctx), ctx.runner, *req);
  if (!done) return std::unexpected(done.error());
  return std::string("null");
}

CommandResult cancel_clarify(CommandContext& ctx, const nlohmann::json& args) {
  auto req = deserialize_cancel_clarify_request("cancel_clarify", args);
  if (!req) return std::unexpected(req.error());
  auto done = agent::cancel_clarify(ctx.app, ctx.state, engine_settings(ctx), ctx.runner, req->session_id);
  if (!done) return std::unexpected(done.error());
  return std::string("null");
}

}  // namespace pennorak::ipc
