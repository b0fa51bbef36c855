#include "util/curl_library.h"

#include "util/shared_library.h"

namespace pennorak::util {
namespace {

constexpr const char* kCurlLibrary = "libcurl.so.4";

std::expected<CurlFunctions, std::string> open_curl() {
  // Kept for the life of the process: transfers and the global state live
  // in it.
  auto handle = util::open_shared_library(kCurlLibrary);
  if (!handle) return std::unexpected(handle.error());
  CurlFunctions f;
  std::string error;
#define PNK_CURL_RESOLVE(name) \
  if (!util::take_function(*handle, kCurlLibrary, "curl_" #name, f.name, error)) return std::unexpected(error);
  PNK_CURL_FUNCTIONS(PNK_CURL_RESOLVE)
#undef PNK_CURL_RESOLVE
  return f;
}

}  // namespace

std::expected<const CurlFunctions*, std::string> load_curl() {
  static const std::expected<CurlFunctions, std::string> loaded = open_curl();
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

}  // namespace pennorak::util
