/*
 * Maps command names to their bodies through one constant table and delivers each answer through a
 * callback. invoke_handler finds the row, then either runs the body on the caller's thread or
 * hands it to the task runner. Both ways pass through run_body, which turns an exception into an
 * error text, so the callback still gets its answer. The table also describes each command and its
 * arguments, and command_table shares it with other code.
 */
#include "ipc/mod.h"

#include <fmt/format.h>

#include "agent/engine_settings.h"
#include "ipc/commands.h"
#include "ipc/results.h"

namespace pennorak::ipc {
namespace {

// Gives model_list_json the signature that the table asks of a body; neither the context nor the
// arguments are used.
CommandResult list_models_body(CommandContext&, const nlohmann::json&) { return model_list_json(); }

using K = CommandKind;
// Each row holds the name, the kind, the body, a summary and a pattern of the arguments. The
// patterns are only text: a change to a field in requests.cpp must be repeated here by hand.
// Commands with a request record take it under "req" with snake_case fields, while the others take
// camelCase or one-word keys directly. The names must stay unique, since lookup goes by name
// alone.
constexpr CommandSpec kCommands[] = {
    {"list_models", K::Sync, list_models_body, "列出会话可用的模型", "{}"},
    {"list_projects", K::Sync, list_projects, "列出项目", "{}"},
    {"create_project", K::Sync, create_project, "把一个文件夹添加为项目",
     R"({"req": {"name": "<名称>", "root_path": "<已有文件夹的绝对路径>"}})"},
    {"hide_project", K::Sync, hide_project, "从列表中移除项目", R"({"projectId": "<项目 ID>"})"},
    {"pick_project_directory", K::Async, pick_project_directory, "用选择文件夹对话框选一个文件夹", "{}"},
    {"list_sessions", K::Sync, list_sessions, "列出项目的会话", R"({"projectId": "<项目 ID>"})"},
    {"create_session", K::Sync, create_session, "在项目中新建会话",
     R"({"req": {"project_id": "<项目 ID>", "title": "<文本>", "model": "<模型 ID，可省略>", )"
     R"("thinking_enabled": <true 或 false，可省略>, "thinking_effort": "<思考强度，可省略>"}})"},
    {"update_session", K::Sync, update_session, "修改会话的标题、模型或思考设置",
     R"({"req": {"session_id": "<会话 ID>", "title": "<文本，可省略>", "model": "<模型 ID，可省略>", )"
     R"("thinking_enabled": <true 或 false，可省略>, "thinking_effort": "<思考强度，可省略>"}})"},
    {"delete_session", K::Sync, delete_session, "删除会话及其消息", R"({"sessionId": "<会话 ID>"})"},
    {"list_messages", K::Sync, list_messages, "列出会话的消息", R"({"sessionId": "<会话 ID>"})"},
    {"get_session_context_usage", K::Sync, get_session_context_usage,
     "查看会话占用了模型上下文的多少", R"({"sessionId": "<会话 ID>"})"},
    {"cancel_turn", K::Sync, cancel_turn, "停止会话中正在进行的回复", R"({"req": {"session_id": "<会话 ID>"}})"},
    {"save_upload", K::Sync, save_upload, "把附加的图片保存到项目中",
     R"({"req": {"project_id": "<项目 ID>", "filename": "<文件名>", "mime": "<图片类型，如 image/png>", )"
     R"("data_base64": "<文件内容的 Base64>"}})"},
    {"read_attachment_preview", K::Sync, read_attachment_preview, "以 data URL 读取附加的图片",
     R"({"req": {"project_id": "<项目 ID>", "path": "<项目内的相对路径>", "mime": "<图片类型>"}})"},
    {"import_project_file_cmd", K::Sync, import_project_file_cmd, "把文件复制到项目中",
     R"({"req": {"project_id": "<项目 ID>", "filename": "<文件名>", "data_base64": "<文件内容的 Base64>", )"
     R"("on_conflict": "<fail_if_exists、overwrite 或 rename>"}})"},
    {"list_project_files_cmd", K::Sync, list_project_files_cmd, "列出项目的文件",
     R"({"projectId": "<项目 ID>"})"},
    {"list_project_dir_cmd", K::Sync, list_project_dir_cmd, "列出项目中的一个文件夹",
     R"({"projectId": "<项目 ID>", "relativePath": "<项目内的相对文件夹，根目录为空>"})"},
    {"open_project_file", K::Sync, open_project_file, "用系统程序打开项目文件",
     R"({"projectId": "<项目 ID>", "relativePath": "<项目内的相对路径>"})"},
    {"open_project_root", K::Sync, open_project_root, "用系统文件管理器打开项目文件夹",
     R"({"projectId": "<项目 ID>"})"},
    {"reveal_project_file", K::Sync, reveal_project_file, "在文件管理器中显示项目文件",
     R"({"projectId": "<项目 ID>", "relativePath": "<项目内的相对路径>"})"},
    {"set_api_key", K::Sync, set_api_key, "保存服务的 API Key",
     R"({"provider": "<服务 ID，如 deepseek>", "apiKey": "<密钥>"})"},
    {"has_api_key", K::Sync, has_api_key, "查看服务是否有 API Key", R"({"provider": "<服务 ID>"})"},
    {"get_api_key_source", K::Sync, get_api_key_source,
     "查看服务的 API Key 从哪里读取（keychain、config_file 或 none）", R"({"provider": "<服务 ID>"})"},
    {"clear_api_key", K::Sync, clear_api_key, "清除服务的 API Key", R"({"provider": "<服务 ID>"})"},
    {"get_web_search_enabled", K::Sync, get_web_search_enabled, "查看 Web 搜索是否开启", "{}"},
    {"set_web_search_enabled", K::Sync, set_web_search_enabled, "开启或关闭 Web 搜索",
     R"({"enabled": <true 或 false>})"},
    {"fetch_latest_release_version", K::Async, fetch_latest_release_version, "查询是否有新版本",
     "{}"},
    {"fetch_provider_balances", K::Async, fetch_provider_balances, "查询已配置 Key 的服务的余额",
     "{}"},
    {"compact_session", K::Async, compact_session, "压缩会话的较早消息，腾出上下文",
     R"({"sessionId": "<会话 ID>"})"},
    {"generate_suggestions", K::Async, generate_suggestions, "为会话推荐接下来可问的问题",
     R"({"req": {"session_id": "<会话 ID>", "kind": "<starter 或 followup>"}})"},
    {"send_message", K::Async, send_message, "发送消息，并运行助手的这一轮回复直到结束",
     R"({"req": {"session_id": "<会话 ID>", "content": "<文本>", )"
     R"("attachments": [{"path": "<项目内的图片相对路径>", "mime": "<图片类型>"}]}})"},
    {"cancel_clarify", K::Async, cancel_clarify, "取消会话中等待回答的澄清问题",
     R"({"req": {"session_id": "<会话 ID>"}})"},
    {"submit_clarify_answer", K::Async, submit_clarify_answer, "回答会话中等待的澄清问题，并继续这一轮回复",
     R"({"req": {"session_id": "<会话 ID>", "question_id": "<问题 ID>", "selected": ["<选项 ID>"], )"
     R"("custom": "<文本，可省略>"}})"},
};

// Every handled call gets exactly one answer, even if a body throws.
CommandResult run_body(const CommandSpec& spec, CommandContext& ctx, const nlohmann::json& args) {
  // An exception that left the body would skip the reply on the caller's thread, and in a spawned
  // task it would escape into the runner.
  try {
    return spec.body(ctx, args);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("command {} failed: {}", spec.name, e.what()));
  } catch (...) {
    // A thrown value that is not a std::exception has no text to add, so only the command is
    // named.
    return std::unexpected(fmt::format("command {} failed", spec.name));
  }
}

}  // namespace

