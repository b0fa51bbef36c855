#pragma once
// Shared libraries opened on first use rather than linked, for the heavy
// ones most runs never touch. They stay open for the life of the process.
#include <dlfcn.h>

#include <expected>
#include <string>

namespace pennorak::util {

// The library opened now and locally; the error names it and says why not.
inline std::expected<void*, std::string> open_shared_library(const char* name) {
  void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (!handle) return std::unexpected(std::string("cannot load ") + name + ": " + dlerror());
  return handle;
}

// Sets fn to the function `symbol` of the library opened as `handle`;
// false, with the error naming both, when it has none of that name.
template <class Fn>
bool take_function(void* handle, const char* library, const char* symbol, Fn& fn, std::string& error) {
  fn = reinterpret_cast<Fn>(dlsym(handle, symbol));
  if (!fn) error = std::string(library) + " lacks the function " + symbol;
  return fn != nullptr;
}

}  // namespace pennorak::util
