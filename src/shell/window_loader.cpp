#include <dlfcn.h>

#include <cstdlib>
#include <system_error>

#include "shell/window_module.h"

namespace pennorak::shell {

bool display_named() {
  const char* x = std::getenv("DISPLAY");
  const char* wl = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (wl && *wl);
}

std::expected<WindowModule, std::string> load_window_module() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("cannot find the program's folder: " + ec.message());
  std::filesystem::path file = exe.parent_path() / kWindowModuleName;
  // Kept loaded for the life of the process: the toolkit cannot be unloaded.
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return std::unexpected("cannot load the window module " + file.string() + ": " + dlerror());
  WindowModule m;
  m.display_available = reinterpret_cast<int (*)()>(dlsym(handle, "pennorak_window_display_available"));
  m.run = reinterpret_cast<int (*)(const char*)>(dlsym(handle, "pennorak_window_run"));
  if (!m.display_available || !m.run) return std::unexpected("the window module " + file.string() + " is incomplete");
  return m;
}

}  // namespace pennorak::shell
