#include "shell/tool_carrier.h"

#include "shell/invoke_carrier.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "agent/engine_settings.h"
#include "agent/loop_tool_batch.h"
#include "agent/tool_args.h"
#include "core/app_state.h"
#include "core/model_catalog.h"
#include "ipc/mod.h"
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
      if (i + 1 >= args.size()) return std::unexpected(a + " 后面缺少值");
      const std::string& value = args[++i];
      if (a == "--project") {
        project = value;
      } else {
        auto model = core::parse_model_id(value);
        if (!model) return std::unexpected(model.error());
        inv.model = *model;
      }
    } else if (a.starts_with("--")) {
      return std::unexpected("未知的选项：" + a);
    } else {
      positional.push_back(a);
    }
  }
  if (positional.empty() || positional.size() > 2) return std::unexpected(std::string());
  if (!project) return std::unexpected("缺少 --project 目录");
  std::error_code ec;
  fs::path root = fs::canonical(*project, ec);
  if (ec || !fs::is_directory(root, ec)) return std::unexpected("不是文件夹：" + *project);
  // The same roots as a project of the page's: never "/" or a system folder.
  if (auto checked = ipc::check_project_root(root.string()); !checked) return std::unexpected(checked.error());
  inv.name = positional[0];
  inv.json_args = positional.size() == 2 ? positional[1] : "{}";
  inv.project = root;
  return inv;
}

// What the model would read, as a person reads it: a text answer as
// itself, a tool error by its display text, anything else as JSON.
std::string answer_text(const std::string& result_json, bool ok) {
  // Only a string, or the one-key object of an error, reads otherwise: a
  // large object or array answer is printed without being parsed again.
  const auto first = result_json.find_first_not_of(" \t\r\n");
  if (first == std::string::npos || result_json[first] != (ok ? '"' : '{')) return result_json;
  auto value = util::parse_json(result_json);
  if (!value) return result_json;
  if (ok && value->is_string()) return value->get<std::string>();
  if (!ok && value->is_object() && value->size() == 1 && value->contains("error") && (*value)["error"].is_string())
    return (*value)["error"].get<std::string>();
  return result_json;
}

// The description the registry holds (a turn's text one where a tool has
// only those).
std::string_view description_of(const tools::ToolSpec& spec) {
  return spec.description.empty() ? spec.turn_description_text : spec.description;
}

// The first sentence of the description, on one line. A full stop ends it
// only outside brackets and after a word that is no abbreviation ("e.g.",
// "i.e." hold a dot of their own), so "(e.g. report/…)" stays whole.
std::string summary_of(const tools::ToolSpec& spec) {
  std::string_view d = description_of(spec);
  int depth = 0;
  std::size_t word = 0;  // where the word before the current character starts
  for (std::size_t i = 0; i < d.size(); ++i) {
    const char c = d[i];
    if (c == '\n') return std::string(d.substr(0, i));
    if (c == ' ') word = i + 1;
    if (c == '(' || c == '[') ++depth;
    if ((c == ')' || c == ']') && depth > 0) --depth;
    if (depth > 0) continue;
    if (d.substr(i).starts_with("。")) return std::string(d.substr(0, i + std::string_view("。").size()));
    const bool abbreviation = d.substr(word, i - word).find('.') != std::string_view::npos;
    if (c == '.' && i + 1 < d.size() && d[i + 1] == ' ' && !abbreviation) return std::string(d.substr(0, i + 1));
  }
  return std::string(d);
}

}  // namespace

