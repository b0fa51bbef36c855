#include "core/secret_library.h"

#include <dlfcn.h>

namespace pennorak::core {
namespace {

constexpr const char* kSecretLibrary = "libsecret-1.so.0";

std::expected<SecretFunctions, std::string> open_secret_library() {
  // Kept for the life of the process: GLib's types cannot be unloaded.
  void* handle = dlopen(kSecretLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!handle) return std::unexpected(std::string("cannot load ") + kSecretLibrary + ": " + dlerror());
  SecretFunctions f;
  // The GIO and GLib functions come from the libraries libsecret itself
  // loaded, which the handle's lookup covers.
#define PNK_SECRET_RESOLVE(name)                                                             \
  f.name = reinterpret_cast<decltype(f.name)>(dlsym(handle, #name));                         \
  if (!f.name) return std::unexpected(std::string(kSecretLibrary) + " lacks the function " #name);
  PNK_SECRET_FUNCTIONS(PNK_SECRET_RESOLVE)
#undef PNK_SECRET_RESOLVE
  return f;
}

}  // namespace

std::expected<const SecretFunctions*, std::string> load_secret_library() {
  static const std::expected<SecretFunctions, std::string> loaded = open_secret_library();
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

}  // namespace pennorak::core
