#include "core/atomic_write.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sodium.h>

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

// The secret that keys the program's names.
struct NameKey {
  std::mutex mutex;
  std::array<unsigned char, 32> bytes{};
  NameKey() {
    std::size_t got = 0;
    while (got < bytes.size()) {
      ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
      if (n < 0 && errno != EINTR) break;
      if (n > 0) got += static_cast<std::size_t>(n);
    }
  }
};
NameKey name_key;

bool is_lower_hex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// 16 hex digits keyed over the name without them.
std::string name_mac(std::string_view body, std::string_view rest) {
  unsigned char out[8];
  crypto_generichash_state state;
  {
    std::lock_guard lock(name_key.mutex);
    crypto_generichash_init(&state, name_key.bytes.data(), name_key.bytes.size(), sizeof out);
  }
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(body.data()), body.size());
  const unsigned char sep = 0;
  crypto_generichash_update(&state, &sep, 1);
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(rest.data()), rest.size());
  crypto_generichash_final(&state, out, sizeof out);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : out) {
    hex += kHex[c >> 4];
    hex += kHex[c & 15];
  }
  return hex;
}

// A keyed name of ours under prefix: its owner tag (rest: what follows the
// key), or none.
std::optional<util::OwnerTag> keyed_owner(std::string_view name, std::string_view prefix) {
  auto tag = util::parse_temp_name(name, prefix);
  if (!tag || tag->rest.size() < 16 || !is_lower_hex(tag->rest.substr(0, 16))) return std::nullopt;
  const std::size_t at = name.size() - tag->rest.size();
  std::string_view mac = name.substr(at, 16);
  std::string_view rest = name.substr(at + 16);
  if (sodium_memcmp(mac.data(), name_mac(name.substr(0, at), rest).data(), 16) != 0) return std::nullopt;
  tag->rest = rest;
  return tag;
}

std::string keyed_name(std::string_view prefix, std::string_view owner, std::string_view rest) {
  std::string body = std::string(prefix) + std::string(owner) + util::temp_random_part();
  return body + name_mac(body, rest) + std::string(rest);
}

// The owner tag of a name of the full form this program writes (prefix,
// tag, 16 hex digits, the key, a short extension or none), or none.
std::optional<util::OwnerTag> temp_name_owner(std::string_view name) {
  auto tag = keyed_owner(name, kTempPrefix);
  if (!tag || tag->rest.size() > 12 || !util::is_plain_suffix(tag->rest)) return std::nullopt;
  return tag;
}

// A folder set aside: its owner and its own name.
struct Aside {
  util::OwnerTag owner;
  std::string_view name;
};

std::optional<Aside> aside_owner(std::string_view name) {
  auto tag = keyed_owner(name, kAsidePrefix);
  if (!tag || tag->rest.size() < 2 || tag->rest[0] != '-') return std::nullopt;
  std::string_view own = tag->rest.substr(1);
  if (own == "." || own == ".." || own.find('/') != std::string_view::npos) return std::nullopt;
  return Aside{*tag, own};
}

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
  if (is_reserved_name(own) || ascii_iequal_name(own, "AGENTS.md")) return false;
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

}  // namespace

bool is_temp_name(std::string_view name) { return temp_name_owner(name).has_value() || aside_owner(name).has_value(); }

bool is_reserved_name(std::string_view name) { return name.starts_with(kTempPrefix) || name.starts_with(kAsidePrefix); }

void set_name_key(std::string_view key) {
  std::lock_guard lock(name_key.mutex);
  name_key.bytes.fill(0);
  crypto_generichash(name_key.bytes.data(), name_key.bytes.size(), reinterpret_cast<const unsigned char*>(key.data()),
                     key.size(), nullptr, 0);
}

std::string name_key_bytes() {
  std::lock_guard lock(name_key.mutex);
  return {reinterpret_cast<const char*>(name_key.bytes.data()), name_key.bytes.size()};
}

void adopt_name_key(std::string_view bytes) {
  std::lock_guard lock(name_key.mutex);
  if (bytes.size() == name_key.bytes.size()) std::memcpy(name_key.bytes.data(), bytes.data(), bytes.size());
}

SandboxResult<void> load_name_key(const fs::path& data_dir) {
  const fs::path file = data_dir / "names.key";
  for (int attempt = 0; attempt < 3; ++attempt) {
    FileHandle fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() >= 0) {
      char buf[64];
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 16) return std::unexpected(SandboxError::io(n < 0 ? errno : EINVAL));
      set_name_key({buf, static_cast<std::size_t>(n)});
      return {};
    }
    if (errno != ENOENT) return std::unexpected(SandboxError::io(errno));
    unsigned char key[32];
    if (::getrandom(key, sizeof key, 0) != static_cast<ssize_t>(sizeof key)) return std::unexpected(SandboxError::io(errno));
    // Written whole under a temporary name, so a reader never sees half.
    std::string temp = file.string() + "." + util::temp_random_part();
    FileHandle out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) return std::unexpected(SandboxError::io(errno));
    bool ok = ::write(out.get(), key, sizeof key) == static_cast<ssize_t>(sizeof key) && ::fsync(out.get()) == 0;
    out.reset();
    // Another start may have made it meanwhile: its key wins.
    if (!ok || ::link(temp.c_str(), file.c_str()) != 0) {
      int err = errno;
      ::unlink(temp.c_str());
      if (ok && err == EEXIST) continue;
      return std::unexpected(SandboxError::io(ok ? err : EIO));
    }
    ::unlink(temp.c_str());
  }
  return std::unexpected(SandboxError::io(EAGAIN));
}

std::string temp_name_for(std::string_view owner, std::string_view target) {
  return keyed_name(kTempPrefix, owner, short_extension(std::string(target)));
}

std::string aside_name_for(std::string_view owner, std::string_view own) {
  return keyed_name(kAsidePrefix, owner, "-" + std::string(own));
}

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
  // The one door of every name a write makes: never one of the program's
  // own, nor in a fenced folder, nor a fenced folder still to be made.
  if (is_reserved_name(name)) return std::unexpected(SandboxError::invalid());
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
  for (int attempt = 0;; ++attempt) {
    std::string temp = temp_name_for(util::owner_tag(), name);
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
    std::string aside = aside_name_for(util::owner_tag(), final_name_);
    if (aside.size() > NAME_MAX) return std::unexpected(SandboxError::io(ENAMETOOLONG));
    if (::renameat(dir, final_name_.c_str(), dir, aside.c_str()) != 0) return std::unexpected(SandboxError::io(errno));
    if (may_replace && !may_replace(dir, aside)) {
      put_back(dir, aside, final_name_);
      return std::unexpected(SandboxError::io(EBUSY));
    }
    // Judged replaceable: from here on it is a temporary to be removed.
    std::string doomed = temp_name_for(util::owner_tag(), "");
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
  // or, when a new entry took that name or the name is none a call may
  // make, left as it is.
  if (set_aside.empty()) return;
  const auto fences = current_fences();
  for (const auto& [n, own] : set_aside)
    if (may_put_back(dir_fd, n, own, fences)) put_back(dir_fd, n, own);
}

}  // namespace pennorak::core
