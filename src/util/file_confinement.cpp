#include "util/file_confinement.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace pennorak::util {
namespace fs = std::filesystem;

namespace {

// The kernel's Landlock interface (Documentation/userspace-api/landlock.rst),
// written out here: C libraries have no wrappers, and older kernel headers
// lack the later rights.
constexpr long kCreateRuleset = 444;
constexpr long kAddRule = 445;
constexpr long kRestrictSelf = 446;
constexpr std::uint32_t kCreateRulesetVersion = 1u << 0;
constexpr int kRulePathBeneath = 1;

struct RulesetAttr {
  std::uint64_t handled_access_fs;
  std::uint64_t handled_access_net;  // version 4
  std::uint64_t scoped;              // version 6
};

struct __attribute__((packed)) PathBeneathAttr {
  std::uint64_t allowed_access;
  std::int32_t parent_fd;
};

constexpr std::uint64_t kExecute = 1ull << 0;
constexpr std::uint64_t kWriteFile = 1ull << 1;
constexpr std::uint64_t kReadFile = 1ull << 2;
constexpr std::uint64_t kReadDir = 1ull << 3;
constexpr std::uint64_t kRemoveFile = 1ull << 5;
constexpr std::uint64_t kMakeSock = 1ull << 9;
// Rights 4..12: remove and make entries of each kind.
constexpr std::uint64_t kFirstVersionAll = (1ull << 13) - 1;
constexpr std::uint64_t kRefer = 1ull << 13;     // version 2
constexpr std::uint64_t kTruncate = 1ull << 14;  // version 3
constexpr std::uint64_t kIoctlDev = 1ull << 15;  // version 5
// The rights a rule on a file (not a folder) may carry.
constexpr std::uint64_t kFileRights = kExecute | kWriteFile | kReadFile | kTruncate | kIoctlDev;

constexpr std::uint64_t kRead = kExecute | kReadFile | kReadDir;

// Version 6: no signal to a process outside the domain, no connection to
// an abstract socket made outside it.
constexpr std::uint64_t kScopeAbstractUnixSocket = 1ull << 0;
constexpr std::uint64_t kScopeSignal = 1ull << 1;

std::uint64_t handled_rights(int version) {
  std::uint64_t all = kFirstVersionAll;
  if (version >= 2) all |= kRefer;
  if (version >= 3) all |= kTruncate;
  if (version >= 5) all |= kIoctlDev;
  return all;
}

// Opens path (following links: a rule holds for what a name leads to) and
// adds it with rights; a path that is not there is left out.
int add_path(int ruleset, const fs::path& path, std::uint64_t rights) {
  int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? 0 : errno;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return e;
  }
  if (!S_ISDIR(st.st_mode)) rights &= kFileRights;
  PathBeneathAttr rule{rights, fd};
  int rc = static_cast<int>(::syscall(kAddRule, ruleset, kRulePathBeneath, &rule, 0));
  int e = rc == 0 ? 0 : errno;
  ::close(fd);
  return e;
}

}  // namespace

FileAccess system_file_access() {
  FileAccess a;
  for (const char* dir : {"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/etc", "/opt",
                          "/var/cache/fontconfig", "/sys", "/proc"})
    a.read.emplace_back(dir);
  // The devices a program opens by name; not /dev as a whole, whose shm
  // folder holds other programs' memory, nor a terminal (/dev/tty,
  // /dev/pts), into which a helper could type for the user's shell.
  for (const char* dev : {"/dev/null", "/dev/zero", "/dev/full", "/dev/random", "/dev/urandom"})
    a.write_in_place.emplace_back(dev);
  return a;
}

int landlock_version() {
  long v = ::syscall(kCreateRuleset, nullptr, 0, kCreateRulesetVersion);
  return v > 0 ? static_cast<int>(v) : 0;
}

std::expected<int, std::string> make_file_ruleset(const FileAccess& access) {
  int version = landlock_version();
  if (version <= 0) return std::unexpected(std::string("no landlock"));
  const std::uint64_t all = handled_rights(version);
  RulesetAttr attr{all, 0, version >= 6 ? kScopeAbstractUnixSocket | kScopeSignal : 0};
  // An older kernel takes only the part it knows.
  std::size_t size = version >= 6 ? sizeof attr : sizeof attr.handled_access_fs;
  int ruleset = static_cast<int>(::syscall(kCreateRuleset, &attr, size, 0));
  if (ruleset < 0) return std::unexpected(std::string(std::strerror(errno)));
  auto fail = [&](int e) -> std::unexpected<std::string> {
    ::close(ruleset);
    return std::unexpected(std::string(std::strerror(e)));
  };
  for (const auto& p : access.read)
    if (int e = add_path(ruleset, p, kRead); e != 0) return fail(e);
  for (const auto& p : access.write_in_place)
    if (int e = add_path(ruleset, p, kRead | kWriteFile | (all & (kTruncate | kIoctlDev))); e != 0) return fail(e);
  for (const auto& p : access.write)
    if (int e = add_path(ruleset, p, all); e != 0) return fail(e);
  for (const auto& p : access.sockets)
    if (int e = add_path(ruleset, p, kMakeSock | kRemoveFile); e != 0) return fail(e);
  return ruleset;
}

int allow_own_process_files(int ruleset) {
  int fd = ::open("/proc/self", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  PathBeneathAttr rule{kRead | kWriteFile | (handled_rights(landlock_version()) & kTruncate), fd};
  int rc = static_cast<int>(::syscall(kAddRule, ruleset, kRulePathBeneath, &rule, 0));
  int e = rc == 0 ? 0 : errno;
  ::close(fd);
  return e;
}

int allow_tree(int ruleset, const char* path) {
  int fd = ::open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  PathBeneathAttr rule{handled_rights(landlock_version()), fd};
  int rc = static_cast<int>(::syscall(kAddRule, ruleset, kRulePathBeneath, &rule, 0));
  int e = rc == 0 ? 0 : errno;
  ::close(fd);
  return e;
}

int allow_read_tree(int ruleset, const char* path, bool write_in_place) {
  int fd = ::open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  std::uint64_t all = handled_rights(landlock_version());
  PathBeneathAttr rule{write_in_place ? kRead | kWriteFile | (all & kTruncate) : kRead, fd};
  int rc = static_cast<int>(::syscall(kAddRule, ruleset, kRulePathBeneath, &rule, 0));
  int e = rc == 0 ? 0 : errno;
  ::close(fd);
  return e;
}

int restrict_to_ruleset(int ruleset) {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  if (::syscall(kRestrictSelf, ruleset, 0) != 0) return errno;
  return 0;
}

}  // namespace pennorak::util
