#pragma once
// The command table: the 33 names the page may call, their arguments and
// bodies. Synchronous commands answer before invoke_handler returns;
// asynchronous ones answer when their task ends.
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "core/app_handle.h"
#include "util/task_runner.h"

namespace pennorak::core {
struct AppState;
class SystemOpener;
}

namespace pennorak::agent {
struct EngineSettings;
}

namespace pennorak::ipc {

using core::AppHandle;
using core::kAgentEventName;

// A command's answer: the JSON text of its value, or one error text.
using CommandResult = std::expected<std::string, std::string>;
using ReplyFn = std::function<void(CommandResult)>;

struct CommandContext {
  std::shared_ptr<core::AppState> state;
  AppHandle* app = nullptr;
  util::TaskRunner* runner = nullptr;
  core::SystemOpener* opener = nullptr;  // nullptr: the desktop's opener
  const agent::EngineSettings* engine = nullptr;  // nullptr: the built-in services
};

// The context's engine settings, or the built-in services' when it has none.
const agent::EngineSettings& engine_settings(const CommandContext& ctx);

enum class CommandKind { Sync, Async };

struct CommandSpec {
  std::string_view name;
  CommandKind kind;
  CommandResult (*body)(CommandContext& ctx, const nlohmann::json& args);
  std::string_view summary;    // one line, for `invoke --list`
  std::string_view arguments;  // the argument object, as JSON with <placeholders>
};

std::span<const CommandSpec> command_table();

// True when the name is one of the 33 commands (the reply is then called
// exactly once); false otherwise, and the reply is never called.
bool invoke_handler(CommandContext& ctx, std::string_view name, const nlohmann::json& args, ReplyFn reply);

// A folder the user picked as a project root: absolute, existing, a folder
// (a link to one counts), and neither "/" nor a system folder, since a tool
// may read and write anything under it. A relative text would depend on
// the program's working folder.
std::expected<void, std::string> check_project_root(const std::string& root);

// The shell's text for a name that no command answers.
std::string command_not_found_text(std::string_view name);

}  // namespace pennorak::ipc
