#pragma once
// Writes that never leave a torn file: the content goes to a uniquely named
// hidden temporary beside the target, made with O_EXCL|O_NOFOLLOW in the
// target's folder opened beneath the project root, and is renamed over the
// target only when complete. A temporary carries the pid and start time of
// the process that made it, so the files a killed program left are
// recognised and removed when their folder is next listed.
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/sandbox.h"

namespace pennorak::core {

inline constexpr std::string_view kTempPrefix = ".pennorak-tmp-";
// An earlier folder stepping aside while a new one takes its place, where
// the file system cannot exchange two folders: the prefix, "<pid>-<start>-",
// 16 hex digits, "-" and the folder's own name, so it can be put back.
inline constexpr std::string_view kAsidePrefix = ".pennorak-aside-";

// Whether a name has the shape of the program's own names (its temporaries
// and folders set aside), whoever made it: no tool, document or script
// makes one; the program's own writes alone do.
bool is_reserved_name(std::string_view name);

// A name this program made: the prefix, "<pid>-<start>-", 16 hex digits,
// then 16 more keyed with the secret of the data folder (set_name_key), and
// the target's short extension or none for a temporary, "-" and the
// folder's own name for a folder set aside. Listings leave these out, and
// only these are removed or put back; another name of the same shape is
// someone else's.
bool is_temp_name(std::string_view name);

// The secret that keys the names (at least 16 bytes). Until it is set, a
// process keys them with one of its own, fixed when the program loads, so
// that a forked child's names are its parent's.
void set_name_key(std::string_view key);

// The key as set, for a helper process that writes into projects too
// (adopt_name_key there), so that its names are the program's.
std::string name_key_bytes();
void adopt_name_key(std::string_view bytes);

// Reads the data folder's secret, making it on the first run (0600), and
// sets it.
SandboxResult<void> load_name_key(const std::filesystem::path& data_dir);

// The names this program gives a temporary of the target name `target` or
// a folder set aside under its own name `own`, with the owner tag given
// ("<pid>-<start>-", util::owner_tag()).
std::string temp_name_for(std::string_view owner, std::string_view target);
std::string aside_name_for(std::string_view owner, std::string_view own);

enum class PendingKind { File, Folder };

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

// Removes the files and folders in the folder whose names are temporaries
// (is_temp_name) of a program no longer running, and puts a folder it set
// aside back under its own name; one whose name is taken meanwhile, or that
// is no name a call may make (AGENTS.md, a reserved name, a fenced folder
// still to be made), is left as it is.
void remove_stale_temps(int dir_fd);

}  // namespace pennorak::core
