#pragma once
// The bodies behind the command table, one per command name.
#include <nlohmann/json.hpp>

#include "ipc/mod.h"

namespace pennorak::ipc {

#define PNK_COMMAND(name) CommandResult name(CommandContext& ctx, const nlohmann::json& args)

// Projects.
PNK_COMMAND(list_projects);
PNK_COMMAND(create_project);
PNK_COMMAND(hide_project);
PNK_COMMAND(pick_project_directory);
// Sessions and messages.
PNK_COMMAND(list_sessions);
PNK_COMMAND(create_session);
PNK_COMMAND(update_session);
PNK_COMMAND(delete_session);
PNK_COMMAND(list_messages);
PNK_COMMAND(get_session_context_usage);
PNK_COMMAND(cancel_turn);
// Turns (turn_commands.cpp).
PNK_COMMAND(send_message);
// Compaction on request (compaction_commands.cpp).
PNK_COMMAND(compact_session);
// Clarification answers (turn_commands.cpp).
PNK_COMMAND(submit_clarify_answer);
PNK_COMMAND(cancel_clarify);
// Suggested next questions (suggestion_commands.cpp).
PNK_COMMAND(generate_suggestions);
// API keys and settings.
PNK_COMMAND(set_api_key);
PNK_COMMAND(has_api_key);
PNK_COMMAND(get_api_key_source);
PNK_COMMAND(clear_api_key);
PNK_COMMAND(get_web_search_enabled);
PNK_COMMAND(set_web_search_enabled);
// Uploads and project files.
PNK_COMMAND(save_upload);
PNK_COMMAND(read_attachment_preview);
PNK_COMMAND(import_project_file_cmd);
PNK_COMMAND(list_project_files_cmd);
PNK_COMMAND(list_project_dir_cmd);
PNK_COMMAND(open_project_file);
PNK_COMMAND(open_project_root);
PNK_COMMAND(reveal_project_file);
// Balances and the update check.
PNK_COMMAND(fetch_provider_balances);
PNK_COMMAND(fetch_latest_release_version);

#undef PNK_COMMAND

}  // namespace pennorak::ipc
