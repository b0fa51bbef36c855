#include "shell/tools_loader.h"
#include "shell/invoke_carrier.h"
#include "shell/program_engine.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/app_state.h"
#include "core/model_catalog.h"
#include "core/store/sessions.h"
#include "core/store_access.h"
#include "ipc/mod.h"
#include "shell/print_view.h"
#include "util/json_read.h"

namespace pennorak::shell {
void EventLinesHandle::emit(std::string_view event, const std::string& payload_json) {
  if (event != core::kAgentEventName) return;
  std::lock_guard<std::mutex> l(m_);
  err_ << payload_json << '\n';
  err_.flush();
  auto event_json = nlohmann::json::parse(payload_json, nullptr, false);
  if (event_json.is_object() && event_json.value("kind", "") == "error") {
    const auto message = event_json.find("message");
    turn_failure_ = message != event_json.end() && message->is_string() ? message->get<std::string>() : "turn failed";
  }
}

std::optional<std::string> EventLinesHandle::turn_failure() {
  std::lock_guard<std::mutex> l(m_);
  return turn_failure_;
}

namespace {

struct ServiceName {
  std::string_view id;
  std::string_view name;
};
constexpr ServiceName kServiceNames[] = {
    {"deepseek", "DeepSeek"}, {"kimi", "Kimi"}, {"mimo", "MiMo"}, {"zhipu", "Zhipu GLM"}, {"google", "Gemini"},
};

// The key service of the session a turn command names, when it names one.
std::string session_service(core::AppState& state, const nlohmann::json& args) {
  const nlohmann::json* id = nullptr;
  if (auto req = args.find("req"); req != args.end() && req->is_object()) {
    if (auto sid = req->find("session_id"); sid != req->end() && sid->is_string()) id = &*sid;
  }
  if (auto sid = args.find("sessionId"); !id && sid != args.end() && sid->is_string()) id = &*sid;
  if (!id) return {};
  auto model = core::with_store(state, [&](core::Db& db) -> std::expected<std::string, std::string> {
    auto session = core::get_session(db, id->get<std::string>());
    if (!session || !*session) return std::unexpected(std::string("no session"));
    return (*session)->model;
  });
  if (!model) return {};
  const auto* entry = core::find_model_entry(*model);
  if (!entry || entry->provider == core::ModelProvider::Mock) return {};
  return std::string(core::provider_key_of_model(entry->model));
}

}  // namespace

std::string failure_text(const std::string& message, std::string_view service_id,
                         const std::filesystem::path& config_path) {
  if (message != "missing api key") return message;
  if (service_id.empty()) {
    return message + " (the session's model service has no API key; save one in the page's key drawer, or add it to " +
           config_path.string() + " under [api_keys])";
  }
  std::string_view name = service_id;
  for (const auto& s : kServiceNames)
    if (s.id == service_id) name = s.name;
  return message + ": no " + std::string(name) + " API key. Save it in the page's key drawer, or add the line\n  " +
         std::string(service_id) + " = \"sk-...\"\nunder [api_keys] in " + config_path.string();
}

core::HtmlPrintResult EventLinesHandle::print_html_to_pdf(const core::HtmlPrintRequest& request) {
  return print_html_in_view(request);
}

std::optional<int> run_invoke_help(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  const auto is_help = [](const std::string& a) { return a == "--help" || a == "-h"; };
  const bool asks = std::any_of(args.begin(), args.end(), [&](const std::string& a) { return is_help(a) || a == "--list"; });
  if (!asks) return std::nullopt;
  const auto commands = ipc::command_table();
  if (args.size() == 1) {
    if (is_help(args[0])) out << kInvokeUsage << "\n\ncommands:\n";
    std::size_t width = 0;
    for (const auto& c : commands) width = std::max(width, c.name.size());
    for (const auto& c : commands) out << c.name << std::string(width - c.name.size() + 2, ' ') << c.summary << '\n';
    return 0;
  }
  if (args.size() != 2 || !is_help(args[1]) || args[0].starts_with("-")) {
    err << kInvokeUsage << '\n';
    return 2;
  }
  const auto it = std::find_if(commands.begin(), commands.end(), [&](const auto& c) { return c.name == args[0]; });
  if (it == commands.end()) {
    out << ipc::command_not_found_text(args[0]) << '\n';
    return 1;
  }
  out << it->name << ": " << it->summary << "\n\narguments:\n  " << it->arguments << "\n\n"
      << (it->kind == ipc::CommandKind::Async ? "It answers when its work has ended.\n\n" : "")
      << "usage: pennorak invoke " << it->name << " '" << it->arguments << "'\n";
  return 0;
}

int run_invoke(const std::filesystem::path& data_dir, std::string_view name, std::string_view json_args,
               std::ostream& out, std::ostream& err, const agent::EngineSettings* settings) {
  auto args = util::parse_json(json_args.empty() ? std::string_view("{}") : json_args);
  if (!args) {
    err << "invalid JSON argument: " << args.error() << '\n';
    return 2;
  }
  auto state = core::build_app_state(data_dir, tool_registry_builder());
  if (!state) {
    err << "failed to initialize app state: " << state.error() << '\n';
    return 1;
  }
  EventLinesHandle handle(err);
  util::TaskRunner runner;
  ipc::CommandContext ctx{*state, &handle, &runner, nullptr, settings ? settings : &program_engine_settings()};

  std::mutex m;
  std::condition_variable cv;
  std::optional<ipc::CommandResult> answer;
  bool handled = ipc::invoke_handler(ctx, name, *args, [&](ipc::CommandResult r) {
    std::lock_guard<std::mutex> l(m);
    answer = std::move(r);
    cv.notify_all();
  });
  if (!handled) {
    err << ipc::command_not_found_text(name) << '\n';
    return 1;
  }
  {
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return answer.has_value(); });
  }
  runner.join_all();
  const auto explained = [&](const std::string& message) {
    return failure_text(message, session_service(**state, *args), (*state)->secrets.config_path);
  };
  if (!*answer) {
    err << explained(answer->error()) << '\n';
    return 1;
  }
  out << **answer << '\n';
  if (auto failed = handle.turn_failure()) {
    err << "turn failed: " << explained(*failed) << '\n';
    return 1;
  }
  return 0;
}

}  // namespace pennorak::shell
