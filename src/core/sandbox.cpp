#include "core/sandbox.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/atomic_write.h"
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

using Fd = FileHandle;

// A fenced folder: its path and a handle held on it, so its identity stays
// its own (an inode number is not reused while the folder is open).
struct Fence {
  fs::path path;
  Fd pin;
};

std::mutex fences_mutex;
std::vector<Fence> fences;

// Whether a folder on the way from root down to path (canonical, or built
// from a canonical folder and names still to be made) is fenced: the root
// and each folder below it are looked at by identity, without following
// links, and each also for a fenced folder still to be made in it under the
// names that follow; the walk ends at the first name that is missing.
// `opened`, when given, is what was opened at path: a walk that does not
// end on it (the tree changed meanwhile) counts as fenced.
bool crosses_fence(const fs::path& root, const fs::path& path, const FenceSet& set,
                   const struct stat* opened = nullptr) {
  if (set.empty()) return false;
  Fd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat st;
  if (dir.get() < 0 || ::fstat(dir.get(), &st) != 0) return opened != nullptr;
  auto names = names_below(root, path);
  if (set.holds(st) || set.awaits(st, names)) return true;
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::string name(names[i]);
    // The rest of a path still to be written is missing.
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return opened != nullptr;
    if (set.holds(st) || set.awaits(st, std::span(names).subspan(i + 1))) return true;
    if (i + 1 == names.size()) break;
    if (!S_ISDIR(st.st_mode)) return opened != nullptr;
    Fd next(::openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return opened != nullptr;
    dir = std::move(next);
  }
  return opened && (st.st_dev != opened->st_dev || st.st_ino != opened->st_ino);
}

// Inside the root and outside every fenced folder: what a resolved path or
// an opened entry must be.
bool inside_project(const fs::path& root, const fs::path& canonical) {
  return lies_within(root, canonical) && !crosses_fence(root, canonical, current_fences());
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
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const std::string& name = *it;
    if (name.empty() || name == ".") continue;
    if (name == "..") return std::unexpected(SandboxError::escapes());
    if (::mkdirat(fd.get(), name.c_str(), 0777) != 0 && errno != EEXIST)
      return std::unexpected(SandboxError::io(errno));
    Fd next(::openat(fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return std::unexpected(SandboxError::io(errno));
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

bool FenceSet::holds(const struct stat& st) const {
  for (const auto& [dev, ino] : ids_)
    if (dev == st.st_dev && ino == st.st_ino) return true;
  return false;
}

bool FenceSet::awaits(const struct stat& st, std::span<const std::string_view> names) const {
  for (const auto& m : missing_) {
    if (m.dev != st.st_dev || m.ino != st.st_ino || names.size() < m.rest.size()) continue;
    if (std::equal(m.rest.begin(), m.rest.end(), names.begin())) return true;
  }
  return false;
}

bool FenceSet::holds_at(int dir_fd, const char* name) const {
  if (ids_.empty()) return false;
  struct stat st;
  return ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && holds(st);
}

FenceSet current_fences() {
  FenceSet set;
  auto add = [&](const struct stat& st) {
    if (!set.holds(st)) set.ids_.emplace_back(st.st_dev, st.st_ino);
  };
  std::lock_guard lock(fences_mutex);
  for (const auto& f : fences) {
    struct stat st;
    // A folder removed since is no longer reachable; a new one may stand
    // at its path (or one made there only after it was fenced off).
    if (f.pin.get() >= 0 && ::fstat(f.pin.get(), &st) == 0 && st.st_nlink > 0) add(st);
    if (::stat(f.path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) add(st);
      continue;
    }
    // Not made yet: nothing may be made there either, under any path.
    FenceSet::Missing missing;
    fs::path at = f.path;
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

SandboxResult<fs::path> resolve_read_path(const fs::path& root, std::string_view text) {
  if (has_nul(text)) return std::unexpected(SandboxError::invalid());
  fs::path candidate = candidate_path(root, text);
  if (lexists(candidate)) return canonicalize_within_root(root, candidate);
  fs::path parent = candidate.parent_path();
  if (!candidate.has_filename() || parent == candidate || !exists_following(parent))
    return std::unexpected(SandboxError::not_found());
  return canonicalize_within_root(root, parent / candidate.filename());
}

SandboxResult<fs::path> resolve_write_path(const fs::path& root, std::string_view text) {
  if (has_nul(text)) return std::unexpected(SandboxError::invalid());
  fs::path candidate = candidate_path(root, text);
  if (lexists(candidate)) {
    auto canonical = canonicalize(candidate);
    if (!canonical) {
      // A link that resolves nowhere could be followed by a later create to
      // any place; it is refused like a link that points outside.
      if (is_link(candidate)) return std::unexpected(SandboxError::escapes());
      return std::unexpected(canonical.error());
    }
    if (!inside_project(root, *canonical)) return std::unexpected(SandboxError::escapes());
    return candidate;
  }
  if (!lies_within(root, candidate)) return std::unexpected(SandboxError::escapes());
  for (auto name : names_below(root, candidate))
    if (name == "..") return std::unexpected(SandboxError::escapes());
  fs::path ancestor = candidate.parent_path();
  while (!lexists(ancestor)) {
    auto parent = ancestor.parent_path();
    if (parent == ancestor) break;
    ancestor = parent;
  }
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
  if (relative.empty()) relative = ".";
  const bool file = (flags & (O_DIRECTORY | O_PATH)) == 0;
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC | (file ? O_NONBLOCK | O_NOCTTY : 0));
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    long fd = ::syscall(SYS_openat2, root_fd.get(), relative.c_str(), &how, sizeof how);
    if (fd >= 0) {
      Fd opened(static_cast<int>(fd));
      // Judged on what was opened, by the identity of each folder on its
      // way down, so a link, a swap or a second mount cannot lead into it.
      if (auto set = current_fences(); !set.empty()) {
        auto where = path_of_fd(opened.get());
        if (!where) return std::unexpected(where.error());
        struct stat st;
        if (::fstat(opened.get(), &st) != 0) return std::unexpected(SandboxError::io(errno));
        if (!lies_within(root, *where) || crosses_fence(root, *where, set, &st))
          return std::unexpected(SandboxError::escapes());
      }
      if (file) {
        auto regular = keep_regular_file(opened.get(), (flags & O_NONBLOCK) != 0);
        if (!regular) return std::unexpected(regular.error());
      }
      return opened;
    }
    if (errno == EINTR || errno == EAGAIN) continue;
    if (errno == EXDEV) return std::unexpected(SandboxError::escapes());
    return std::unexpected(SandboxError::io(errno));
  }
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

}  // namespace pennorak::core
