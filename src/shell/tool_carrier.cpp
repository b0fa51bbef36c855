#include "shell/tool_carrier.h"

#include "shell/invoke_carrier.h"

#include <chrono>
#include <optional>
#include <thread>

#include "agent/engine_settings.h"
#include "agent/loop_tool_batch.h"
#include "agent/tool_args.h"
#include "core/app_state.h"
#include "core/model_catalog.h"
#include "shell/tools_loader.h"
#include "tools/registry.h"
#include "tools/tool_error.h"
#include "util/cancel.h"
#include "util/json_read.h"
#include "util/uuid.h"

namespace pennorak::shell {
namespace {

namespace fs = std::filesystem;

// Lock owner and scratch-folder name of calls made from the command line.
constexpr const char* kCliOwner = "cli";


struct ToolInvocation {
  std::string name;
  std::string json_args;
  fs::path project;
  core::ModelId model = core::ModelId::Mock;
};

std::expected<ToolInvocation, std::string> parse_args(std::span<const std::string> args) {
  ToolInvocation inv;
  std::vector<std::string> positional;
  std::optional<std::string> project;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--project" || a == "--model") {
      if (i + 1 >= args.size()) return std::unexpected(a + " needs a value");
      const std::string& value = args[++i];
      if (a == "--project") {
        project = value;
      } else {
        auto model = core::parse_model_id(value);
        if (!model) return std::unexpected(model.error());
        inv.model = *model;
      }
    } else if (a.starts_with("--")) {
      return std::unexpected("unknown option: " + a);
    } else {
      positional.push_back(a);
    }
  }
  if (positional.empty() || positional.size() > 2) return std::unexpected(std::string());
  if (!project) return std::unexpected("--project is required");
  std::error_code ec;
  fs::path root = fs::canonical(*project, ec);
  if (ec || !fs::is_directory(root, ec)) return std::unexpected("not a folder: " + *project);
  inv.name = positional[0];
  inv.json_args = positional.size() == 2 ? positional[1] : "{}";
  inv.project = root;
  return inv;
}

// What the model would read, as a person reads it: a text answer as
// itself, a tool error by its display text, anything else as JSON.
std::string answer_text(const std::string& result_json, bool ok) {
  auto value = util::parse_json(result_json);
  if (!value) return result_json;
  if (ok && value->is_string()) return value->get<std::string>();
  if (!ok && value->is_object() && value->size() == 1 && value->contains("error") && (*value)["error"].is_string())
    return (*value)["error"].get<std::string>();
  return result_json;
}

}  // namespace

int run_tool_command(const fs::path& data_dir, std::span<const std::string> args, std::ostream& out,
                     std::ostream& err, std::shared_ptr<std::atomic<bool>> interrupt) {
  auto inv = parse_args(args);
  if (!inv) {
    if (!inv.error().empty()) err << inv.error() << '\n';
    err << kToolUsage << '\n';
    return 2;
  }
  auto state = core::build_app_state(data_dir, tool_registry_builder());
  if (!state) {
    err << "failed to initialize app state: " << state.error() << '\n';
    return 1;
  }
  if (!tools::find_tool(*(*state)->tool_registry(), inv->name)) {
    out << tools::ToolError::unknown_tool(inv->name).text() << '\n';
    return 1;
  }

  agent::PreparedToolCall call;
  call.id = "call_" + util::new_uuid_v4();
  call.type = "function";
  call.name = inv->name;
  call.arguments = inv->json_args;
  if (auto parsed = agent::parse_tool_arguments(call.name, call.arguments)) {
    call.args = std::move(*parsed);
  } else {
    call.args_error = std::move(parsed.error());
  }

  EventLinesHandle handle(err);
  agent::EngineSettings settings;
  util::CancelFlag cancel = util::new_cancel_flag();
  agent::Turn turn;
  turn.app = &handle;
  turn.state = *state;
  turn.settings = &settings;
  turn.project_id = kCliOwner;
  turn.session_id = kCliOwner;
  turn.turn_id = util::new_uuid_v4();
  turn.session_title = "pennorak tool";
  turn.project_root = inv->project;
  turn.model = inv->model;
  turn.cancel = cancel;
  turn.held_file_locks = core::new_held_file_locks();

  // Ctrl-C cancels the call as a turn's cancel would.
  std::atomic<bool> done{false};
  std::jthread watcher;
  if (interrupt) {
    watcher = std::jthread([&] {
      while (!done.load()) {
        if (interrupt->load()) {
          cancel->cancel();
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  agent::ToolOutcome outcome = agent::run_tool_call(turn, call);
  done.store(true);
  if (watcher.joinable()) watcher.join();

  out << answer_text(outcome.result_json, outcome.ok) << '\n';
  return outcome.ok ? 0 : 1;
}

}  // namespace pennorak::shell
