// Pennorak entry point: picks the carrier from the command line.
#include <sys/prctl.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "shell/tools_loader.h"
#include "core/app_state.h"
#include "core/data_dir.h"
#include "core/instance_lock.h"
#include "ipc/updater.h"
#include "jsc/host_process.h"
#include "shell/app_config.h"
#include "shell/invoke_carrier.h"
#include "shell/process_restart.h"
#include "shell/serve_carrier.h"
#include "shell/serve_module.h"
#include "shell/tool_carrier.h"
#include "shell/window_module.h"

namespace {

// Set by SIGINT/SIGTERM; the serve carrier polls it.
std::shared_ptr<std::atomic<bool>> g_stop = std::make_shared<std::atomic<bool>>(false);

void request_stop(int) { g_stop->store(true); }

// What a restart of the serve carrier starts again with: the same port and
// token, so the open page reconnects.
struct ServeRun {
  std::uint16_t port = 0;
  std::string token;
};

void print_usage(std::FILE* out) {
  auto dir = pennorak::core::resolve_app_data_dir();
  std::fprintf(out,
               "用法：\n"
               "  pennorak                            打开窗口（没有显示器时改为向浏览器提供页面）\n"
               "  pennorak --serve [--port 端口]      在 127.0.0.1 上向浏览器提供页面（用给定的端口，否则用数据\n"
               "                                      目录自己的端口），并打印页面的网址\n"
               "  pennorak invoke 命令名 ['JSON']     运行一条命令：回答输出到标准输出，事件输出到标准错误\n"
               "  pennorak invoke --list              列出全部命令\n"
               "  pennorak invoke 命令名 --help       查看命令的参数对象\n"
               "  pennorak tool 工具名 'JSON' --project 目录 [--model 模型ID]\n"
               "                                      像对话中的一步那样调用一次工具\n"
               "  pennorak tool --list                列出全部工具\n"
               "  pennorak tool 工具名 --help         查看工具的说明和参数\n"
               "  pennorak --help | --version\n"
               "数据目录：%s\n",
               dir ? dir->c_str() : "$XDG_DATA_HOME/com.zentrova.pennorak（找不到主目录）");
}

// `--serve [--port N]`: the serve carrier; its one line on standard output
// is the URL.
int run_serve(const std::filesystem::path& dir, int argc, char** argv, ServeRun& run) {
  long port = 0;
  bool port_given = false;
  for (int i = 2; i < argc; ++i) {
    std::string_view a(argv[i]);
    if (a == "--port" && i + 1 < argc) {
      port_given = true;
      char* end = nullptr;
      port = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || port < 0 || port > 65535) {
        std::fprintf(stderr, "无效的端口：%s\n", argv[i]);
        return 2;
      }
    } else {
      std::fprintf(stderr, "未知的选项：%s\n", argv[i]);
      print_usage(stderr);
      return 2;
    }
  }
  // The HTTP server comes with the serve module, loaded only here.
  auto serve_module = pennorak::shell::load_serve_module();
  if (!serve_module) {
    std::fprintf(stderr, "%s\n", serve_module.error().c_str());
    return 1;
  }
  auto state = pennorak::core::build_app_state(
      dir, pennorak::shell::tool_registry_builder(pennorak::shell::ToolModules::WarmInBackground));
  if (!state) {
    std::fprintf(stderr, "failed to initialize app state: %s\n", state.error().c_str());
    return 1;
  }
  // A running program keeps an engine host ready for the next call.
  (*state)->ready_hosts = std::make_shared<pennorak::jsc::ReadyHosts>(pennorak::jsc::ReadyHosts::Refill::Yes);
  pennorak::ipc::spawn_updater_cleanup();
  std::signal(SIGINT, request_stop);
  std::signal(SIGTERM, request_stop);
  pennorak::shell::ServeOptions opts;
  opts.port = static_cast<std::uint16_t>(port);
  // Without --port the data folder keeps one port from run to run.
  if (!port_given) opts.port_file = pennorak::shell::serve_port_file(dir);
  opts.token = pennorak::shell::take_serve_token();
  opts.out = &std::cout;
  opts.stop = g_stop;
  return serve_module->run(&*state, &opts, &run.port, &run.token);
}

