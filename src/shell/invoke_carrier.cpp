#include "shell/tools_loader.h"
#include "shell/invoke_carrier.h"
#include "shell/program_engine.h"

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
