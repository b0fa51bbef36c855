#include "core/gio_library.h"

#include <dlfcn.h>

namespace pennorak::core {
namespace {

constexpr const char* kGioLibrary = "libgio-2.0.so.0";

std::expected<GioFunctions, std::string> open_gio() {
  // Kept for the life of the process: GLib's types cannot be unloaded.
  void* handle = dlopen(kGioLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!handle) return std::unexpected(std::string("cannot load ") + kGioLibrary + ": " + dlerror());
  GioFunctions f;
  // The GLib functions come from the libraries GIO itself loaded, which the
  // handle's lookup covers.
#define PNK_GIO_RESOLVE(name)                                                                \
  f.name = reinterpret_cast<decltype(f.name)>(dlsym(handle, #name));                         \
  if (!f.name) return std::unexpected(std::string(kGioLibrary) + " lacks the function " #name);
  PNK_GIO_FUNCTIONS(PNK_GIO_RESOLVE)
#undef PNK_GIO_RESOLVE
  return f;
}

}  // namespace

std::expected<const GioFunctions*, std::string> load_gio() {
  static const std::expected<GioFunctions, std::string> loaded = open_gio();
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

}  // namespace pennorak::core
