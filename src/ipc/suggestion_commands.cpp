/*
 * Answers one command: reads session and kind from the request, has the engine produce the
 * suggestions and returns the list as JSON text; a failure at either step ends it early.
 */
#include "agent/engine_settings.h"
#include "agent/suggest.h"
#include "ipc/commands.h"
#include "ipc/requests.h"
#include "util/json_write.h"

namespace pennorak::ipc {

CommandResult generate_suggestions(CommandContext& ctx, const nlohmann::json& args) {
  auto req = deserialize_generate_suggestions_request("generate_suggestions", args);
  if (!req) return std::unexpected(req.error());
  auto list = agent::generate_suggestions(ctx.state, engine_settings(ctx), req->session_id, req->kind);
  if (!list) return std::unexpected(list.error());
  return util::to_json_text(nlohmann::json(*list));
}

}  // namespace pennorak::ipc
