// Pennorak entry point: picks the carrier from the command line.
#include <cstdio>
#include <iostream>
#include <string_view>

#include "core/app_state.h"
#include "core/data_dir.h"
#include "shell/invoke_carrier.h"

int main(int argc, char** argv) {
  auto dir = pennorak::core::resolve_app_data_dir();
  if (!dir) {
    std::fprintf(stderr, "failed to resolve app data dir\n");
    return 1;
  }
  if (argc >= 2 && std::string_view(argv[1]) == "invoke") {
    if (argc < 3 || argc > 4) {
      std::fprintf(stderr, "usage: pennorak invoke NAME ['JSON']\n");
      return 2;
    }
    return pennorak::shell::run_invoke(*dir, argv[2], argc == 4 ? argv[3] : "{}", std::cout, std::cerr);
  }
  auto state = pennorak::core::build_app_state(*dir);
  if (!state) {
    std::fprintf(stderr, "failed to initialize app state: %s\n", state.error().c_str());
    return 1;
  }
  std::printf("Pennorak 2026.9.11: data folder %s\n", dir->c_str());
  std::printf("The window and the serve carrier are not built yet; use `pennorak invoke NAME 'JSON'`.\n");
  return 0;
}
