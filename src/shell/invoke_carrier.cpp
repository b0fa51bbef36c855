/*
 * Runs one named command from the command line and turns its outcome into output text and an exit
 * status. The arguments are parsed and checked before any application state is built; then the
 * dispatcher gets an event handle, a task runner and a callback for the answer. The calling thread
 * waits for that answer, joins the runner, and only then asks the handle whether a turn failed.
 * Failure messages pass through one rewording step, which may look up the session's model in the
 * store. Help requests are answered separately, from the command table.
 */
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
  // One lock covers both the write and the remembered failure, so events sent from different
  // threads can't mix within a line.
  std::lock_guard<std::mutex> l(m_);
  err_ << payload_json << '\n';
  err_.flush();
  // Parsing with exceptions off yields a discarded value for bad text, which fails the object
  // test; the line has been written by then either way.
  auto event_json = nlohmann::json::parse(payload_json, nullptr, false);
  if (event_json.is_object() && event_json.value("kind", "") == "error") {
    const auto message = event_json.find("message");
    // A later error replaces an earlier one, and an error without a string message still counts as
    // a failure.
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
// The services that have keys, in the key drawer's order, by the names it shows.
constexpr ServiceName kServiceNames[] = {
    {"deepseek", "DeepSeek"}, {"mimo", "MiMo"},       {"kimi", "Kimi"},
    {"google", "Google Gemini"}, {"zhipu", "智谱 GLM"}, {"tavily", "Tavily"},
};

const ServiceName* find_service(std::string_view id) {
  for (const auto& s : kServiceNames)
    if (s.id == id) return &s;
  return nullptr;
}

// Objects are ruled out by the caller, so for parsed JSON the final return is reached only by
// null.
std::string_view json_kind_text(const nlohmann::json& v) {
  if (v.is_array()) return "数组";
  if (v.is_string()) return "字符串";
  if (v.is_boolean()) return "布尔值";
  if (v.is_number()) return "数字";
  return "空值";
}

// What follows a failure's title.
constexpr std::string_view kColon = "：";

// The key service of the session a turn command names, when it names one.
std::string session_service(core::AppState& state, const nlohmann::json& args) {
  // An id inside "req" wins; the top-level "sessionId" is tried only when that gave none.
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
  // A store failure, an absent session and an unknown model all end in an empty name, which makes
  // failure_text choose its general wording about the key.
  if (!model) return {};
  const auto* entry = core::find_model_entry(*model);
  if (!entry || entry->provider == core::ModelProvider::Mock) return {};
  return std::string(core::provider_key_of_model(entry->model));
}

}  // namespace

std::string failure_text(const std::string& message, std::string_view service_id,
                         const std::filesystem::path& config_path) {
  if (message == "missing api key") {
    if (service_id.empty()) {
      return "没有找到该会话所用模型服务的 API Key。请在页面的「密钥与服务」中保存，或写入 " + config_path.string() +
             " 的 [api_keys]。";
    }
    // An id outside the table is shown as it stands.
    const auto* service = find_service(service_id);
    return "没有找到 " + std::string(service ? service->name : service_id) +
           " 的 API Key。请在页面的「密钥与服务」中保存，或在 " + config_path.string() + " 的 [api_keys] 下加入一行：\n  " +
           std::string(service_id) + " = \"sk-...\"";
  }
  if (message.starts_with("parse error: ")) return "模型服务返回了无法识别的内容，回复没有完成。\n详情：" + message;
  // "<title>：<the failure's words>", where a cut stream's words are its title.
  if (const auto at = message.find(kColon); at != std::string::npos) {
    const std::string_view title = std::string_view(message).substr(0, at);
    // The separator takes several bytes in UTF-8, hence its size rather than 1. "A：A" becomes "A";
    // "A：B" is returned whole.
    if (std::string_view(message).substr(at + kColon.size()) == title) return std::string(title);
  }
  return message;
}

std::optional<std::string> non_object_refusal(const nlohmann::json& args) {
  if (args.is_object()) return std::nullopt;
  return "参数必须是 JSON 对象（{…}），收到的是" + std::string(json_kind_text(args)) + "。";
}

