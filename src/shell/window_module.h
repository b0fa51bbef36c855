#pragma once
// The window carrier as a module loaded when a window opens. The entry
// points are plain C so the program can find them by name.
#include <expected>
#include <filesystem>
#include <string>

extern "C" {
// 1 when a display is named and the toolkit can open it.
int pennorak_window_display_available();
// Opens the window on the data folder; the carrier's exit status.
int pennorak_window_run(const char* data_dir);
}

namespace pennorak::shell {

// The module's file name, next to the program.
inline constexpr const char* kWindowModuleName = "pennorak-window.so";

// A display is named in the environment (DISPLAY or WAYLAND_DISPLAY); the
// cheap check made before anything is loaded.
bool display_named();

// The module's entry points, loaded once; the error names the file and
// the loader's reason.
struct WindowModule {
  int (*display_available)() = nullptr;
  int (*run)(const char* data_dir) = nullptr;
};
std::expected<WindowModule, std::string> load_window_module();

}  // namespace pennorak::shell
