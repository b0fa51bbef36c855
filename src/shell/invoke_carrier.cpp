#include "shell/tools_loader.h"
#include "shell/invoke_carrier.h"
#include "shell/program_engine.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "core/app_state.h"
#include "ipc/mod.h"
#include "shell/print_view.h"
#include "util/json_read.h"

namespace pennorak::shell {
void EventLinesHandle::emit(std::string_view event, const std::string& payload_json) {
  if (event != core::kAgentEventName) return;
  std::lock_guard<std::mutex> l(m_);
  err_ << payload_json << '\n';
  err_.flush();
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
               std::ostream& out, std::ostream& err) {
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
  ipc::CommandContext ctx{*state, &handle, &runner, nullptr, &program_engine_settings()};

  std::mutex m;
  std::condition_variable cv;
  std::optional<ipc::CommandResult> answer;
  bool handled = ipc::invoke_handler(ctx, name, *args, [&](ipc::CommandResult r) {
    std::lock_guard<std::mutex> l(m);
    answer = std::move(r);
    cv.notify_all();
  });
  if (!handled) {
    out << ipc::command_not_found_text(name) << '\n';
    return 1;
  }
  {
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return answer.has_value(); });
  }
  runner.join_all();
  if (*answer) {
    out << **answer << '\n';
    return 0;
  }
  out << answer->error() << '\n';
  return 1;
}

}  // namespace pennorak::shell
