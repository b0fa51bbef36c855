#include "core/sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/atomic_write.h"
#include "core/beneath_walk.h"
#include "util/unicode.h"

namespace pennorak::core {
namespace fs = std::filesystem;

namespace {

// Names of a path text, split on any of seps; empty names are dropped.
std::vector<std::string_view> split_names(std::string_view text, std::string_view seps) {
  std::vector<std::string_view> names;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || seps.find(text[i]) != std::string_view::npos) {
      if (i > start) names.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return names;
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

bool lexists(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

bool exists_following(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

bool is_link(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

SandboxResult<fs::path> canonicalize(const fs::path& p) {
  char* resolved = ::realpath(p.c_str(), nullptr);
  if (resolved == nullptr) return std::unexpected(SandboxError::io(errno));
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

// The candidate of a path text: an absolute text unchanged; a relative one
// appended to the root name by name, "." dropped and ".." removing the name
// before it.
fs::path candidate_path(const fs::path& root, std::string_view text) {
  if (!text.empty() && text.front() == '/') {
    // "/a/b/" names the same entry as "/a/b".
    while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
    return fs::path(std::string(text));
  }
  std::vector<std::string> names;
  for (auto n : split_names(root.native(), "/")) names.emplace_back(n);
  for (auto n : split_names(text, "/\\")) {
    if (n == ".") continue;
    if (n == "..") {
      if (!names.empty()) names.pop_back();
      continue;
    }
    names.emplace_back(n);
  }
  std::string out;
  for (const auto& n : names) out += "/" + n;
  return fs::path(out.empty() ? std::string("/") : out);
}

// Names of path below root (path must lie within root).
std::vector<std::string_view> names_below(const fs::path& root, const fs::path& path) {
  auto root_names = split_names(root.native(), "/");
  auto names = split_names(path.native(), "/");
  return {names.begin() + static_cast<std::ptrdiff_t>(root_names.size()), names.end()};
}

// Whether a name of path below root is one of the program's own, which no
// call but the program's own writes makes or writes into.
bool has_reserved_name(const fs::path& root, const fs::path& path) {
  if (!lies_within(root, path)) return false;
  for (auto name : names_below(root, path))
    if (util::is_reserved_name(name)) return true;
  return false;
}

using Fd = FileHandle;

// A fenced folder: its path and a handle held on it, so its identity stays
// its own (an inode number is not reused while the folder is open).
struct Fence {
  fs::path path;
  Fd pin;
};

std::mutex fences_mutex;
std::vector<Fence> fences;

// One line of the mount table: what it shows (a folder of the file system
// on device dev, `root` within it) and where; an overlay's layers too.
struct MountLine {
  std::uint64_t id = 0;
  std::uint64_t dev = 0;
  fs::path root;
  fs::path point;
  std::vector<fs::path> layers;  // canonical, for an overlay
};

// "\040" and the like, as the mount table writes spaces and backslashes.
std::string unescape_mount_text(std::string_view text) {
  std::string out;
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && octal(text[i + 1]) &&
        octal(text[i + 2]) && octal(text[i + 3])) {
      out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
      i += 3;
      continue;
    }
    out += text[i];
  }
  return out;
}

std::vector<MountLine> parse_mount_table(std::string_view text) {
  std::vector<MountLine> out;
  for (auto line : split_names(text, "\n")) {
    auto fields = split_names(line, " ");
    // id parent major:minor root point options [optional...] - type source super
    auto dash = std::find(fields.begin(), fields.end(), std::string_view("-"));
    if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 3) continue;
    MountLine m;
    m.id = std::strtoull(std::string(fields[0]).c_str(), nullptr, 10);
    auto colon = fields[2].find(':');
    if (colon == std::string_view::npos) continue;
    m.dev = ::makedev(std::strtoul(std::string(fields[2].substr(0, colon)).c_str(), nullptr, 10),
                      std::strtoul(std::string(fields[2].substr(colon + 1)).c_str(), nullptr, 10));
    m.root = unescape_mount_text(fields[3]);
    m.point = unescape_mount_text(fields[4]);
    if (dash[1] == "overlay") {
      for (auto option : split_names(dash[3], ",")) {
        std::string_view value;
        for (std::string_view key : {"lowerdir=", "upperdir=", "lowerdir+=", "datadir+="})
          if (option.starts_with(key)) value = option.substr(key.size());
        for (auto layer : split_names(value, ":")) {
          std::string text_of_layer = unescape_mount_text(layer);
          if (char* real = ::realpath(text_of_layer.c_str(), nullptr)) {
            m.layers.emplace_back(real);
            std::free(real);
          } else {
            m.layers.emplace_back(text_of_layer);
          }
        }
      }
    }
    out.push_back(std::move(m));
  }
  return out;
}

// The mount table, read again only when the system says it changed.
std::vector<MountLine> mount_table() {
  static std::mutex mutex;
  static int fd = -1;
  static std::vector<MountLine> cached;
  static bool read_once = false;
  std::lock_guard lock(mutex);
  if (fd < 0) fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct pollfd p {fd, POLLPRI, 0};
  bool changed = ::poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLPRI));
  if (read_once && !changed) return cached;
  std::string text;
  char buf[16384];
  if (::lseek(fd, 0, SEEK_SET) != 0) return {};
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  cached = parse_mount_table(text);
  read_once = true;
  return cached;
}

// An entry as statx sees it: identity, the mount it is on, and whether it
// is a folder.
struct Ident {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint64_t mnt = 0;
  bool dir = false;
};

std::optional<Ident> ident_at(int dir_fd, const char* name, int flags) {
  struct statx sx;
  if (::statx(dir_fd, name, flags | AT_STATX_SYNC_AS_STAT, STATX_TYPE | STATX_INO | STATX_MNT_ID, &sx) != 0)
    return std::nullopt;
  Ident id;
  id.dev = ::makedev(sx.stx_dev_major, sx.stx_dev_minor);
  id.ino = sx.stx_ino;
  id.mnt = (sx.stx_mask & STATX_MNT_ID) ? sx.stx_mnt_id : 0;
  id.dir = S_ISDIR(sx.stx_mode);
  return id;
}

std::optional<Ident> ident_of(int fd) { return ident_at(fd, "", AT_EMPTY_PATH); }

// Whether a folder on the way from root down to path (canonical, or built
// from a canonical folder and names still to be made) is fenced: the root
// and each folder below it are judged on what was opened there, without
// following links, and each also for a fenced folder still to be made in
// it under the names that follow. The walk ends at the first name that is
// missing; any other failure to look is a refusal.
bool crosses_fence(const fs::path& root, const fs::path& path, const FenceSet& set) {
  if (set.empty()) return false;
  Fd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat st;
  if (dir.get() < 0 || ::fstat(dir.get(), &st) != 0) return true;
  auto names = names_below(root, path);
  if (set.holds_fd(dir.get()) || set.awaits(st, names)) return true;
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::string name(names[i]);
    if (name == ".") continue;
    Fd next(::openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    // The rest of a path still to be written is missing.
    if (next.get() < 0) return errno != ENOENT;
    if (::fstat(next.get(), &st) != 0 || set.holds_fd(next.get())) return true;
    if (set.awaits(st, std::span(names).subspan(i + 1))) return true;
    if (i + 1 == names.size()) break;
    // Nothing is below a file; a link here means the tree changed.
    if (!S_ISDIR(st.st_mode)) return S_ISLNK(st.st_mode);
    dir = std::move(next);
  }
  return false;
}

// Inside the root and outside every fenced folder: what a resolved path or
// an opened entry must be.
bool inside_project(const fs::path& root, const fs::path& canonical) {
  return lies_within(root, canonical) && !crosses_fence(root, canonical, current_fences());
}

// Whether the open folder dir_fd lies below the root (root_id), each folder
// up to it, as opened, outside every fence.
SandboxResult<void> check_chain_to_root(int dir_fd, const Ident& root_id, const FenceSet& set) {
  Fd at(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
  for (int depth = 0; depth < 4096; ++depth) {
    auto id = at.get() >= 0 ? ident_of(at.get()) : std::nullopt;
    if (!id || set.holds_fd(at.get())) return std::unexpected(SandboxError::escapes());
    if (id->dev == root_id.dev && id->ino == root_id.ino) return {};
    Fd up(::openat(at.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    auto up_id = up.get() >= 0 ? ident_of(up.get()) : std::nullopt;
    // The file-system root is its own parent: the root was never met.
    if (!up_id || (up_id->dev == id->dev && up_id->ino == id->ino)) return std::unexpected(SandboxError::escapes());
    at = std::move(up);
  }
  return std::unexpected(SandboxError::escapes());
}

// Where an open folder really is, as the kernel sees it.
SandboxResult<fs::path> path_of_fd(int fd) {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  if (ec) return std::unexpected(SandboxError::io(ec.value()));
  return p;
}

}  // namespace

SandboxResult<void> keep_regular_file(int fd, bool nonblocking) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(SandboxError::io(errno));
  // A folder answers as reading one would have.
  if (S_ISDIR(st.st_mode)) return std::unexpected(SandboxError::io(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(SandboxError::not_regular_file());
  if (!nonblocking) {
    int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return std::unexpected(SandboxError::io(errno));
  }
  return {};
}

SandboxResult<Fd> open_project_dir(const fs::path& root, const fs::path& dir) {
  std::vector<std::string> missing;
  fs::path existing = dir;
  while (!lexists(existing)) {
    auto parent = existing.parent_path();
    if (parent == existing) break;
    missing.push_back(existing.filename().native());
    existing = parent;
  }
  Fd fd(::open(existing.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(SandboxError::io(errno));
  auto where = path_of_fd(fd.get());
  if (!where) return std::unexpected(where.error());
  fs::path made = *where;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) made /= *it;
  if (!inside_project(root, made)) return std::unexpected(SandboxError::escapes());
  for (const auto& name : missing)
    if (util::is_reserved_name(name)) return std::unexpected(SandboxError::invalid());
  // Judged again on what was opened: the folder found, up to the root, and
  // each folder made below it.
  const auto set = current_fences();
  if (!set.empty()) {
    Fd root_fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    auto root_id = root_fd.get() >= 0 ? ident_of(root_fd.get()) : std::nullopt;
    if (!root_id) return std::unexpected(SandboxError::escapes());
    if (auto chain = check_chain_to_root(fd.get(), *root_id, set); !chain) return std::unexpected(chain.error());
  }
  std::vector<std::string_view> rest(missing.rbegin(), missing.rend());
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const std::string name(rest[i]);
    if (name.empty() || name == ".") continue;
    if (name == "..") return std::unexpected(SandboxError::escapes());
    struct stat st;
    if (!set.empty() && (::fstat(fd.get(), &st) != 0 || set.awaits(st, std::span(rest).subspan(i))))
      return std::unexpected(SandboxError::escapes());
    if (::mkdirat(fd.get(), name.c_str(), 0777) != 0 && errno != EEXIST)
      return std::unexpected(SandboxError::io(errno));
    Fd next(::openat(fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return std::unexpected(SandboxError::io(errno));
    if (set.holds_fd(next.get())) return std::unexpected(SandboxError::escapes());
    fd = std::move(next);
  }
  return fd;
}

void FileHandle::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

SandboxError SandboxError::io(int errnum) { return {SandboxErrorKind::Io, os_error_text(errnum)}; }

std::string SandboxError::text() const {
  switch (kind) {
    case SandboxErrorKind::EscapesSandbox:
      return "path escapes project sandbox";
    case SandboxErrorKind::NotFound:
      return "path does not exist";
    case SandboxErrorKind::Invalid:
      return "invalid path";
    case SandboxErrorKind::Io:
      return io_message;
  }
  return io_message;
}

std::string os_error_text(int errnum) {
  char buf[256];
  const char* msg = ::strerror_r(errnum, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(errnum) + ")";
}

SandboxResult<fs::path> canonical_project_root(std::string_view stored_root) {
  fs::path root{std::string(stored_root)};
  if (has_nul(stored_root)) return std::unexpected(SandboxError::invalid());
  if (stored_root.empty() || !exists_following(root)) return std::unexpected(SandboxError::not_found());
  auto canonical = canonicalize(root);
  if (canonical && is_forbidden_project_root(*canonical)) return std::unexpected(SandboxError::invalid());
  return canonical;
}

bool is_forbidden_project_root(const fs::path& canonical) {
  if (canonical == "/") return true;
  // /dev is an ordinary tmpfs to statfs, so the folders are named too.
  for (const char* system : {"/proc", "/sys", "/dev"})
    if (lies_within(system, canonical)) return true;
  struct statfs st;
  if (::statfs(canonical.c_str(), &st) != 0) return false;
  switch (static_cast<unsigned long>(st.f_type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEVPTS_SUPER_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case DEBUGFS_MAGIC:
    case SECURITYFS_MAGIC:
    case TRACEFS_MAGIC:
    case BPF_FS_MAGIC:
    case PSTOREFS_MAGIC:
    case EFIVARFS_MAGIC:
      return true;
    default:
      return false;
  }
}

void fence_off_folder(const fs::path& folder) {
  // A folder not made yet is known by the canonical folder it will be made in.
  fs::path path = folder.lexically_normal();
  fs::path rest;
  for (fs::path at = path; at.has_relative_path(); at = at.parent_path()) {
    if (auto canonical = canonicalize(at)) {
      path = rest.empty() ? *canonical : *canonical / rest;
      break;
    }
    rest = rest.empty() ? at.filename() : at.filename() / rest;
  }
  std::lock_guard lock(fences_mutex);
  for (const auto& f : fences)
    if (f.path == path) return;
  Fd pin(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  fences.push_back({std::move(path), std::move(pin)});
}

std::vector<fs::path> fenced_folders() {
  std::lock_guard lock(fences_mutex);
  std::vector<fs::path> out;
  for (const auto& f : fences) out.push_back(f.path);
  return out;
}

bool FenceSet::holds_id(std::uint64_t dev, std::uint64_t ino, std::uint64_t mnt) const {
  for (const auto& [d, i] : ids_)
    if (d == dev && i == ino) return true;
  return mnt != 0 && std::find(mounts_.begin(), mounts_.end(), mnt) != mounts_.end();
}

bool FenceSet::holds(const struct stat& st) const { return holds_id(st.st_dev, st.st_ino, 0); }

bool FenceSet::holds_fd(int fd) const {
  if (empty()) return false;
  auto id = ident_of(fd);
  return !id || holds_id(id->dev, id->ino, id->mnt);
}

bool FenceSet::awaits(const struct stat& st, std::span<const std::string_view> names) const {
  for (const auto& m : missing_) {
    if (m.dev != st.st_dev || m.ino != st.st_ino || names.size() < m.rest.size()) continue;
    if (std::equal(m.rest.begin(), m.rest.end(), names.begin())) return true;
  }
  return false;
}

bool FenceSet::holds_at(int dir_fd, const char* name) const {
  if (ids_.empty() && mounts_.empty()) return false;
  auto id = ident_at(dir_fd, name, AT_SYMLINK_NOFOLLOW);
  return !id || holds_id(id->dev, id->ino, id->mnt);
}

bool FenceSet::holds_within(int dir_fd, const char* name) const {
  if (ids_.empty() && mounts_.empty()) return false;
  auto id = ident_at(dir_fd, name, AT_SYMLINK_NOFOLLOW);
  if (!id) return errno != ENOENT;
  if (holds_id(id->dev, id->ino, id->mnt)) return true;
  if (!id->dir) return false;
  Fd sub(::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (sub.get() < 0) return true;
  DIR* d = ::fdopendir(sub.get());
  if (!d) return true;
  sub.release();
  bool found = false;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      found = errno != 0;
      break;
    }
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    if (holds_within(::dirfd(d), e->d_name)) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

SandboxResult<void> check_outside_fences(int dir_fd, const FenceSet& set) {
  if (set.empty()) return {};
  Fd at(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
  for (int depth = 0; depth < 4096; ++depth) {
    auto id = at.get() >= 0 ? ident_of(at.get()) : std::nullopt;
    if (!id || set.holds_fd(at.get())) return std::unexpected(SandboxError::escapes());
    Fd up(::openat(at.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    auto up_id = up.get() >= 0 ? ident_of(up.get()) : std::nullopt;
    if (!up_id) return std::unexpected(SandboxError::escapes());
    if (up_id->dev == id->dev && up_id->ino == id->ino) return {};
    at = std::move(up);
  }
  return std::unexpected(SandboxError::escapes());
}

FenceSet current_fences() {
  FenceSet set;
  auto add = [&](const struct stat& st) {
    if (!set.holds(st)) set.ids_.emplace_back(st.st_dev, st.st_ino);
  };
  auto add_mount = [&](std::uint64_t id) {
    if (std::find(set.mounts_.begin(), set.mounts_.end(), id) == set.mounts_.end()) set.mounts_.push_back(id);
  };
  std::vector<fs::path> paths;
  {
    std::lock_guard lock(fences_mutex);
    if (fences.empty()) return set;
    const auto mounts = mount_table();
    for (const auto& f : fences) {
      paths.push_back(f.path);
      struct stat st;
      // A folder removed since is no longer reachable; a new one may stand
      // at its path (or one made there only after it was fenced off).
      if (f.pin.get() >= 0 && ::fstat(f.pin.get(), &st) == 0 && st.st_nlink > 0) {
        add(st);
        // A mount that shows a folder within this one (a bind mount of a
        // folder below it) shows only fenced content.
        auto id = ident_of(f.pin.get());
        auto where = path_of_fd(f.pin.get());
        auto own = std::find_if(mounts.begin(), mounts.end(), [&](const MountLine& m) { return id && m.id == id->mnt; });
        if (id && where && own != mounts.end() && lies_within(own->point, *where)) {
          fs::path inner = own->root / where->lexically_relative(own->point);
          for (const auto& m : mounts)
            if (m.dev == own->dev && lies_within(inner.lexically_normal(), m.root)) add_mount(m.id);
        }
      }
      // An overlay with a layer that holds the folder shows it again under
      // its own mount point; one with a layer within it shows fenced content.
      for (const auto& m : mounts) {
        for (const auto& layer : m.layers) {
          if (lies_within(layer, f.path)) paths.push_back(m.point / f.path.lexically_relative(layer));
          else if (lies_within(f.path, layer)) add_mount(m.id);
        }
      }
    }
  }
  for (const auto& path : paths) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) add(st);
      continue;
    }
    // Not made yet: nothing may be made there either, under any path.
    FenceSet::Missing missing;
    fs::path at = path;
    while (::stat(at.c_str(), &st) != 0 && at.has_relative_path()) {
      missing.rest.insert(missing.rest.begin(), at.filename().native());
      at = at.parent_path();
    }
    if (missing.rest.empty() || !S_ISDIR(st.st_mode)) continue;
    missing.dev = st.st_dev;
    missing.ino = st.st_ino;
    set.missing_.push_back(std::move(missing));
  }
  return set;
}

SandboxResult<ProjectSandbox> open_project_sandbox(std::string_view stored_root) {
  auto root = canonical_project_root(stored_root);
  if (!root) return std::unexpected(root.error());
  return ProjectSandbox{std::move(*root)};
}

bool lies_within(const fs::path& root, const fs::path& path) {
  bool root_abs = !root.native().empty() && root.native().front() == '/';
  bool path_abs = !path.native().empty() && path.native().front() == '/';
  if (root_abs != path_abs) return false;
  auto root_names = split_names(root.native(), "/");
  auto names = split_names(path.native(), "/");
  if (names.size() < root_names.size()) return false;
  for (std::size_t i = 0; i < root_names.size(); ++i)
    if (names[i] != root_names[i]) return false;
  return true;
}

SandboxResult<fs::path> canonicalize_within_root(const fs::path& root, const fs::path& path) {
  auto canonical = canonicalize(path);
  if (!canonical) return canonical;
  if (!inside_project(root, *canonical)) return std::unexpected(SandboxError::escapes());
  return canonical;
}

// Named outside the root, or climbing out of it by "..".
bool named_outside(const fs::path& root, const fs::path& candidate) {
  if (!lies_within(root, candidate)) return true;
  for (auto name : names_below(root, candidate))
    if (name == "..") return true;
  return false;
}

// The nearest folder above path that exists.
fs::path existing_ancestor(const fs::path& path) {
  fs::path ancestor = path.parent_path();
  while (!lexists(ancestor)) {
    auto parent = ancestor.parent_path();
    if (parent == ancestor) break;
    ancestor = parent;
  }
  return ancestor;
}

// Whether a path that does not exist would lie outside the root: named
// outside it, or below a folder that is outside.
bool leads_outside(const fs::path& root, const fs::path& candidate) {
  if (named_outside(root, candidate)) return true;
  auto canonical = canonicalize(existing_ancestor(candidate));
  return canonical && !inside_project(root, *canonical);
}

SandboxResult<fs::path> resolve_read_path(const fs::path& root, std::string_view text) {
  if (has_nul(text)) return std::unexpected(SandboxError::invalid());
  fs::path candidate = candidate_path(root, text);
  if (candidate.native().size() >= PATH_MAX) return std::unexpected(SandboxError::io(ENAMETOOLONG));
  if (lexists(candidate)) return canonicalize_within_root(root, candidate);
  // A path out of the project is refused alike whether it exists or not:
  // what lies outside is not told by the answer.
  if (leads_outside(root, candidate)) return std::unexpected(SandboxError::escapes());
  fs::path parent = candidate.parent_path();
  if (!candidate.has_filename() || parent == candidate || !exists_following(parent))
    return std::unexpected(SandboxError::not_found());
  return canonicalize_within_root(root, parent / candidate.filename());
}

SandboxResult<fs::path> resolve_write_path(const fs::path& root, std::string_view text) {
  if (has_nul(text)) return std::unexpected(SandboxError::invalid());
  fs::path candidate = candidate_path(root, text);
  // No call of the system takes a longer path, and the walks up from one
  // thousands of folders deep would cost the square of its depth.
  if (candidate.native().size() >= PATH_MAX) return std::unexpected(SandboxError::io(ENAMETOOLONG));
  if (lexists(candidate)) {
    auto canonical = canonicalize(candidate);
    if (!canonical) {
      // A link that resolves nowhere could be followed by a later create to
      // any place; it is refused like a link that points outside.
      if (is_link(candidate)) return std::unexpected(SandboxError::escapes());
      return std::unexpected(canonical.error());
    }
    if (!inside_project(root, *canonical)) return std::unexpected(SandboxError::escapes());
    if (has_reserved_name(root, *canonical) || has_reserved_name(root, candidate))
      return std::unexpected(SandboxError::invalid());
    return candidate;
  }
  if (named_outside(root, candidate)) return std::unexpected(SandboxError::escapes());
  if (has_reserved_name(root, candidate)) return std::unexpected(SandboxError::invalid());
  fs::path ancestor = existing_ancestor(candidate);
  auto canonical = canonicalize(ancestor);
  // Judged with the names still to be made, which may not lead into a
  // fenced folder that is not there yet.
  if (!canonical || !inside_project(root, *canonical / candidate.lexically_relative(ancestor)))
    return std::unexpected(SandboxError::escapes());
  return candidate;
}

SandboxResult<std::string> resolve_project_path(const fs::path& root, std::string_view text,
                                                PathResolution* resolution) {
  std::string trimmed(util::trim_ws(text));
  if (trimmed.empty() || has_nul(trimmed)) return std::unexpected(SandboxError::invalid());
  for (auto& c : trimmed)
    if (c == '\\') c = '/';
  for (auto name : split_names(trimmed, "/"))
    if (name == "..") return std::unexpected(SandboxError::invalid());

  fs::path joined = trimmed.front() == '/' ? fs::path(trimmed) : root / trimmed;
  bool exists = lexists(joined);
  auto resolved = exists ? resolve_read_path(root, trimmed) : resolve_write_path(root, trimmed);
  if (!resolved) return std::unexpected(resolved.error());
  if (resolution) *resolution = PathResolution{trimmed, exists, *resolved};
  if (!exists) {
    // A file still to be written gets the key it will have once it exists:
    // its nearest existing folder resolved, so one file has one lock key.
    fs::path ancestor = resolved->parent_path();
    fs::path rest = resolved->filename();
    while (!lexists(ancestor) && ancestor.has_relative_path()) {
      rest = ancestor.filename() / rest;
      ancestor = ancestor.parent_path();
    }
    auto canonical = canonicalize(ancestor);
    if (!canonical) return std::unexpected(canonical.error());
    resolved = *canonical / rest;
  }
  if (!lies_within(root, *resolved)) return std::unexpected(SandboxError::escapes());

  std::string key;
  for (auto name : names_below(root, *resolved)) {
    if (name == ".") continue;
    if (!key.empty()) key += '/';
    key += util::to_utf8_lossy(name);
  }
  if (!key.empty()) return key;
  if (trimmed == ".") return std::string(".");
  return std::unexpected(SandboxError::invalid());
}

SandboxResult<FileHandle> open_beneath(const fs::path& root, const fs::path& path, int flags) {
  if (has_nul(root.native()) || has_nul(path.native())) return std::unexpected(SandboxError::invalid());
  if (!lies_within(root, path)) return std::unexpected(SandboxError::escapes());
  Fd root_fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (root_fd.get() < 0) return std::unexpected(SandboxError::io(errno));
  std::string relative;
  for (auto name : names_below(root, path)) {
    if (!relative.empty()) relative += '/';
    relative += name;
  }
  const bool file = (flags & (O_DIRECTORY | O_PATH)) == 0;
  // Walked name by name from the root's handle, each folder judged against
  // the fences as it is opened, so no exchange of folders meanwhile can
  // lead the open into a fenced one or out of the root.
  auto opened = walk_beneath(root_fd.get(), root.native(), relative, flags | (file ? O_NONBLOCK | O_NOCTTY : 0),
                             current_fences());
  if (!opened) return opened;
  if (file) {
    auto regular = keep_regular_file(opened->get(), (flags & O_NONBLOCK) != 0);
    if (!regular) return std::unexpected(regular.error());
  }
  return opened;
}

SandboxResult<void> create_project_dirs(const fs::path& root, const fs::path& dir) {
  auto fd = open_project_dir(root, dir);
  if (!fd) return std::unexpected(fd.error());
  return {};
}

SandboxResult<void> write_project_file(const fs::path& root, const fs::path& path,
                                       std::span<const std::uint8_t> bytes, WriteMode mode) {
  if (has_nul(path.native())) return std::unexpected(SandboxError::invalid());
  // Anything at the name, a link included, is there already.
  if (mode == WriteMode::CreateNew && lexists(path)) return std::unexpected(SandboxError::io(EEXIST));
  auto pending = PendingFile::create(root, path);
  if (!pending) return std::unexpected(pending.error());
  auto written = pending->write_all({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
  if (!written) return written;
  return pending->commit(mode);
}

SandboxResult<fs::path> write_landing(const fs::path& root, const fs::path& target) {
  fs::path final_path = target;
  struct stat st;
  if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    auto resolved = canonicalize_within_root(root, target);
    if (!resolved) return std::unexpected(SandboxError::escapes());
    final_path = *resolved;
  }
  const std::string name = final_path.filename().native();
  if (name.empty() || name == "." || name == "..") return std::unexpected(SandboxError::invalid());
  return final_path;
}

}  // namespace pennorak::core
