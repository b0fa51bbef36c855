#pragma once
// Writes that never leave a torn file: the content goes to a uniquely named
// hidden temporary beside the target, made with O_EXCL|O_NOFOLLOW in the
// target's folder opened beneath the project root, and is renamed over the
// target only when complete, holding the target's write lock
// (core/rewrite_lock.h) for the rename. A temporary's name is the program's
// own (util/own_names.h), so the files a killed program left are
// recognised and removed when their folder is next listed.
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/sandbox.h"
#include "util/own_names.h"

namespace pennorak::core {

// The program's own names, as util/own_names.h makes and knows them.
using util::adopt_name_key;
using util::is_own_entry;
using util::is_reserved_name;
using util::name_key_bytes;

using PendingKind = util::EntryKind;


class PendingFile {
 public:
  // A temporary beside target, a path from resolve_write_path; missing
  // folders are made. A link in the target's last name that stays inside
  // the root is followed, so the rename replaces the file it leads to.
  static SandboxResult<PendingFile> create(const std::filesystem::path& root, const std::filesystem::path& target,
                                           PendingKind kind = PendingKind::File);

  // A temporary beside target in its existing folder (opened beneath root,
  // so a folder swapped for a link cannot carry the write out), for a
  // target the caller has already placed; a link at the target's name is
  // replaced, never followed.
  static SandboxResult<PendingFile> beside(const std::filesystem::path& root, const std::filesystem::path& target,
                                           PendingKind kind = PendingKind::File);

  // A temporary in the open folder dir (checked by the caller) for its
  // entry name.
  static SandboxResult<PendingFile> in_folder(FileHandle dir, const std::string& name,
                                              PendingKind kind = PendingKind::File);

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

 private:
  PendingFile() = default;
  static SandboxResult<PendingFile> make(FileHandle dir, const std::filesystem::path& target, PendingKind kind);
  void discard();


  FileHandle dir_;
  FileHandle file_;
  std::string temp_name_;
  std::string final_name_;
  std::filesystem::path target_;
  PendingKind kind_ = PendingKind::File;
  bool done_ = false;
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
