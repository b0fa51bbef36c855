#include "util/curl_library.h"

#include <dlfcn.h>

namespace pennorak::util {
namespace {

constexpr const char* kCurlLibrary = "libcurl.so.4";

std::expected<CurlFunctions, std::string> open_curl() {
  // Kept for the life of the process: transfers and the global state live
  // in it.
  void* handle = dlopen(kCurlLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!handle) return std::unexpected(std::string("cannot load ") + kCurlLibrary + ": " + dlerror());
  CurlFunctions f;
#define PNK_CURL_RESOLVE(name)                                                                        \
  f.name = reinterpret_cast<decltype(f.name)>(dlsym(handle, "curl_" #name));                          \
  if (!f.name) return std::unexpected(std::string(kCurlLibrary) + " lacks the function curl_" #name);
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
