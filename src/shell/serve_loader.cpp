/*
 * Opens the serve module's shared library with dlopen and hands back its C entry point, or an
 * error text when either step fails.
 */
#include <dlfcn.h>

#include "shell/serve_module.h"
#include "util/program_files.h"

namespace pennorak::shell {

std::expected<ServeModule, std::string> load_serve_module() {
  std::filesystem::path file = util::program_file(util::ProgramFiles::Modules, kServeModuleName);
  // Kept loaded for the life of the process.
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  // RTLD_NOW resolves undefined functions here, so an unresolvable one fails this call.
  if (!handle) return std::unexpected("cannot load the serve module " + file.string() + ": " + dlerror());
  ServeModule m;
  m.run = reinterpret_cast<decltype(m.run)>(dlsym(handle, "pennorak_serve_run"));
  if (!m.run) return std::unexpected("the serve module " + file.string() + " is incomplete");
  return m;
}

}  // namespace pennorak::shell
