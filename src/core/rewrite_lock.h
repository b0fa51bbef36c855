#pragma once
// The write lock of a project file. Every write takes it for the rename
// that puts the new version in place (PendingFile::commit), whichever door
// it came through (a tool, a script, a command), and a rewrite (read,
// change, write back) holds it from the reading to the rename, so two
// writers, in this process or in two programs of this user (each with a
// data folder of its own, which the in-process registry cannot see), take
// turns instead of the last rename dropping the other's edit.
//
// It is one kind of lock for every writer: an open-file-description write
// lock on a file of the program's own, in a folder only this user may
// enter (util::write_lock_folder), named after the target's folder (device
// and inode) and name. Nothing is locked on the target itself, so no one
// who may only read it can hold off a write, and a rename over the target
// leaves the lock where it was.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "core/sandbox.h"
#include "util/cancel.h"

namespace pennorak::core {

struct RewriteWait {
  // How long a writer waits for another to finish before it is refused.
  std::chrono::milliseconds limit{std::chrono::seconds(60)};
  // Between tries; a cancel wakes the wait at once.
  std::chrono::milliseconds poll{std::chrono::milliseconds(20)};
  util::CancelFlag cancel;
};

// A held write lock; dropping it lets go.
class WriteLock {
 public:
  WriteLock() = default;
  WriteLock(WriteLock&& o) noexcept;
  WriteLock& operator=(WriteLock&& o) noexcept;
  ~WriteLock();

 private:
  friend SandboxResult<WriteLock> take_write_lock(int, const std::string&, const RewriteWait&, bool);
  friend SandboxResult<std::optional<class RewriteLock>> lock_for_rewrite(const std::filesystem::path&,
                                                                           const std::filesystem::path&,
                                                                           const RewriteWait&);
  FileHandle lock_;  // closing the description releases the lock
  std::filesystem::path file_;
  std::uint64_t dev_ = 0, ino_ = 0;
  std::string name_;
  std::thread::id holder_;
};

// Takes the lock of the entry name of the open folder dir_fd, waiting while
// another holds it. With reentrant set, a lock this thread already holds
// (by lock_for_rewrite) counts as taken and an empty one is returned.
// Errors as lock_for_rewrite's.
SandboxResult<WriteLock> take_write_lock(int dir_fd, const std::string& name, const RewriteWait& wait = {},
                                         bool reentrant = false);

// The wait of the lock a commit takes (tests shorten it).
void set_commit_lock_wait(std::chrono::milliseconds limit);
RewriteWait commit_lock_wait();

class RewriteLock {
 public:
  // The file at the target, open for reading; reading it through this
  // handle (or fd_path of it) reads the file that is rewritten.
  int fd() const { return file_.get(); }

 private:
  friend SandboxResult<std::optional<RewriteLock>> lock_for_rewrite(const std::filesystem::path&,
                                                                     const std::filesystem::path&, const RewriteWait&);
  RewriteLock(FileHandle file, WriteLock lock) : file_(std::move(file)), lock_(std::move(lock)) {}
  FileHandle file_;
  WriteLock lock_;
};

inline constexpr const char* kRewriteCancelledText = "cancelled";

// Locks the file at target (a path beneath root; a link in its last name
// that stays inside the root is followed, as a write follows it) for a
// rewrite, waiting while another writer holds it. Nothing when no file is
// there (the caller then creates it without replacing one made meanwhile).
// Errors: the file cannot be opened (as open_beneath answers), or, as Io
// errors with these texts, the wait was cancelled or the limit passed
// ("{name} is being changed by another program; try again when it is
// done").
SandboxResult<std::optional<RewriteLock>> lock_for_rewrite(const std::filesystem::path& root,
                                                           const std::filesystem::path& target,
                                                           const RewriteWait& wait = {});

}  // namespace pennorak::core