// Starts the program again after the carrier has ended; returns only when
// that fails.
int restart(std::vector<std::string> args) {
  std::string why = pennorak::shell::exec_program(args);
  std::fprintf(stderr, "%s\n", why.c_str());
  return 1;
}

int run_carriers(const std::filesystem::path& dir, int argc, char** argv, ServeRun& serve) {
  if (argc >= 2 && std::string_view(argv[1]) == "--serve") return run_serve(dir, argc, argv, serve);
  if (argc >= 2) {  // a subcommand this build does not have
    std::fprintf(stderr, "未知的选项：%s\n", argv[1]);
    print_usage(stderr);
    return 2;
  }
  // No carrier named: the window where a display is reachable, else serve.
  // The toolkit and the web view come with the window module, loaded only here.
  if (pennorak::shell::display_named()) {
    auto window = pennorak::shell::load_window_module();
    if (!window) {
      std::fprintf(stderr, "%s\n", window.error().c_str());
      return 1;
    }
    if (window->display_available()) return window->run(dir.c_str());
  }
  return run_serve(dir, argc, argv, serve);
}

}  // namespace

int main(int argc, char** argv) {
  // The program holds keys and documents: no other process of the user (a
  // helper running someone else's page or script) may read or write its
  // memory through /proc or ptrace. Also keeps it from dumping core.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // Answered before anything starts or takes the data folder's lock.
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    print_usage(stdout);
    return 0;
  }
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("pennorak %s\n", std::string(pennorak::shell::app_config().version).c_str());
    return 0;
  }
  if (argc >= 2) {
    std::string_view first(argv[1]);
    if (first != "invoke" && first != "tool" && first != "--serve") {
      std::fprintf(stderr, "未知的选项：%s\n", argv[1]);
      print_usage(stderr);
      return 2;
    }
  }
  pennorak::shell::record_program_path();
  // `invoke --list` and `invoke NAME --help` need the command table only.
  if (argc >= 2 && std::string_view(argv[1]) == "invoke") {
    std::vector<std::string> args(argv + 2, argv + argc);
    if (auto answered = pennorak::shell::run_invoke_help(args, std::cout, std::cerr)) return *answered;
  }
  // `tool --list` and `tool NAME --help` need the tools only, not the data folder.
  if (argc >= 2 && std::string_view(argv[1]) == "tool") {
    std::vector<std::string> args(argv + 2, argv + argc);
    if (auto answered = pennorak::shell::run_tool_help(args, pennorak::shell::tool_registry_builder(), std::cout, std::cerr))
      return *answered;
  }
  auto dir = pennorak::core::resolve_app_data_dir();
  if (!dir) {
    std::fprintf(stderr, "failed to resolve app data dir\n");
    return 1;
  }
  // One process per data folder: the turn registry, slots and file locks
  // live in memory and cannot be shared with a second process.
  auto lock = pennorak::core::acquire_instance_lock(*dir);
  if (!lock) {
    std::fprintf(stderr, "%s\n", lock.error().text.c_str());
    return 1;
  }
  // Writes to a closed socket answer EPIPE instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  if (argc >= 2 && std::string_view(argv[1]) == "invoke") {
    if (argc < 3 || argc > 4) {
      std::fprintf(stderr, "%s\n", pennorak::shell::kInvokeUsage);
      return 2;
    }
    return pennorak::shell::run_invoke(*dir, argv[2], argc == 4 ? argv[3] : "{}", std::cout, std::cerr);
  }
  if (argc >= 2 && std::string_view(argv[1]) == "tool") {
    std::signal(SIGINT, request_stop);
    std::signal(SIGTERM, request_stop);
    std::vector<std::string> args(argv + 2, argv + argc);
    return pennorak::shell::run_tool_command(*dir, args, std::cout, std::cerr, g_stop);
  }
  ServeRun serve;
  int status = run_carriers(*dir, argc, argv, serve);
  if (!pennorak::shell::restart_requested()) return status;
  // The next program takes the lock itself.
  { auto released = std::move(*lock); }
  std::vector<std::string> args(argv, argv + argc);
  if (!serve.token.empty()) {
    args = {argv[0], "--serve", "--port", std::to_string(serve.port)};
    if (auto ok = pennorak::shell::hand_over_serve_token(serve.token); !ok) std::fprintf(stderr, "%s\n", ok.error().c_str());
  }
  return restart(std::move(args));
}
