#include "ipc/mod.h"

#include <fmt/format.h>

#include "agent/engine_settings.h"
#include "ipc/commands.h"
#include "ipc/results.h"

namespace pennorak::ipc {
namespace {

CommandResult list_models_body(CommandContext&, const nlohmann::json&) { return model_list_json(); }

using K = CommandKind;
constexpr CommandSpec kCommands[] = {
    {"list_models", K::Sync, list_models_body},
    {"list_projects", K::Sync, list_projects},
    {"create_project", K::Sync, create_project},
    {"hide_project", K::Sync, hide_project},
    {"pick_project_directory", K::Async, pick_project_directory},
    {"list_sessions", K::Sync, list_sessions},
    {"create_session", K::Sync, create_session},
    {"update_session", K::Sync, update_session},
    {"delete_session", K::Sync, delete_session},
    {"list_messages", K::Sync, list_messages},
    {"get_session_context_usage", K::Sync, get_session_context_usage},
    {"cancel_turn", K::Sync, cancel_turn},
    {"save_upload", K::Sync, save_upload},
    {"read_attachment_preview", K::Sync, read_attachment_preview},
    {"import_project_file_cmd", K::Sync, import_project_file_cmd},
    {"list_project_files_cmd", K::Sync, list_project_files_cmd},
    {"list_project_dir_cmd", K::Sync, list_project_dir_cmd},
    {"open_project_file", K::Sync, open_project_file},
    {"open_project_root", K::Sync, open_project_root},
    {"reveal_project_file", K::Sync, reveal_project_file},
    {"set_api_key", K::Sync, set_api_key},
    {"has_api_key", K::Sync, has_api_key},
    {"clear_api_key", K::Sync, clear_api_key},
    {"get_web_search_enabled", K::Sync, get_web_search_enabled},
    {"set_web_search_enabled", K::Sync, set_web_search_enabled},
    {"fetch_latest_release_version", K::Async, fetch_latest_release_version},
    {"fetch_provider_balances", K::Async, fetch_provider_balances},
    {"compact_session", K::Async, compact_session},
    {"generate_suggestions", K::Async, generate_suggestions},
    {"send_message", K::Async, send_message},
    {"cancel_clarify", K::Async, cancel_clarify},
    {"submit_clarify_answer", K::Async, submit_clarify_answer},
};

// Every handled call gets exactly one answer, even if a body throws.
CommandResult run_body(const CommandSpec& spec, CommandContext& ctx, const nlohmann::json& args) {
  try {
    return spec.body(ctx, args);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("command {} failed: {}", spec.name, e.what()));
  } catch (...) {
    return std::unexpected(fmt::format("command {} failed", spec.name));
  }
}

}  // namespace

std::span<const CommandSpec> command_table() { return kCommands; }

std::string command_not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

bool invoke_handler(CommandContext& ctx, std::string_view name, const nlohmann::json& args, ReplyFn reply) {
  const CommandSpec* spec = nullptr;
  for (const auto& c : kCommands)
    if (c.name == name) spec = &c;
  if (!spec) return false;
  if (spec->kind == CommandKind::Sync || !ctx.runner) {
    reply(run_body(*spec, ctx, args));
    return true;
  }
  // The task owns copies of everything it needs; the caller may be gone
  // by the time it answers.
  ctx.runner->spawn([ctx, spec, args, reply = std::move(reply)]() mutable { reply(run_body(*spec, ctx, args)); });
  return true;
}

const agent::EngineSettings& engine_settings(const CommandContext& ctx) {
  static const agent::EngineSettings defaults;
  return ctx.engine ? *ctx.engine : defaults;
}

}  // namespace pennorak::ipc
