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
    {"list_models", K::Sync, list_models_body, "List the models a session can use", "{}"},
    {"list_projects", K::Sync, list_projects, "List the projects", "{}"},
    {"create_project", K::Sync, create_project, "Add a folder as a project",
     R"({"req": {"name": "<text>", "root_path": "<absolute path of an existing folder>"}})"},
    {"hide_project", K::Sync, hide_project, "Hide a project from the list", R"({"projectId": "<project id>"})"},
    {"pick_project_directory", K::Async, pick_project_directory, "Ask for a folder with the folder dialog", "{}"},
    {"list_sessions", K::Sync, list_sessions, "List a project's sessions", R"({"projectId": "<project id>"})"},
    {"create_session", K::Sync, create_session, "Start a session in a project",
     R"({"req": {"project_id": "<project id>", "title": "<text>", "model": "<model id, optional>", )"
     R"("thinking_enabled": <true or false, optional>, "thinking_effort": "<effort, optional>"}})"},
    {"update_session", K::Sync, update_session, "Change a session's title, model or thinking settings",
     R"({"req": {"session_id": "<session id>", "title": "<text, optional>", "model": "<model id, optional>", )"
     R"("thinking_enabled": <true or false, optional>, "thinking_effort": "<effort, optional>"}})"},
    {"delete_session", K::Sync, delete_session, "Delete a session with its messages", R"({"sessionId": "<session id>"})"},
    {"list_messages", K::Sync, list_messages, "List a session's messages", R"({"sessionId": "<session id>"})"},
    {"get_session_context_usage", K::Sync, get_session_context_usage,
     "Tell how much of its model's context a session uses", R"({"sessionId": "<session id>"})"},
    {"cancel_turn", K::Sync, cancel_turn, "Cancel a session's running turn", R"({"req": {"session_id": "<session id>"}})"},
    {"save_upload", K::Sync, save_upload, "Save an attached image into the project",
     R"({"req": {"project_id": "<project id>", "filename": "<file name>", "mime": "<image type, e.g. image/png>", )"
     R"("data_base64": "<the file's bytes in Base64>"}})"},
    {"read_attachment_preview", K::Sync, read_attachment_preview, "Read an attached image as a data URL",
     R"({"req": {"project_id": "<project id>", "path": "<project-relative path>", "mime": "<image type>"}})"},
    {"import_project_file_cmd", K::Sync, import_project_file_cmd, "Copy a file into the project",
     R"({"req": {"project_id": "<project id>", "filename": "<file name>", "data_base64": "<the file's bytes in Base64>", )"
     R"("on_conflict": "<fail_if_exists, overwrite or rename>"}})"},
    {"list_project_files_cmd", K::Sync, list_project_files_cmd, "List the project's files",
     R"({"projectId": "<project id>"})"},
    {"list_project_dir_cmd", K::Sync, list_project_dir_cmd, "List one folder of the project",
     R"({"projectId": "<project id>", "relativePath": "<project-relative folder, empty for the root>"})"},
    {"open_project_file", K::Sync, open_project_file, "Open a project file with the system's program",
     R"({"projectId": "<project id>", "relativePath": "<project-relative path>"})"},
    {"open_project_root", K::Sync, open_project_root, "Open the project's folder with the system's file manager",
     R"({"projectId": "<project id>"})"},
    {"reveal_project_file", K::Sync, reveal_project_file, "Show a project file in the file manager",
     R"({"projectId": "<project id>", "relativePath": "<project-relative path>"})"},
    {"set_api_key", K::Sync, set_api_key, "Store a service's API key",
     R"({"provider": "<service id, e.g. deepseek>", "apiKey": "<key>"})"},
    {"has_api_key", K::Sync, has_api_key, "Tell whether a service has an API key", R"({"provider": "<service id>"})"},
    {"get_api_key_source", K::Sync, get_api_key_source,
     "Tell where a service's API key is read from (keychain, config_file or none)", R"({"provider": "<service id>"})"},
    {"clear_api_key", K::Sync, clear_api_key, "Remove a service's API key", R"({"provider": "<service id>"})"},
    {"get_web_search_enabled", K::Sync, get_web_search_enabled, "Tell whether web search is on", "{}"},
    {"set_web_search_enabled", K::Sync, set_web_search_enabled, "Turn web search on or off",
     R"({"enabled": <true or false>})"},
    {"fetch_latest_release_version", K::Async, fetch_latest_release_version, "Ask whether a newer version exists",
     "{}"},
    {"fetch_provider_balances", K::Async, fetch_provider_balances, "Fetch the balances of the services with a key",
     "{}"},
    {"compact_session", K::Async, compact_session, "Summarise a session's older messages to free context",
     R"({"sessionId": "<session id>"})"},
    {"generate_suggestions", K::Async, generate_suggestions, "Propose questions to ask next in a session",
     R"({"req": {"session_id": "<session id>", "kind": "<starter or followup>"}})"},
    {"send_message", K::Async, send_message, "Send a message and run the agent's turn to its end",
     R"({"req": {"session_id": "<session id>", "content": "<text>", )"
     R"("attachments": [{"path": "<project-relative image path>", "mime": "<image type>"}]}})"},
    {"cancel_clarify", K::Async, cancel_clarify, "Dismiss a session's waiting question",
     R"({"req": {"session_id": "<session id>"}})"},
    {"submit_clarify_answer", K::Async, submit_clarify_answer, "Answer a session's waiting question and go on with its turn",
     R"({"req": {"session_id": "<session id>", "question_id": "<question id>", "selected": ["<option id>"], )"
     R"("custom": "<text, optional>"}})"},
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
