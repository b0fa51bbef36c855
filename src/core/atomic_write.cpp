#include "core/atomic_write.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "util/own_names.h"
#include "util/result.h"

namespace pennorak::core {
namespace fs = std::filesystem;

namespace {

bool ascii_iequal_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Whether a folder set aside may be put back as `own` in dir: a name any
// call may make there (never AGENTS.md, a name of ours, or a fenced folder
// still to be made), and the folder itself not fenced.
bool may_put_back(int dir, const std::string& aside, std::string_view own, const FenceSet& fences) {
  if (util::is_reserved_name(own) || ascii_iequal_name(own, "AGENTS.md")) return false;
  if (fences.empty()) return true;
  struct stat st;
  std::string_view names[] = {own};
  if (::fstat(dir, &st) != 0 || fences.awaits(st, names)) return false;
  return !fences.holds_at(dir, aside.c_str()) && check_outside_fences(dir, fences).has_value();
}

// Renames from to the free name to, never over an entry that is there.
bool put_back(int dir, const std::string& from, const std::string& to) {
  if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // Without the no-replace rename a folder still never replaces one that
  // holds anything.
  struct stat st;
  if (::fstatat(dir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return false;
  return ::renameat(dir, from.c_str(), dir, to.c_str()) == 0;
}

FileStamp stamp_of_stat(const struct stat& st) {
  return {.dev = static_cast<std::uint64_t>(st.st_dev),
          .ino = static_cast<std::uint64_t>(st.st_ino),
          .size = static_cast<std::uint64_t>(st.st_size),
          .mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
          .ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

}  // namespace

std::optional<FileStamp> stamp_of(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return stamp_of_stat(st);
}

SandboxResult<PendingFile> PendingFile::create(const fs::path& root, const fs::path& target, util::EntryKind kind) {
  PNK_TRY(fs::path final_path, write_landing(root, target));
  auto dir = open_project_dir(root, final_path.parent_path());
  if (!dir) return std::unexpected(dir.error());
  return make(std::move(*dir), final_path, kind);
}

SandboxResult<PendingFile> PendingFile::beside(const fs::path& root, const fs::path& target, util::EntryKind kind) {
  std::string name = target.filename().native();
  if (name.empty() || name == "." || name == "..") return std::unexpected(SandboxError::invalid());
  auto dir = open_beneath(root, target.parent_path(), O_RDONLY | O_DIRECTORY);
  if (!dir) return std::unexpected(dir.error());
  return make(std::move(*dir), target, kind);
}

SandboxResult<PendingFile> PendingFile::in_folder(FileHandle dir, const std::string& name, util::EntryKind kind) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    return std::unexpected(SandboxError::invalid());
  return make(std::move(dir), name, kind);
}

SandboxResult<PendingFile> PendingFile::make(FileHandle dir, const fs::path& target, util::EntryKind kind) {
  std::string name = target.filename().native();
  // The one door of every name a write makes: never one of the program's
  // own, nor in a fenced folder, nor a fenced folder still to be made.
  if (util::is_reserved_name(name)) return std::unexpected(SandboxError::invalid());
  if (const auto fences = current_fences(); !fences.empty()) {
    struct stat st;
    std::string_view names[] = {name};
    if (::fstat(dir.get(), &st) != 0 || fences.awaits(st, names)) return std::unexpected(SandboxError::escapes());
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && fences.holds_at(dir.get(), name.c_str()))
      return std::unexpected(SandboxError::escapes());
    if (auto outside = check_outside_fences(dir.get(), fences); !outside) return std::unexpected(outside.error());
  }
  PendingFile out;
  out.dir_ = std::move(dir);
  out.final_name_ = name;
  out.target_ = target;
  out.kind_ = kind;
  const auto where = util::folder_id(out.dir_.get());
  if (!where) return std::unexpected(SandboxError::io(errno));
  for (int attempt = 0;; ++attempt) {
    auto made = util::pending_name(*where, kind, util::owner_tag(), name);
    if (!made) return std::unexpected(SandboxError::io(made.error().value()));
    std::string temp = std::move(*made);
    int fd = -1;
    if (kind == util::EntryKind::File) {
      fd = ::openat(out.dir_.get(), temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    } else if (::mkdirat(out.dir_.get(), temp.c_str(), 0777) == 0) {
      fd = ::openat(out.dir_.get(), temp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        int err = errno;
        ::unlinkat(out.dir_.get(), temp.c_str(), AT_REMOVEDIR);
        errno = err;
      }
    }
    if (fd >= 0) {
      out.file_ = FileHandle(fd);
      out.temp_name_ = std::move(temp);
      return out;
    }
    if (errno != EEXIST || attempt >= 16) return std::unexpected(SandboxError::io(errno));
  }
}

PendingFile& PendingFile::operator=(PendingFile&& o) noexcept {
  if (this != &o) {
    discard();
    dir_ = std::move(o.dir_);
    file_ = std::move(o.file_);
    temp_name_ = std::move(o.temp_name_);
    final_name_ = std::move(o.final_name_);
    target_ = std::move(o.target_);
    kind_ = o.kind_;
    expected_ = o.expected_;
    committed_ = o.committed_;
    expects_ = o.expects_;
    done_ = std::exchange(o.done_, true);
  }
  return *this;
}

PendingFile::~PendingFile() { discard(); }

void PendingFile::discard() {
  file_.reset();
  if (!done_ && dir_.get() >= 0 && !temp_name_.empty()) remove_tree_at(dir_.get(), temp_name_);
  done_ = true;
}

std::string PendingFile::path() const {
  return "/proc/self/fd/" + std::to_string(dir_.get()) + "/" + temp_name_;
}

std::FILE* PendingFile::open_stream() const {
  int copy = ::fcntl(file_.get(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return nullptr;
  std::FILE* f = ::fdopen(copy, "wb");
  if (!f) ::close(copy);
  return f;
}

SandboxResult<void> PendingFile::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(file_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SandboxError::io(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

SandboxResult<void> PendingFile::copy_from(int src_fd) {
  char buffer[65536];
  off_t offset = 0;
  for (;;) {
    ssize_t n = ::pread(src_fd, buffer, sizeof buffer, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SandboxError::io(errno));
    }
    if (n == 0) return {};
    offset += n;
    auto written = write_all({buffer, static_cast<std::size_t>(n)});
    if (!written) return written;
  }
}

SandboxResult<void> PendingFile::commit(WriteMode mode, const ReplaceCheck& may_replace) {
  if (done_) return std::unexpected(SandboxError::invalid());
  // A delayed write error may only show at close.
  if (file_.get() >= 0 && ::close(file_.release()) != 0) return std::unexpected(SandboxError::io(errno));
  const int dir = dir_.get();
  // Every write takes the target's write lock for its rename, so it never
  // lands in the middle of another writer's rewrite; the rewrite's own
  // commit holds it already.
  auto lock = take_write_lock(dir, final_name_, {.limit = commit_lock_wait(), .cancel = {}}, true);
  if (!lock) return std::unexpected(lock.error());
  struct stat st;
  bool exists = ::fstatat(dir, final_name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (exists && mode == WriteMode::CreateNew) return std::unexpected(SandboxError::io(EEXIST));
  if (expects_ && (exists ? std::optional(stamp_of_stat(st)) : std::nullopt) != expected_)
    return std::unexpected(SandboxError{SandboxErrorKind::Io, fmt::format(fmt::runtime(kChangedSinceReadText), final_name_)});
  if (kind_ == util::EntryKind::Folder && exists && S_ISDIR(st.st_mode)) {
    if (::renameat2(dir, temp_name_.c_str(), dir, final_name_.c_str(), RENAME_EXCHANGE) == 0) {
      // The temporary's name now holds the earlier folder, which may have
      // been swapped for another since the caller looked at it.
      if (may_replace && !may_replace(dir, temp_name_)) {
        ::renameat2(dir, temp_name_.c_str(), dir, final_name_.c_str(), RENAME_EXCHANGE);
        return std::unexpected(SandboxError::io(EBUSY));
      }
      remove_tree_at(dir, temp_name_);
      done_ = true;
      return {};
    }
    if (errno != EINVAL && errno != ENOSYS) return std::unexpected(SandboxError::io(errno));
    // Without an exchange: the earlier folder steps aside first, under a
    // name that carries its own, so that a program killed before the end
    // has it put back when the folder is next listed, never left hidden.
    const auto where = util::folder_id(dir);
    if (!where) return std::unexpected(SandboxError::io(errno));
    auto aside_made = util::aside_name(*where, util::owner_tag(), final_name_);
    auto doomed_made = util::pending_name(*where, util::EntryKind::Folder, util::owner_tag(), "");
    if (!aside_made || !doomed_made)
      return std::unexpected(SandboxError::io((aside_made ? doomed_made.error() : aside_made.error()).value()));
    const std::string& aside = *aside_made;
    if (aside.size() > NAME_MAX) return std::unexpected(SandboxError::io(ENAMETOOLONG));
    if (::renameat(dir, final_name_.c_str(), dir, aside.c_str()) != 0) return std::unexpected(SandboxError::io(errno));
    if (may_replace && !may_replace(dir, aside)) {
      put_back(dir, aside, final_name_);
      return std::unexpected(SandboxError::io(EBUSY));
    }
    // Judged replaceable: from here on it is a temporary to be removed.
    const std::string& doomed = *doomed_made;
    if (::renameat(dir, aside.c_str(), dir, doomed.c_str()) != 0) {
      int err = errno;
      put_back(dir, aside, final_name_);
      return std::unexpected(SandboxError::io(err));
    }
    if (::renameat(dir, temp_name_.c_str(), dir, final_name_.c_str()) != 0) {
      int err = errno;
      put_back(dir, doomed, final_name_);
      return std::unexpected(SandboxError::io(err));
    }
    remove_tree_at(dir, doomed);
    done_ = true;
    return {};
  }
  // A replaced file keeps its permissions.
  if (exists && S_ISREG(st.st_mode)) ::fchmodat(dir, temp_name_.c_str(), st.st_mode & 07777, 0);
  if (mode == WriteMode::CreateNew) {
    if (::renameat2(dir, temp_name_.c_str(), dir, final_name_.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno != EINVAL && errno != ENOSYS) return std::unexpected(SandboxError::io(errno));
      // A file system without the no-replace rename: a hard link never replaces.
      if (::linkat(dir, temp_name_.c_str(), dir, final_name_.c_str(), 0) != 0)
        return std::unexpected(SandboxError::io(errno));
      ::unlinkat(dir, temp_name_.c_str(), 0);
    }
  } else if (::renameat(dir, temp_name_.c_str(), dir, final_name_.c_str()) != 0) {
    return std::unexpected(SandboxError::io(errno));
  }
  if (::fstatat(dir, final_name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) committed_ = stamp_of_stat(st);
  done_ = true;
  return {};
}

namespace {

struct LockTarget {
  FileHandle dir;
  std::string name;
  util::FolderId where;
  fs::path path;
};

bool missing(const SandboxError& e) { return e.kind == SandboxErrorKind::NotFound || e == SandboxError::io(ENOENT); }

// The folder and name a write of target lands in; none when the folder is
// not there yet (a write then makes it, and takes the lock at its commit).
SandboxResult<std::optional<LockTarget>> lock_target(const fs::path& root, const fs::path& target) {
  PNK_TRY(fs::path final_path, write_landing(root, target));
  auto dir = open_beneath(root, final_path.parent_path(), O_RDONLY | O_DIRECTORY);
  if (!dir) {
    if (missing(dir.error())) return std::optional<LockTarget>();
    return std::unexpected(dir.error());
  }
  auto where = util::folder_id(dir->get());
  if (!where) return std::unexpected(SandboxError::io(errno));
  std::string name = final_path.filename().native();
  return std::optional<LockTarget>(LockTarget{std::move(*dir), std::move(name), *where, std::move(final_path)});
}

}  // namespace

SandboxResult<Rewrite> Rewrite::begin_all(const fs::path& root, std::span<const fs::path> targets,
                                          const RewriteWait& wait) {
  std::vector<LockTarget> found;
  for (const auto& target : targets) {
    PNK_TRY(auto place, lock_target(root, target));
    if (place) found.push_back(std::move(*place));
  }
  auto key = [](const LockTarget& t) { return std::tie(t.where.dev, t.where.ino, t.name); };
  std::sort(found.begin(), found.end(), [&](const LockTarget& a, const LockTarget& b) { return key(a) < key(b); });
  found.erase(std::unique(found.begin(), found.end(), [&](const LockTarget& a, const LockTarget& b) { return key(a) == key(b); }),
              found.end());
  Rewrite out;
  for (auto& t : found) {
    // One the thread already holds (a rewrite inside a rewrite) is not
    // taken twice.
    PNK_TRY(WriteLock lock, take_write_lock(t.dir.get(), t.name, wait, true));
    lock.hold_for_this_thread();
    out.locks_.push_back(std::move(lock));
  }
  return out;
}

SandboxResult<Rewrite> Rewrite::begin(const fs::path& root, const fs::path& target, const RewriteWait& wait) {
  PNK_TRY(Rewrite out, begin_all(root, std::span(&target, 1), wait));
  PNK_TRY(fs::path final_path, write_landing(root, target));
  auto file = open_beneath(root, final_path, O_RDONLY);
  if (file) out.source_ = std::move(*file);
  else if (!missing(file.error())) return std::unexpected(file.error());
  return out;
}

namespace {

void remove_tree_in(int dir_fd, const std::string& name, const FenceSet& fences) {
  struct stat st;
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (fences.holds_at(dir_fd, name.c_str())) return;
    int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      DIR* d = ::fdopendir(fd);
      if (!d) {
        ::close(fd);
      } else {
        std::vector<std::string> names;
        while (dirent* e = ::readdir(d)) {
          std::string_view n = e->d_name;
          if (n != "." && n != "..") names.emplace_back(n);
        }
        for (const auto& n : names) remove_tree_in(::dirfd(d), n, fences);
        ::closedir(d);
      }
    }
    ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
    return;
  }
  ::unlinkat(dir_fd, name.c_str(), 0);
}

}  // namespace

void remove_tree_at(int dir_fd, const std::string& name) { remove_tree_in(dir_fd, name, current_fences()); }

void remove_stale_temps(int dir_fd) {
  auto left = util::entries_left_by_gone_runs(dir_fd);
  if (left.empty()) return;
  const auto fences = current_fences();
  for (const auto& entry : left) {
    if (!entry.put_back_as.empty()) {
      // What stepped aside is the user's earlier folder: back under its
      // name, or, when a new entry took that name or the name is none a
      // call may make, left as it is.
      if (may_put_back(dir_fd, entry.name, entry.put_back_as, fences)) put_back(dir_fd, entry.name, entry.put_back_as);
    } else if (entry.kind == util::EntryKind::Folder) {
      remove_tree_in(dir_fd, entry.name, fences);
    } else {
      ::unlinkat(dir_fd, entry.name.c_str(), 0);
    }
  }
}

}  // namespace pennorak::core
