#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "tools/export/markdown_html/convert.h"
#include "tools/runtime/script_host.h"

#if !defined(__SANITIZE_ADDRESS__)
namespace {

// The engine places its structures in a region aligned to 4 GiB, which it
// gets by asking for the region plus 4 GiB and handing back the excess:
// under the host's address-space limit that request fails even for the
// smallest region it tries, and the engine aborts. Such requests are met
// here by mapping only the region at a 4 GiB boundary whose excess is
// already free (so handing it back touches nothing).
constexpr std::uint64_t kAlign = std::uint64_t{1} << 32;
// Regions above this are refused, so the engine retries with a smaller one.
constexpr std::uint64_t kLargestRegion = std::uint64_t{128} << 20;
// Where the search starts and ends: far below where the kernel places maps.
constexpr std::uint64_t kFirst = std::uint64_t{1} << 40;
constexpr std::uint64_t kLast = std::uint64_t{64} << 40;

void* raw_mmap(void* addr, std::size_t len, int prot, int flags, int fd, off_t off) {
  return reinterpret_cast<void*>(syscall(SYS_mmap, addr, len, prot, flags, fd, off));
}

std::uint64_t parse_hex(const char*& p, const char* end) {
  std::uint64_t v = 0;
  for (; p < end; ++p) {
    char c = *p;
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) break;
    v = v << 4 | static_cast<unsigned>(d);
  }
  return v;
}

// 1 when [from, to) overlaps nothing mapped, 0 when it does, -1 when the
// map cannot be read. Called inside mmap, so no allocation.
int range_is_free(std::uint64_t from, std::uint64_t to) {
  int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, "/proc/self/maps", O_RDONLY | O_CLOEXEC));
  if (fd < 0) return -1;
  static char buf[1 << 16];
  std::size_t have = 0;
  bool clear = true;
  for (;;) {
    ssize_t n = syscall(SYS_read, fd, buf + have, sizeof buf - have);
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
    std::size_t used = 0;
    for (;;) {
      const char* line = buf + used;
      const char* end = static_cast<const char*>(memchr(line, '\n', have - used));
      if (!end) break;
      const char* p = line;
      std::uint64_t start = parse_hex(p, end);
      ++p;  // '-'
      std::uint64_t stop = parse_hex(p, end);
      if (start < to && stop > from) clear = false;
      used = static_cast<std::size_t>(end - buf) + 1;
    }
    std::memmove(buf, buf + used, have - used);
    have -= used;
    if (have == sizeof buf) break;
  }
  syscall(SYS_close, fd);
  return clear ? 1 : 0;
}

std::atomic_flag g_busy = ATOMIC_FLAG_INIT;

}  // namespace

extern "C" void* mmap(void* addr, std::size_t len, int prot, int flags, int fd, off_t off) {
  std::uint64_t region = len - kAlign;
  bool aligned_ask = addr == nullptr && fd == -1 && (flags & MAP_ANONYMOUS) && (flags & MAP_NORESERVE) &&
                     !(flags & MAP_FIXED) && len > kAlign && (region & (region - 1)) == 0;
  if (aligned_ask && region > kLargestRegion) {
    errno = ENOMEM;
    return MAP_FAILED;
  }
  if (aligned_ask && !g_busy.test_and_set()) {
    void* got = MAP_FAILED;
    for (std::uint64_t at = kFirst; at < kLast && got == MAP_FAILED; at += kAlign) {
      int state = range_is_free(at, at + len);
      if (state < 0) break;
      if (state == 0) continue;
      got = raw_mmap(reinterpret_cast<void*>(at), region, prot, flags | MAP_FIXED_NOREPLACE, -1, 0);
      if (got != MAP_FAILED && got != reinterpret_cast<void*>(at)) {
        syscall(SYS_munmap, got, region);  // a kernel without MAP_FIXED_NOREPLACE
        got = MAP_FAILED;
        break;
      }
      if (got == MAP_FAILED && errno != EEXIST) break;
    }
    g_busy.clear();
    if (got != MAP_FAILED) return got;
  }
  return raw_mmap(addr, len, prot, flags, fd, off);
}
#endif

// The engine host: a Markdown conversion with --markdown, else a script run.
int main(int argc, char** argv) {
  using namespace pennorak::tools;
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == markdown::kMarkdownHostFlag) return markdown::run_markdown_host_process(argc, argv);
  return runtime::run_script_host_process(argc, argv);
}
