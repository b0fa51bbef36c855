#include "util/group_memory.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "util/owner_tag.h"

namespace pennorak::util {
namespace {

// A small /proc file read whole into buf; its length, or 0.
std::size_t read_small(const char* path, char* buf, std::size_t size) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t got = 0;
  while (got + 1 < size) {
    ssize_t n = ::read(fd, buf + got, size - 1 - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  buf[got] = '\0';
  return got;
}

// The process group of a stat line: its fifth field.
long stat_group(std::string_view stat) {
  const std::string_view field = proc_stat_field(stat, 5);
  long group = -1;
  if (std::from_chars(field.data(), field.data() + field.size(), group).ec != std::errc()) return -1;
  return group;
}

// "Name:\t   123 kB" in a status text, in bytes.
std::uint64_t status_kib(std::string_view status, std::string_view name) {
  auto at = status.find(name);
  if (at == std::string_view::npos) return 0;
  return std::strtoull(status.data() + at + name.size(), nullptr, 10) * 1024;
}

}  // namespace

std::uint64_t group_resident_bytes(pid_t pgid) {
  std::uint64_t total = 0;
  DIR* proc = ::opendir("/proc");
  if (!proc) return 0;
  char path[sizeof(dirent::d_name) + sizeof "/proc//status"];
  char buf[8192];
  while (dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    std::snprintf(path, sizeof path, "/proc/%s/stat", e->d_name);
    std::size_t n = read_small(path, buf, sizeof buf);
    if (n == 0 || stat_group(std::string_view(buf, n)) != pgid) continue;
    std::snprintf(path, sizeof path, "/proc/%s/status", e->d_name);
    n = read_small(path, buf, sizeof buf);
    std::string_view status(buf, n);
    total += status_kib(status, "\nRssAnon:") + status_kib(status, "\nRssShmem:");
  }
  ::closedir(proc);
  return total;
}

}  // namespace pennorak::util
