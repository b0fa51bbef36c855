#include "core/gio_library.h"

#include "util/shared_library.h"

namespace pennorak::core {
namespace {

constexpr const char* kGioLibrary = "libgio-2.0.so.0";

std::expected<GioFunctions, std::string> open_gio() {
  // Kept for the life of the process: GLib's types cannot be unloaded. The
  // GLib functions come from the libraries GIO itself loaded, which the
  // handle's lookup covers.
  auto handle = util::open_shared_library(kGioLibrary);
  if (!handle) return std::unexpected(handle.error());
  GioFunctions f;
  std::string error;
#define PNK_GIO_RESOLVE(name) \
  if (!util::take_function(*handle, kGioLibrary, #name, f.name, error)) return std::unexpected(error);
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
