#include "tools/data/duckdb_library.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <mutex>
#include <string>
#include <vector>

#include "tools/data/memory_short.h"
#include "util/program_files.h"

namespace pennorak::tools::data {
namespace {

struct Functions {
#define PNK_DUCKDB_POINTER(ret, name, params, args) ret(*name) params = nullptr;
  PNK_DUCKDB_FUNCTIONS(PNK_DUCKDB_POINTER)
#undef PNK_DUCKDB_POINTER
};

Functions fns;

// Beside the library's own image, what loading it takes: its static
// objects and the loader's records. Short of that, its constructors fail
// to allocate inside the loader, which cannot be recovered from.
constexpr std::uint64_t kLoadRoom = 48ull << 20;

// Under a bound on the address space, whether the library fits in what is
// left; the refusal says how much it needs.
std::expected<void, std::string> fits(const std::string& file) {
  const auto bound = address_space_bound();
  struct stat st {};
  if (!bound || ::stat(file.c_str(), &st) != 0) return {};
  const std::uint64_t need = static_cast<std::uint64_t>(st.st_size) + kLoadRoom, used = address_space_used();
  if (used + need <= *bound) return {};
  return std::unexpected(memory_short_text(fmt::format(
      "the query engine's library needs some {} MiB of address space and {} MiB are left", need >> 20,
      *bound > used ? (*bound - used) >> 20 : 0)));
}

// dlopen's text for a mapping refused for want of room.
bool map_refused(std::string_view error) {
  return error.find("failed to map segment") != std::string_view::npos ||
         error.find("Cannot allocate memory") != std::string_view::npos;
}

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
    if (auto room = fits(file); !room) return room;
    // Kept for the life of the process, like the rest of the tool module.
    handle = dlopen(file.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (handle) break;
    if (error.empty()) error = dlerror();
  }
  if (!handle && map_refused(error)) return std::unexpected(memory_short_text("the query engine's library could not be mapped: " + error));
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
  // A load refused for want of memory is tried again at the next call,
  // when there may be room; one that worked stays.
  static std::mutex m;
  static bool loaded = false;
  std::lock_guard lock(m);
  if (loaded) return {};
  auto done = load_once();
  loaded = done.has_value();
  return done;
}

#define PNK_DUCKDB_FORWARD(ret, name, params, args) \
  ret name params { return fns.name args; }
PNK_DUCKDB_FUNCTIONS(PNK_DUCKDB_FORWARD)
#undef PNK_DUCKDB_FORWARD

}  // namespace pennorak::tools::data
