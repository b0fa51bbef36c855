#include "core/secret_library.h"

#include "util/shared_library.h"

namespace pennorak::core {
namespace {

constexpr const char* kSecretLibrary = "libsecret-1.so.0";

std::expected<SecretFunctions, std::string> open_secret_library() {
  // Kept for the life of the process: GLib's types cannot be unloaded. The
  // GIO and GLib functions come from the libraries libsecret itself loaded,
  // which the handle's lookup covers.
  auto handle = util::open_shared_library(kSecretLibrary);
  if (!handle) return std::unexpected(handle.error());
  SecretFunctions f;
  std::string error;
#define PNK_SECRET_RESOLVE(name) \
  if (!util::take_function(*handle, kSecretLibrary, #name, f.name, error)) return std::unexpected(error);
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
