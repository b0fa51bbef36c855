#include "tools/data/duckdb_library.h"

#include <dlfcn.h>

#include <mutex>
#include <string>
#include <vector>

#include "util/program_files.h"

namespace pennorak::tools::data {
namespace {

struct Functions {
#define PNK_DUCKDB_POINTER(ret, name, params, args) ret(*name) params = nullptr;
  PNK_DUCKDB_FUNCTIONS(PNK_DUCKDB_POINTER)
#undef PNK_DUCKDB_POINTER
};

Functions fns;

std::expected<void, std::string> load_once() {
  // The copy that comes with the program (beside it in a build folder, in
  // its module folder once installed); the loader's own search after that,
  // for a library installed elsewhere.
  constexpr const char* kName = "libduckdb.so";
  std::vector<std::string> files;
  if (auto own = util::find_program_file(util::ProgramFiles::Modules, kName)) files.push_back(own->string());
  files.emplace_back(kName);
  std::string error;
  void* handle = nullptr;
  for (const auto& file : files) {
    // Kept for the life of the process, like the rest of the tool module.
    handle = dlopen(file.c_str(), RTLD_LAZY | RTLD_LOCAL);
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
