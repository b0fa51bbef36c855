#pragma once
// Writes that never leave a torn file: the content goes to a uniquely named
// hidden temporary beside the target, made with O_EXCL|O_NOFOLLOW in the
// target's folder opened beneath the project root, and is renamed over the
// target only when complete, holding the target's write lock
// (core/rewrite_lock.h) for the rename. A temporary's name is the program's
// own (util/own_names.h), so the files a killed program left are
// recognised and removed when their folder is next listed.
//
// A rewrite (read a file, change it, write it back) begins here too
// (Rewrite), so that the lock is taken before the reading by every tool
// alike.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/rewrite_lock.h"
#include "core/sandbox.h"
#include "util/cancel.h"
#include "util/own_names.h"

namespace pennorak::core {

// What tells one version of a file from the next: its inode, size and
// change time.
struct FileStamp {
  std::uint64_t dev = 0, ino = 0, size = 0;
  std::int64_t mtime_ns = 0, ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
std::optional<FileStamp> stamp_of(int fd);

inline constexpr const char* kChangedSinceReadText =
    "{} was changed by another program after it was read; read it again and redo the change";

class PendingFile {
 public:
  // A temporary beside target, a path from resolve_write_path; missing
  // folders are made. A link in the target's last name that stays inside
  // the root is followed, so the rename replaces the file it leads to.
  static SandboxResult<PendingFile> create(const std::filesystem::path& root, const std::filesystem::path& target,
                                           util::EntryKind kind = util::EntryKind::File);

  // A temporary beside target in its existing folder (opened beneath root,
  // so a folder swapped for a link cannot carry the write out), for a
  // target the caller has already placed; a link at the target's name is
  // replaced, never followed.
  static SandboxResult<PendingFile> beside(const std::filesystem::path& root, const std::filesystem::path& target,
                                           util::EntryKind kind = util::EntryKind::File);

  // A temporary in the open folder dir (checked by the caller) for its
  // entry name.
  static SandboxResult<PendingFile> in_folder(FileHandle dir, const std::string& name,
                                              util::EntryKind kind = util::EntryKind::File);

  PendingFile(PendingFile&&) noexcept = default;
  PendingFile& operator=(PendingFile&&) noexcept;
  ~PendingFile();

  // The temporary, open for writing (File), or open as a folder (Folder).
  int fd() const { return file_.get(); }
  // "/proc/self/fd/D/NAME": the temporary reached through its opened
  // folder, for libraries that open by name; a folder swapped meanwhile
  // does not redirect it.
  std::string path() const;
  // The folder holding the temporary and the target.
  int dir_fd() const { return dir_.get(); }
  const std::string& temp_name() const { return temp_name_; }
  // Where the content lands: the target with a link in its name followed.
  const std::filesystem::path& target() const { return target_; }

  // A stream over a duplicate of fd(), for writers that take a FILE*; the
  // caller closes it (checking the result) before commit. Null on failure.
  std::FILE* open_stream() const;

  // Writes all of bytes at the temporary's current offset.
  SandboxResult<void> write_all(std::string_view bytes);

  // Appends the whole content of the open file src_fd (from its start).
  SandboxResult<void> copy_from(int src_fd);

  // Whether the folder that stood at the target, now moved aside as entry
  // `name` of folder `dir_fd`, may be removed.
  using ReplaceCheck = std::function<bool(int dir_fd, const std::string& name)>;

  // Renames the temporary over the target; the rename never follows a link
  // in the name. CreateNew fails when the target exists. A folder replaces
  // an existing folder by an exchange, then the old one is removed; when
  // may_replace refuses it, it is put back and the commit fails with EBUSY.
  SandboxResult<void> commit(WriteMode mode = WriteMode::Replace, const ReplaceCheck& may_replace = {});

  // A rewrite whose reading and writing are apart (a script's): the commit
  // replaces only the version read, checked under the lock, and fails with
  // kChangedSinceReadText (with the target's name) when another writer
  // replaced it meanwhile. Nothing: the target was not there.
  void replace_only(std::optional<FileStamp> read) { expected_ = read; expects_ = true; }
  // After a commit of a file: the version it put in place, taken under the
  // lock.
  const std::optional<FileStamp>& committed() const { return committed_; }

 private:
  PendingFile() = default;
  static SandboxResult<PendingFile> make(FileHandle dir, const std::filesystem::path& target, util::EntryKind kind);
  void discard();


  FileHandle dir_;
  FileHandle file_;
  std::string temp_name_;
  std::string final_name_;
  std::filesystem::path target_;
  util::EntryKind kind_ = util::EntryKind::File;
  std::optional<FileStamp> expected_, committed_;
  bool expects_ = false;
  bool done_ = false;
};

// A rewrite: the write lock of each target is taken before anything is
// read and held until the rewrite is dropped, and every write of a target
// on this thread meanwhile (the new version's commit, whichever door it
// goes through) lands under it. So what is read after begin is what the
// commit replaces, and no other writer's edit comes between.
class Rewrite {
 public:
  Rewrite(Rewrite&&) noexcept = default;
  Rewrite& operator=(Rewrite&&) noexcept = default;

  // One target (a path beneath root; a link in its last name that stays
  // inside the root is followed, as a write follows it). Errors: the
  // target's folder or file cannot be opened (as open_beneath answers), or
  // the write lock's (core/rewrite_lock.h).
  static SandboxResult<Rewrite> begin(const std::filesystem::path& root, const std::filesystem::path& target,
                                      const RewriteWait& wait = {});
  // Several targets, their locks taken in one order, so two rewrites of
  // the same files never hold one each while waiting for the other.
  static SandboxResult<Rewrite> begin_all(const std::filesystem::path& root,
                                          std::span<const std::filesystem::path> targets,
                                          const RewriteWait& wait = {});

  // The file at the target of begin when its lock was taken, open for
  // reading (through fd_path too); -1 when there was none.
  int source() const { return source_.get(); }

 private:
  Rewrite() = default;
  std::vector<WriteLock> locks_;
  FileHandle source_;
};

// Removes the entry name of the folder dir_fd and, for a folder, all it
// holds, never following a link and never a fenced folder (nor the
// folders that hold one).
void remove_tree_at(int dir_fd, const std::string& name);

// Removes the files and folders in the folder that a run of this program
// no longer running left there (util::entries_left_by_gone_runs), and puts a folder it set
// aside back under its own name; one whose name is taken meanwhile, or that
// is no name a call may make (AGENTS.md, a reserved name, a fenced folder
// still to be made), is left as it is.
void remove_stale_temps(int dir_fd);

}  // namespace pennorak::core
