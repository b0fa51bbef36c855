#include "tools/data/duckdb_library.h"

#include <dlfcn.h>

#include <mutex>

namespace pennorak::tools::data {
namespace {

struct Functions {
#define PNK_DUCKDB_POINTER(ret, name, params, args) ret(*name) params = nullptr;
  PNK_DUCKDB_FUNCTIONS(PNK_DUCKDB_POINTER)
#undef PNK_DUCKDB_POINTER
};

Functions fns;

std::expected<void, std::string> load_once() {
  // The library the program was built against; the loader's own search
  // after that, for a library installed elsewhere.
  std::string error;
  void* handle = nullptr;
  for (const char* file : {PENNORAK_DUCKDB_LIBRARY, "libduckdb.so"}) {
    // Kept for the life of the process, like the rest of the tool module.
    handle = dlopen(file, RTLD_LAZY | RTLD_LOCAL);
    if (handle) break;
    if (error.empty()) error = dlerror();
  }
  if (!handle) return std::unexpected("DuckDB could not be loaded: " + error);
#define PNK_DUCKDB_RESOLVE(ret, name, params, args)                                       \
  fns.name = reinterpret_cast<ret(*) params>(dlsym(handle, #name));                       \
  if (!fns.name) return std::unexpected(std::string("DuckDB could not be loaded: no " #name));
  PNK_DUCKDB_FUNCTIONS(PNK_DUCKDB_RESOLVE)
#undef PNK_DUCKDB_RESOLVE
  return {};
}

}  // namespace

std::expected<void, std::string> load_duckdb() {
  static std::once_flag once;
  static std::expected<void, std::string> loaded;
  std::call_once(once, [] { loaded = load_once(); });
  return loaded;
}

#define PNK_DUCKDB_FORWARD(ret, name, params, args) \
  ret name params { return fns.name args; }
PNK_DUCKDB_FUNCTIONS(PNK_DUCKDB_FORWARD)
#undef PNK_DUCKDB_FORWARD

}  // namespace pennorak::tools::data
