#include "core/rewrite_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "util/own_names.h"
#include "util/result.h"

namespace pennorak::core {
namespace fs = std::filesystem;

namespace {

// The locks this process holds by lock_for_rewrite, so that the commit of
// the same rewrite, on the same thread, does not wait for itself.
struct Held {
  std::uint64_t dev, ino;
  std::string name;
  std::thread::id holder;
};
std::mutex held_mutex;
std::vector<Held> held;

std::atomic<long long> commit_wait_ms{60'000};

SandboxError refused(std::string text) { return SandboxError{SandboxErrorKind::Io, std::move(text)}; }

// The lock file's name: the folder and a digest of the entry's name.
std::string lock_file_name(std::uint64_t dev, std::uint64_t ino, const std::string& name) {
  unsigned char digest[16];
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(name.data()), name.size(), nullptr,
                     0);
  char hex[sizeof digest * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return fmt::format("{:x}-{:x}-{}", dev, ino, hex);
}

bool this_thread_holds(std::uint64_t dev, std::uint64_t ino, const std::string& name) {
  std::lock_guard lock(held_mutex);
  return std::any_of(held.begin(), held.end(), [&](const Held& h) {
    return h.dev == dev && h.ino == ino && h.name == name && h.holder == std::this_thread::get_id();
  });
}

}  // namespace

WriteLock::WriteLock(WriteLock&& o) noexcept
    : lock_(std::move(o.lock_)),
      file_(std::move(o.file_)),
      dev_(o.dev_),
      ino_(o.ino_),
      name_(std::move(o.name_)),
      holder_(o.holder_) {
  o.file_.clear();
  o.holder_ = {};
}

WriteLock& WriteLock::operator=(WriteLock&& o) noexcept {
  if (this != &o) {
    WriteLock old(std::move(*this));
    lock_ = std::move(o.lock_);
    file_ = std::exchange(o.file_, {});
    dev_ = o.dev_;
    ino_ = o.ino_;
    name_ = std::move(o.name_);
    holder_ = std::exchange(o.holder_, {});
  }
  return *this;
}

WriteLock::~WriteLock() {
  // Removed while still held, so the folder keeps no file per name ever
  // written; a waiter on it then makes a new one.
  if (lock_.get() >= 0 && !file_.empty()) ::unlink(file_.c_str());
  lock_.reset();
  if (holder_ == std::thread::id()) return;
  std::lock_guard lock(held_mutex);
  auto it = std::find_if(held.begin(), held.end(), [&](const Held& h) {
    return h.dev == dev_ && h.ino == ino_ && h.name == name_ && h.holder == holder_;
  });
  if (it != held.end()) held.erase(it);
}

namespace {

bool same_file(int fd, const fs::path& path) {
  struct stat a {}, b {};
  return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Locks the lock file of (dev, ino, name), waiting as told. The holder
// removes the file as it lets go, so one that the name no longer leads to
// once locked is left for a new one.
SandboxResult<FileHandle> acquire(const fs::path& file, const std::string& name, const RewriteWait& wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait.limit;
  FileHandle fd;
  for (;;) {
    if (fd.get() < 0) {
      fd = FileHandle(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (fd.get() < 0) return std::unexpected(SandboxError::io(errno));
    }
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (::fcntl(fd.get(), F_OFD_SETLK, &fl) == 0) {
      if (same_file(fd.get(), file)) return fd;
      fd.reset();
      continue;
    }
    if (errno != EAGAIN && errno != EACCES) return std::unexpected(SandboxError::io(errno));
    if (wait.cancel && wait.cancel->is_cancelled()) return std::unexpected(refused(kRewriteCancelledText));
    if (std::chrono::steady_clock::now() >= deadline)
      return std::unexpected(
          refused(fmt::format("{} is being changed by another program; try again when it is done", name)));
    if (wait.cancel ? wait.cancel->wait_for(wait.poll)
                    : (::usleep(static_cast<useconds_t>(wait.poll.count() * 1000)), false))
      return std::unexpected(refused(kRewriteCancelledText));
  }
}

}  // namespace

SandboxResult<WriteLock> take_write_lock(int dir_fd, const std::string& name, const RewriteWait& wait,
                                         bool reentrant) {
  auto where = util::folder_id(dir_fd);
  if (!where) return std::unexpected(SandboxError::io(errno));
  if (reentrant && this_thread_holds(where->dev, where->ino, name)) return WriteLock();
  auto folder = util::write_lock_folder();
  if (!folder) return std::unexpected(SandboxError::io(folder.error().value()));
  fs::path file = *folder / lock_file_name(where->dev, where->ino, name);
  auto fd = acquire(file, name, wait);
  if (!fd) return std::unexpected(fd.error());
  WriteLock out;
  out.lock_ = std::move(*fd);
  out.file_ = std::move(file);
  out.dev_ = where->dev;
  out.ino_ = where->ino;
  out.name_ = name;
  return out;
}

void set_commit_lock_wait(std::chrono::milliseconds limit) { commit_wait_ms = limit.count(); }

RewriteWait commit_lock_wait() { return {.limit = std::chrono::milliseconds(commit_wait_ms.load()), .cancel = {}}; }

SandboxResult<std::optional<RewriteLock>> lock_for_rewrite(const fs::path& root, const fs::path& target,
                                                           const RewriteWait& wait) {
  PNK_TRY(fs::path final_path, write_landing(root, target));
  const std::string name = final_path.filename().native();
  auto dir = open_beneath(root, final_path.parent_path(), O_RDONLY | O_DIRECTORY);
  if (!dir) {
    if (dir.error().kind == SandboxErrorKind::NotFound || dir.error() == SandboxError::io(ENOENT))
      return std::optional<RewriteLock>();
    return std::unexpected(dir.error());
  }
  auto lock = take_write_lock(dir->get(), name, wait);
  if (!lock) return std::unexpected(lock.error());
  auto file = open_beneath(root, final_path, O_RDONLY);
  if (!file) {
    if (file.error().kind == SandboxErrorKind::NotFound || file.error() == SandboxError::io(ENOENT))
      return std::optional<RewriteLock>();
    return std::unexpected(file.error());
  }
  // Held on this thread until the rewrite's commit, which then does not
  // wait for it.
  lock->holder_ = std::this_thread::get_id();
  {
    std::lock_guard guard(held_mutex);
    held.push_back({lock->dev_, lock->ino_, lock->name_, lock->holder_});
  }
  return std::optional<RewriteLock>(RewriteLock(std::move(*file), std::move(*lock)));
}

}  // namespace pennorak::core
