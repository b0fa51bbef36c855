#pragma once
// The write lock of a project file. Every write takes it for the rename
// that puts the new version in place (PendingFile::commit), whichever door
// it came through (a tool, a script, a command), and a rewrite (read,
// change, write back: core::Rewrite in atomic_write.h) holds it from
// before the reading to the rename, so two writers, in this process or in
// two programs of this user (each with a data folder and an environment of
// its own), take turns instead of the last rename dropping the other's
// edit.
//
// It is one kind of lock for every writer: an open-file-description write
// lock on a file of the program's own, in a folder only this user may
// enter (write_lock_folder), named after the target's folder (device and
// inode) and name. Nothing is locked on the target itself, so no one who
// may only read it can hold off a write, and a rename over the target
// leaves the lock where it was.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <thread>

#include "core/sandbox.h"
#include "util/cancel.h"

namespace pennorak::core {

struct RewriteWait {
  // How long a writer waits for another to finish before it is refused.
  std::chrono::milliseconds limit{std::chrono::seconds(60)};
  // Ends the wait at once.
  util::CancelFlag cancel;
};

inline constexpr const char* kRewriteCancelledText = "cancelled";

// A held write lock; dropping it lets go.
class WriteLock {
 public:
  WriteLock() = default;
  WriteLock(WriteLock&& o) noexcept;
  WriteLock& operator=(WriteLock&& o) noexcept;
  ~WriteLock();

  // Until dropped, take_write_lock on this thread counts this lock as
  // taken (for the commit of a rewrite, which must not wait for itself).
  void hold_for_this_thread();

 private:
  friend SandboxResult<WriteLock> take_write_lock(int, const std::string&, const RewriteWait&, bool);
  FileHandle lock_;  // closing the description releases the lock
  std::filesystem::path file_;
  std::uint64_t dev_ = 0, ino_ = 0;
  std::string name_;
  std::thread::id holder_;
};

// Takes the lock of the entry name of the open folder dir_fd, waiting while
// another holds it; the wait blocks, and a cancel or the limit ends it at
// once. With reentrant set, a lock this thread holds (hold_for_this_thread)
// counts as taken and an empty one is returned. Errors, as Io errors: the
// lock folder cannot be used (its text names it), "cancelled", or "{name}
// is being changed by another program; try again when it is done".
SandboxResult<WriteLock> take_write_lock(int dir_fd, const std::string& name, const RewriteWait& wait = {},
                                         bool reentrant = false);

// For its life, every wait for a write lock on this thread that has no
// cancel of its own ends at this one: a tool call binds its cancel so, and
// every write it makes, through any door, answers it while it waits.
class CancelLockWaits {
 public:
  explicit CancelLockWaits(util::CancelFlag cancel);
  ~CancelLockWaits();
  CancelLockWaits(const CancelLockWaits&) = delete;
  CancelLockWaits& operator=(const CancelLockWaits&) = delete;

 private:
  util::CancelFlag previous_;
};

// The limit of the wait of the lock a commit takes (tests shorten it).
void set_commit_lock_wait(std::chrono::milliseconds limit);
std::chrono::milliseconds commit_lock_wait();

// ---- The folder of the write locks: one for every process of this user,
// whatever its environment or data folder, and only this user's (0700).
// "pennorak-locks" in the cache folder (.cache) of the home the user
// database gives the user, where that home is a folder of the user's;
// else "pennorak-locks-UID" in /tmp. Neither place follows HOME or
// XDG_CACHE_HOME, and neither falls back to another when taken: a folder
// another user made there refuses the writes with a text naming it, so no
// one can split the lock by making a folder first and removing it later.
struct LockFolderPlaces {
  uid_t uid = 0;
  std::filesystem::path home;        // empty: the user database has none
  std::filesystem::path shared_tmp;  // "/tmp"
};
LockFolderPlaces system_lock_folder_places();
std::expected<std::filesystem::path, std::string> lock_folder_at(const LockFolderPlaces& places);
// lock_folder_at(system_lock_folder_places()).
std::expected<std::filesystem::path, std::string> write_lock_folder();

}  // namespace pennorak::core
