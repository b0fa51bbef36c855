/*
 * Checks the environment for a display and fetches the window module's two C entry points by name,
 * handing them out only as a pair: if either symbol is absent the caller gets an error.
 */
#include <dlfcn.h>

#include <cstdlib>

#include "shell/window_module.h"
#include "util/program_files.h"

namespace pennorak::shell {

bool display_named() {
  const char* x = std::getenv("DISPLAY");
  const char* wl = std::getenv("WAYLAND_DISPLAY");
  // A variable set to the empty string counts as unset, hence the look at its first character.
  return (x && *x) || (wl && *wl);
}

std::expected<WindowModule, std::string> load_window_module() {
  std::filesystem::path file = util::program_file(util::ProgramFiles::Modules, kWindowModuleName);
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