// The table has static storage, so the span and the texts in it stay valid for the whole run.
std::span<const CommandSpec> command_table() { return kCommands; }

std::string command_not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

// A spawned task copies the context, and its shared pointer keeps the state alive until the
// answer. The app, runner, opener and engine members are plain pointers, so the objects behind
// them must outlive the task. The task's lambda is mutable because run_body takes the copied
// context by non-const reference and the stored reply is its own.
bool invoke_handler(CommandContext& ctx, std::string_view name, const nlohmann::json& args, ReplyFn reply) {
  const CommandSpec* spec = nullptr;
  // The pointer leads into the constant table and not to a copy, so a task can keep it after this
  // function returns.
  for (const auto& c : kCommands)
    if (c.name == name) spec = &c;
  // Leaves before the reply is used, so the caller has to report an unknown name itself.
  if (!spec) return false;
  // An asynchronous command also runs right here when the context has no runner. The caller is
  // then blocked until the body ends and has its answer before the return.
  if (spec->kind == CommandKind::Sync || !ctx.runner) {
    reply(run_body(*spec, ctx, args));
    return true;
  }
  // The task owns copies of everything it needs; the caller may be gone
  // by the time it answers.
  ctx.runner->spawn([ctx, spec, args, reply = std::move(reply)]() mutable { reply(run_body(*spec, ctx, args)); });
  // True means that the command was found and handed over, not that it succeeded. A failure in the
  // body arrives only through the reply.
  return true;
}

const agent::EngineSettings& engine_settings(const CommandContext& ctx) {
  // Built once, on the first call, and kept for the whole run, so the returned reference stays
  // valid. When the context has its own settings, the reference lasts only as long as that object.
  static const agent::EngineSettings defaults;
  return ctx.engine ? *ctx.engine : defaults;
}

}  // namespace pennorak::ipc
