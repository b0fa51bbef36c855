// Pennorak entry point. The window and serve carriers come with the shell;
// until then the program builds its state on the data folder and reports it.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/app_state.h"
#include "core/data_dir.h"

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  auto dir = pennorak::core::resolve_app_data_dir();
  if (!dir) {
    std::fprintf(stderr, "failed to resolve app data dir\n");
    return 1;
  }
  auto state = pennorak::core::build_app_state(*dir);
  if (!state) {
    std::fprintf(stderr, "failed to initialize app state: %s\n", state.error().c_str());
    return 1;
  }
  std::printf("Pennorak 2026.9.11: data folder %s\n", dir->c_str());
  std::printf("The window and the serve carrier are not built yet; the store is ready.\n");
  return 0;
}
