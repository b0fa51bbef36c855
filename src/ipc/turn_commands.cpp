#include "agent/engine_settings.h"
#include "agent/loop_runner.h"
#include "ipc/commands.h"
#include "ipc/requests.h"

namespace pennorak::ipc {
namespace {

const agent::EngineSettings& engine_of(const CommandContext& ctx) {
  static const agent::EngineSettings defaults;
  return ctx.engine ? *ctx.engine : defaults;
}

}  // namespace

CommandResult send_message(CommandContext& ctx, const nlohmann::json& args) {
  auto req = deserialize_send_message_request("send_message", args);
  if (!req) return std::unexpected(req.error());
  agent::SendMessageInput input{std::move(req->session_id), std::move(req->content), {}};
  for (auto& a : req->attachments) input.attachments.push_back({std::move(a.path), std::move(a.mime)});
  auto done = agent::send_message(ctx.app, ctx.state, engine_of(ctx), std::move(input));
  if (!done) return std::unexpected(done.error());
  return std::string("null");
}

}  // namespace pennorak::ipc
