/*
 * Asks the system for this process's address-space limit and current use, and keeps the wording
 * for memory running out in one place: building the message, and recognising the engine's own.
 * Each message asks for the limit again, so it shows the one then in force.
 */
#include "tools/data/memory_short.h"

#include <fmt/format.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

namespace pennorak::tools::data {
namespace {

constexpr std::string_view kMemoryShort = "memory ran short: ";

}  // namespace

std::optional<std::uint64_t> address_space_bound() {
  struct rlimit as {};
  if (getrlimit(RLIMIT_AS, &as) != 0 || as.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::uint64_t>(as.rlim_cur);
}

std::uint64_t address_space_used() {
  // No streams and no allocation: this is asked when memory is short.
  std::FILE* f = std::fopen("/proc/self/statm", "re");
  if (!f) return 0;
  unsigned long long pages = 0;
  const bool read = std::fscanf(f, "%llu", &pages) == 1;
  std::fclose(f);
  // The first field counts pages, so 2560 pages of 4096 bytes give 10485760.
  return read ? pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)) : 0;
}

std::string memory_short_text(std::string_view what) {
  // Whole MiB, rounded down: 1073741824 bytes read as 1024.
  if (const auto bound = address_space_bound())
    return fmt::format("{}{} (this process may map at most {} MiB, its address-space limit)", kMemoryShort, what,
                       *bound >> 20);
  return fmt::format("{}{}", kMemoryShort, what);
}

bool engine_out_of_memory(std::string_view error) {
  return error.starts_with("Out of Memory Error") || error.find("bad allocation") != std::string_view::npos ||
         error.find("std::bad_alloc") != std::string_view::npos;
}

}  // namespace pennorak::tools::data
