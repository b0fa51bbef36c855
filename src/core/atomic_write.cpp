#include "core/atomic_write.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/owner_tag.h"
#include "util/temp_dir.h"

namespace pennorak::core {
namespace fs = std::filesystem;

namespace {

// The target's extension when short and plain, so tools that look at a
// name's extension see the same kind of file.
std::string short_extension(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name.size() - dot > 12) return {};
  std::string ext = name.substr(dot);
  return util::is_plain_suffix(ext) ? ext : std::string();
}

// The owner tag of a name of the full form this program writes (prefix,
// tag, 16 hex digits, a short extension or none), or none.
std::optional<util::OwnerTag> temp_name_owner(std::string_view name) {
  auto tag = util::parse_temp_name(name, kTempPrefix);
  if (!tag || tag->rest.size() > 12 || !util::is_plain_suffix(tag->rest)) return std::nullopt;
  return tag;
}

// A folder set aside: its owner and its own name.
struct Aside {
  util::OwnerTag owner;
  std::string_view name;
};

std::optional<Aside> aside_owner(std::string_view name) {
  auto tag = util::parse_temp_name(name, kAsidePrefix);
  if (!tag || tag->rest.size() < 2 || tag->rest[0] != '-') return std::nullopt;
  std::string_view own = tag->rest.substr(1);
  if (own == "." || own == ".." || own.find('/') != std::string_view::npos) return std::nullopt;
  return Aside{*tag, own};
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

}  // namespace

bool is_temp_name(std::string_view name) { return temp_name_owner(name).has_value() || aside_owner(name).has_value(); }

SandboxResult<PendingFile> PendingFile::create(const fs::path& root, const fs::path& target, PendingKind kind) {
  fs::path final_path = target;
  struct stat st;
  if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    auto resolved = canonicalize_within_root(root, target);
    if (!resolved) return std::unexpected(SandboxError::escapes());
    final_path = *resolved;
  }
  std::string name = final_path.filename().native();
  if (name.empty() || name == "." || name == "..") return std::unexpected(SandboxError::invalid());
  auto dir = open_project_dir(root, final_path.parent_path());
  if (!dir) return std::unexpected(dir.error());
  return make(std::move(*dir), final_path, kind);
}

SandboxResult<PendingFile> PendingFile::beside(const fs::path& root, const fs::path& target, PendingKind kind) {
  std::string name = target.filename().native();
  if (name.empty() || name == "." || name == "..") return std::unexpected(SandboxError::invalid());
  auto dir = open_beneath(root, target.parent_path(), O_RDONLY | O_DIRECTORY);
  if (!dir) return std::unexpected(dir.error());
  return make(std::move(*dir), target, kind);
}

SandboxResult<PendingFile> PendingFile::in_folder(FileHandle dir, const std::string& name, PendingKind kind) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    return std::unexpected(SandboxError::invalid());
  return make(std::move(dir), name, kind);
}

SandboxResult<PendingFile> PendingFile::make(FileHandle dir, const fs::path& target, PendingKind kind) {
  std::string name = target.filename().native();
  PendingFile out;
  out.dir_ = std::move(dir);
  out.final_name_ = name;
  out.target_ = target;
  out.kind_ = kind;
  for (int attempt = 0;; ++attempt) {
    std::string temp = std::string(kTempPrefix) + util::owner_tag() + util::temp_random_part() + short_extension(name);
    int fd = -1;
    if (kind == PendingKind::File) {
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
  struct stat st;
  bool exists = ::fstatat(dir, final_name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (exists && mode == WriteMode::CreateNew) return std::unexpected(SandboxError::io(EEXIST));
  if (kind_ == PendingKind::Folder && exists && S_ISDIR(st.st_mode)) {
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
    std::string aside = std::string(kAsidePrefix) + util::owner_tag() + util::temp_random_part() + "-" + final_name_;
    if (aside.size() > NAME_MAX) return std::unexpected(SandboxError::io(ENAMETOOLONG));
    if (::renameat(dir, final_name_.c_str(), dir, aside.c_str()) != 0) return std::unexpected(SandboxError::io(errno));
    if (may_replace && !may_replace(dir, aside)) {
      put_back(dir, aside, final_name_);
      return std::unexpected(SandboxError::io(EBUSY));
    }
    // Judged replaceable: from here on it is a temporary to be removed.
    std::string doomed = std::string(kTempPrefix) + util::owner_tag() + util::temp_random_part();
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
  done_ = true;
  return {};
}

void remove_tree_at(int dir_fd, const std::string& name) {
  struct stat st;
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (S_ISDIR(st.st_mode)) {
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
        for (const auto& n : names) remove_tree_at(::dirfd(d), n);
        ::closedir(d);
      }
    }
    ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
    return;
  }
  ::unlinkat(dir_fd, name.c_str(), 0);
}

void remove_stale_temps(int dir_fd) {
  int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return;
  }
  std::vector<std::string> stale;
  std::vector<std::pair<std::string, std::string>> set_aside;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (auto owner = temp_name_owner(n); owner && util::owner_is_gone(*owner)) stale.emplace_back(n);
    if (auto aside = aside_owner(n); aside && util::owner_is_gone(aside->owner))
      set_aside.emplace_back(n, aside->name);
  }
  ::closedir(d);
  // A name that is not of the full form is someone else's.
  for (const auto& n : stale) {
    struct stat st;
    if (::fstatat(dir_fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) remove_tree_at(dir_fd, n);
    else if (S_ISREG(st.st_mode)) ::unlinkat(dir_fd, n.c_str(), 0);
  }
  // What stepped aside is the user's earlier folder: back under its name,
  // or, when a new entry took that name, left as it is.
  for (const auto& [n, own] : set_aside) put_back(dir_fd, n, own);
}

}  // namespace pennorak::core
