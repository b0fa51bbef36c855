#include "core/rewrite_lock.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "util/own_names.h"
#include "util/result.h"

namespace pennorak::core {
namespace fs = std::filesystem;

namespace {

// The locks held for a thread (hold_for_this_thread), so that the commit
// of a rewrite, on the same thread, does not wait for itself.
struct Held {
  std::uint64_t dev, ino;
  std::string name;
  std::thread::id holder;
};
std::mutex held_mutex;
std::vector<Held> held;

std::atomic<long long> commit_wait_ms{60'000};

thread_local util::CancelFlag thread_cancel;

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

void WriteLock::hold_for_this_thread() {
  if (lock_.get() < 0 || holder_ != std::thread::id()) return;
  holder_ = std::this_thread::get_id();
  std::lock_guard guard(held_mutex);
  held.push_back({dev_, ino_, name_, holder_});
}

namespace {

bool same_file(int fd, const fs::path& path) {
  struct stat a {}, b {};
  return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

struct flock whole_file_write_lock() {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  return fl;
}

std::string busy_text(const std::string& name) {
  return fmt::format("{} is being changed by another program; try again when it is done", name);
}

// A blocking lock on a thread of its own, so that the caller can leave it
// at a cancel or the limit; a wait left behind that the lock reaches later
// lets go of it at once.
struct BlockedWait {
  std::mutex mutex;
  FileHandle fd;
  std::atomic<bool> finished{false};
  bool abandoned = false;
  int err = 0;
};

SandboxResult<FileHandle> wait_blocking(FileHandle fd, std::chrono::steady_clock::time_point deadline,
                                        const util::CancelFlag& cancel, const std::string& name) {
  // Without a cancel flag, a flag of the wait's own wakes it.
  util::CancelFlag wake = cancel ? cancel : util::new_cancel_flag();
  auto wait = std::make_shared<BlockedWait>();
  const int raw = fd.get();
  wait->fd = std::move(fd);
  std::thread waiter;
  try {
    waiter = std::thread([wait, wake, raw] {
      struct flock fl = whole_file_write_lock();
      int r;
      while ((r = ::fcntl(raw, F_OFD_SETLKW, &fl)) != 0 && errno == EINTR) {
      }
      const int err = r == 0 ? 0 : errno;
      {
        std::lock_guard guard(wait->mutex);
        wait->err = err;
        if (wait->abandoned) wait->fd.reset();
        wait->finished = true;
      }
      wake->wake();
    });
  } catch (const std::system_error& e) {
    return std::unexpected(SandboxError::io(e.code().value()));
  }
  const bool cancelled = wake->wait_until(deadline, [&] { return wait->finished.load(); });
  // A thread whose lock came is let end here, so none is left ending as
  // the program does; one still waiting is left to let go of its lock.
  if (!cancelled && wait->finished) waiter.join();
  else waiter.detach();
  std::lock_guard guard(wait->mutex);
  if (cancelled || !wait->finished) {
    wait->abandoned = true;
    // Granted meanwhile: let go now, as the thread would have.
    if (wait->finished) wait->fd.reset();
    return std::unexpected(refused(cancelled ? kRewriteCancelledText : busy_text(name)));
  }
  if (wait->err != 0) return std::unexpected(SandboxError::io(wait->err));
  return std::move(wait->fd);
}

// Locks the lock file, waiting as told. The holder removes the file as it
// lets go, so one that the name no longer leads to once locked is left for
// a new one.
SandboxResult<FileHandle> acquire(const fs::path& file, const std::string& name, const RewriteWait& wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait.limit;
  for (;;) {
    FileHandle fd(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return std::unexpected(SandboxError::io(errno));
    struct flock fl = whole_file_write_lock();
    if (::fcntl(fd.get(), F_OFD_SETLK, &fl) != 0) {
      if (errno != EAGAIN && errno != EACCES) return std::unexpected(SandboxError::io(errno));
      if (wait.cancel && wait.cancel->is_cancelled()) return std::unexpected(refused(kRewriteCancelledText));
      if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(refused(busy_text(name)));
      auto got = wait_blocking(std::move(fd), deadline, wait.cancel, name);
      if (!got) return std::unexpected(got.error());
      fd = std::move(*got);
    }
    if (same_file(fd.get(), file)) return fd;
  }
}

std::string not_own_folder_text(const fs::path& path) {
  return fmt::format("{} (the folder of the write locks) is not a folder of this user's own; no file can be written "
                     "until it is removed",
                     path.string());
}

std::unexpected<std::string> folder_failure(const fs::path& path, int err) {
  return std::unexpected(fmt::format("the folder of the write locks, {}: {}", path.string(), os_error_text(err)));
}

// The folder at path, made when missing: a folder of uid's that no one
// else may enter. A link there is refused, never followed.
std::expected<fs::path, std::string> private_folder(const fs::path& path, uid_t uid) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return folder_failure(path, errno);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return folder_failure(path, errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != uid) return std::unexpected(not_own_folder_text(path));
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) return folder_failure(path, errno);
  return path;
}

bool is_own_folder(const fs::path& path, uid_t uid) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid;
}

}  // namespace

LockFolderPlaces system_lock_folder_places() {
  LockFolderPlaces places{.uid = ::geteuid(), .home = {}, .shared_tmp = "/tmp"};
  std::vector<char> buffer(16384);
  struct passwd entry {}, *found = nullptr;
  if (::getpwuid_r(places.uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/')
    places.home = found->pw_dir;
  return places;
}

std::expected<fs::path, std::string> lock_folder_at(const LockFolderPlaces& places) {
  // The home is the user's where it is a folder of the user's; only the
  // user can then make or change what is below it (a .cache that is a
  // link of the user's own is followed).
  if (!places.home.empty() && is_own_folder(places.home, places.uid)) {
    const fs::path cache = places.home / ".cache";
    if (::mkdir(cache.c_str(), 0700) != 0 && errno != EEXIST) return folder_failure(cache, errno);
    if (!is_own_folder(cache, places.uid)) return std::unexpected(not_own_folder_text(cache));
    return private_folder(cache / "pennorak-locks", places.uid);
  }
  return private_folder(places.shared_tmp / ("pennorak-locks-" + std::to_string(places.uid)), places.uid);
}

std::expected<fs::path, std::string> write_lock_folder() { return lock_folder_at(system_lock_folder_places()); }

CancelLockWaits::CancelLockWaits(util::CancelFlag cancel) : previous_(std::exchange(thread_cancel, std::move(cancel))) {}

CancelLockWaits::~CancelLockWaits() { thread_cancel = std::move(previous_); }

SandboxResult<WriteLock> take_write_lock(int dir_fd, const std::string& name, const RewriteWait& given,
                                         bool reentrant) {
  RewriteWait wait = given;
  if (!wait.cancel) wait.cancel = thread_cancel;
  auto where = util::folder_id(dir_fd);
  if (!where) return std::unexpected(SandboxError::io(errno));
  if (reentrant && this_thread_holds(where->dev, where->ino, name)) return WriteLock();
  auto folder = write_lock_folder();
  if (!folder) return std::unexpected(refused(folder.error()));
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

std::chrono::milliseconds commit_lock_wait() { return std::chrono::milliseconds(commit_wait_ms.load()); }

}  // namespace pennorak::core