std::optional<std::string> unknown_service_refusal(std::string_view command, const nlohmann::json& args) {
  if (command != "set_api_key") return std::nullopt;
  const auto provider = args.find("provider");
  // A missing or mistyped key is the command's own refusal.
  if (provider == args.end() || !provider->is_string()) return std::nullopt;
  const auto& id = provider->get_ref<const std::string&>();
  if (find_service(id)) return std::nullopt;
  std::string known;
  for (const auto& s : kServiceNames) known += (known.empty() ? "" : "、") + std::string(s.id);
  return "未知的服务：" + id + "。可用的服务：" + known;
}

core::HtmlPrintResult EventLinesHandle::print_html_to_pdf(const core::HtmlPrintRequest& request) {
  return print_html_in_view(request);
}

std::optional<int> run_invoke_help(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  const auto is_help = [](const std::string& a) { return a == "--help" || a == "-h"; };
  // The flags are looked for in every position, so a misplaced one gets the usage text and status
  // 2 instead of running a command.
  const bool asks = std::any_of(args.begin(), args.end(), [&](const std::string& a) { return is_help(a) || a == "--list"; });
  if (!asks) return std::nullopt;
  const auto commands = ipc::command_table();
  if (args.size() == 1) {
    if (is_help(args[0])) out << kInvokeUsage << "\n\n命令：\n";
    // Names are padded to the longest plus two spaces: with a longest name of 12, one of 9 gets 5
    // spaces.
    std::size_t width = 0;
    for (const auto& c : commands) width = std::max(width, c.name.size());
    for (const auto& c : commands) out << c.name << std::string(width - c.name.size() + 2, ' ') << c.summary << '\n';
    return 0;
  }
  // Only NAME --help passes; "NAME --list" and "--list --help" are refused here.
  if (args.size() != 2 || !is_help(args[1]) || args[0].starts_with("-")) {
    err << kInvokeUsage << '\n';
    return 2;
  }
  const auto it = std::find_if(commands.begin(), commands.end(), [&](const auto& c) { return c.name == args[0]; });
  if (it == commands.end()) {
    out << ipc::command_not_found_text(args[0]) << '\n';
    return 1;
  }
  out << it->name << "：" << it->summary << "\n\n参数：\n  " << it->arguments << "\n\n"
      << (it->kind == ipc::CommandKind::Async ? "这条命令在工作结束后才回答。\n\n" : "")
      << "用法：pennorak invoke " << it->name << " '" << it->arguments << "'\n";
  return 0;
}

int run_invoke(const std::filesystem::path& data_dir, std::string_view name, std::string_view json_args,
               std::ostream& out, std::ostream& err, const agent::EngineSettings* settings) {
  auto args = util::parse_json(json_args.empty() ? std::string_view("{}") : json_args);
  if (!args) {
    err << "参数不是有效的 JSON：" << args.error() << '\n';
    return 2;
  }
  if (auto refused = non_object_refusal(*args)) {
    err << *refused << '\n';
    return 1;
  }
  if (auto refused = unknown_service_refusal(name, *args)) {
    err << *refused << '\n';
    return 1;
  }
  // Reached only with an object that passed both refusals, so a mistyped service never opens the
  // data folder.
  auto state = core::build_app_state(data_dir, tool_registry_builder());
  if (!state) {
    err << "failed to initialize app state: " << state.error() << '\n';
    return 1;
  }
  // Locals are destroyed in reverse order, so the runner goes before the handle and the state that
  // its tasks may use.
  EventLinesHandle handle(err);
  util::TaskRunner runner;
  ipc::CommandContext ctx{*state, &handle, &runner, nullptr, settings ? settings : &program_engine_settings()};

  std::mutex m;
  std::condition_variable cv;
  std::optional<ipc::CommandResult> answer;
  // The callback may run on this thread before invoke_handler returns, or later on another one.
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
    // The predicate lets an answer that is already stored pass without waiting for a notification.
    cv.wait(l, [&] { return answer.has_value(); });
  }
  // Tasks may still be sending events after the answer is in; joining them first means
  // turn_failure below sees the last one.
  runner.join_all();
  const auto explained = [&](const std::string& message) {
    return failure_text(message, session_service(**state, *args), (*state)->secrets.config_path);
  };
  if (!*answer) {
    err << explained(answer->error()) << '\n';
    return 1;
  }
  // The answer is printed even when the turn failed, so status 1 can come with a value on standard
  // output.
  out << **answer << '\n';
  if (auto failed = handle.turn_failure()) {
    err << "本轮对话失败：" << explained(*failed) << '\n';
    return 1;
  }
  return 0;
}

}  // namespace pennorak::shell
