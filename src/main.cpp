// Pennorak entry point: picks the carrier from the command line.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <iostream>
#include <string_view>

#include "tools/registry.h"
#include "core/app_state.h"
#include "core/data_dir.h"
#include "core/instance_lock.h"
#include "ipc/updater.h"
#include "shell/invoke_carrier.h"
#include "shell/serve_carrier.h"
#include "shell/window_carrier.h"

namespace {

// Set by SIGINT/SIGTERM; the serve carrier polls it.
std::shared_ptr<std::atomic<bool>> g_stop = std::make_shared<std::atomic<bool>>(false);

void request_stop(int) { g_stop->store(true); }

// `--serve [--port N]`: the serve carrier; its one line on standard output
// is the URL.
int run_serve(const std::filesystem::path& dir, int argc, char** argv) {
  long port = 0;
  for (int i = 2; i < argc; ++i) {
    std::string_view a(argv[i]);
    if (a == "--port" && i + 1 < argc) {
      char* end = nullptr;
      port = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || port < 0 || port > 65535) {
        std::fprintf(stderr, "invalid port: %s\n", argv[i]);
        return 2;
      }
    } else {
      std::fprintf(stderr, "usage: pennorak --serve [--port N]\n");
      return 2;
    }
  }
  auto state = pennorak::core::build_app_state(dir, pennorak::tools::build_tool_registry);
  if (!state) {
    std::fprintf(stderr, "failed to initialize app state: %s\n", state.error().c_str());
    return 1;
  }
  pennorak::ipc::spawn_updater_cleanup();
  std::signal(SIGINT, request_stop);
  std::signal(SIGTERM, request_stop);
  pennorak::shell::ServeOptions opts;
  opts.port = static_cast<std::uint16_t>(port);
  opts.out = &std::cout;
  opts.stop = g_stop;
  return pennorak::shell::run_serve_carrier(*state, opts);
}

}  // namespace

int main(int argc, char** argv) {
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
      std::fprintf(stderr, "usage: pennorak invoke NAME ['JSON']\n");
      return 2;
    }
    return pennorak::shell::run_invoke(*dir, argv[2], argc == 4 ? argv[3] : "{}", std::cout, std::cerr);
  }
  if (argc >= 2 && std::string_view(argv[1]) == "--serve") return run_serve(*dir, argc, argv);
  // No carrier named: the window where a display is reachable, else serve.
  if (pennorak::shell::display_available()) return pennorak::shell::run_window_carrier(*dir);
  return run_serve(*dir, argc, argv);
}