std::optional<int> run_tool_help(std::span<const std::string> args, const core::ToolRegistryBuilder& build,
                                 std::ostream& out, std::ostream& err) {
  bool list = false, help = false;
  std::vector<std::string_view> names;
  for (const auto& a : args) {
    if (a == "--list") {
      list = true;
    } else if (a == "--help" || a == "-h") {
      help = true;
    } else if (!a.starts_with("--")) {
      names.push_back(a);
    }
  }
  if (!list && !help) return std::nullopt;
  if ((list && (help || !names.empty())) || names.size() > 1 || args.size() != names.size() + 1) {
    err << kToolUsage << '\n';
    return 2;
  }
  if (help && names.empty()) {
    out << kToolUsage << '\n';
    return 0;
  }
  auto registry = build ? build() : nullptr;
  if (!registry) {
    err << "这个版本的程序没有附带工具\n";
    return 1;
  }
  if (list) {
    std::size_t width = 0;
    for (const auto& spec : registry->specs) width = std::max(width, spec.name.size());
    for (const auto& spec : registry->specs)
      out << spec.name << std::string(width - spec.name.size() + 2, ' ') << summary_of(spec) << '\n';
    return 0;
  }
  const tools::ToolSpec* spec = tools::find_tool(*registry, names[0]);
  if (!spec) {
    out << tools::ToolError::unknown_tool(std::string(names[0])).text() << '\n';
    return 1;
  }
  out << spec->name << " (" << spec->label << ")\n\n"
      << description_of(*spec) << "\n\n"
      << "参数（JSON Schema）：\n"
      << spec->parameters.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n\n"
      << "用法：pennorak tool " << spec->name << " 'JSON' --project 目录 [--model 模型ID]\n";
  return 0;
}

int run_tool_command(const fs::path& data_dir, std::span<const std::string> args, std::ostream& out,
                     std::ostream& err, std::shared_ptr<std::atomic<bool>> interrupt) {
  if (auto answered = run_tool_help(args, tool_registry_builder(), out, err)) return *answered;
  auto inv = parse_args(args);
  if (!inv) {
    if (!inv.error().empty()) err << inv.error() << '\n';
    err << kToolUsage << '\n';
    return 2;
  }
  // The call is known: its module and engine host load while the state is built.
  auto ready = std::make_shared<jsc::ReadyHosts>(jsc::ReadyHosts::Refill::No);
  prepare_tool_call(inv->name, inv->json_args, ready.get(), inv->project);
  auto state = core::build_app_state(data_dir, tool_registry_builder());
  if (!state) {
    err << "failed to initialize app state: " << state.error() << '\n';
    return 1;
  }
  (*state)->ready_hosts = std::move(ready);
  const tools::ToolSpec* spec = tools::find_tool(*(*state)->tool_registry(), inv->name);
  if (!spec) {
    out << tools::ToolError::unknown_tool(inv->name).text() << '\n';
    return 1;
  }

  agent::PreparedToolCall call;
  call.spec = spec;
  call.id = "call_" + util::new_uuid_v4();
  call.type = "function";
  call.name = inv->name;
  call.arguments = inv->json_args;
  if (auto parsed = agent::parse_tool_arguments(call.name, call.arguments)) {
    // A turn hands a tool whatever the model wrote; a person typing an
    // array or a bare value meant something else, and is told so.
    if (auto refused = non_object_refusal(*parsed)) {
      out << *refused << '\n';
      return 1;
    }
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

  // Ctrl-C cancels the call as a turn's cancel would. A signal handler can
  // only set the flag, so it is looked at every 50 ms; the end of the call
  // wakes the watcher at once.
  std::jthread watcher;
  if (interrupt) try {
    watcher = std::jthread([&](std::stop_token stop) {
      std::mutex m;
      std::condition_variable_any wake;
      std::unique_lock lock(m);
      while (!stop.stop_requested()) {
        if (wake.wait_for(lock, stop, std::chrono::milliseconds(50), [&] { return interrupt->load(); })) {
          cancel->cancel();
          return;
        }
      }
    });
  } catch (const std::system_error&) {
    // A call that Ctrl-C could not cancel is not started.
    out << "execution error: memory ran short: no thread could be started to watch for Ctrl-C" << '\n';
    return 1;
  }
  agent::ToolOutcome outcome = agent::run_tool_call(turn, call);
  if (watcher.joinable()) {
    watcher.request_stop();
    watcher.join();
  }

  out << answer_text(outcome.result_json, outcome.ok) << '\n';
  return outcome.ok ? 0 : 1;
}

}  // namespace pennorak::shell
