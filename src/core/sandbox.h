#pragma once
// The project path sandbox: every path that the page, the agent or a tool
// names inside a project is turned here into a path that lies inside the
// project's canonical root, or refused. Symbolic links never carry a path
// out of the root: existing entries are judged by their canonical form, a
// link in the last name must resolve inside the root, and files are created
// without following a link in their last name. A NUL anywhere in a path
// text is refused: the system would read the path only up to it.
#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pennorak::core {

enum class SandboxErrorKind { EscapesSandbox, NotFound, Invalid, Io };

struct SandboxError {
  SandboxErrorKind kind = SandboxErrorKind::Invalid;
  std::string io_message;  // Io only: the system's message and code

  static SandboxError escapes() { return {SandboxErrorKind::EscapesSandbox, {}}; }
  static SandboxError not_found() { return {SandboxErrorKind::NotFound, {}}; }
  static SandboxError invalid() { return {SandboxErrorKind::Invalid, {}}; }
  static SandboxError io(int errnum);
  // A FIFO, a device, a socket or a folder where a file is read.
  static SandboxError not_regular_file() { return {SandboxErrorKind::Io, "not a regular file"}; }

  // "path escapes project sandbox", "path does not exist", "invalid path",
  // or the system's message.
  std::string text() const;
  bool operator==(const SandboxError&) const = default;
};

template <class T>
using SandboxResult = std::expected<T, SandboxError>;

// An open file descriptor, closed with the object.
class FileHandle {
 public:
  explicit FileHandle(int fd = -1) : fd_(fd) {}
  FileHandle(FileHandle&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FileHandle& operator=(FileHandle&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset();

 private:
  int fd_;
};

// The system's message for errnum followed by its code, e.g.
// "No such file or directory (os error 2)".
std::string os_error_text(int errnum);

// The canonical form of a stored project root. The file-system root and
// the system's pseudo file systems (/proc, /sys, /dev) are refused.
SandboxResult<std::filesystem::path> canonical_project_root(std::string_view stored_root);

// True when a canonical folder may not be a project root: "/" or a folder of
// the system's pseudo file systems.
bool is_forbidden_project_root(const std::filesystem::path& canonical);

// Keeps a folder of the program's own (its data folder, which holds the API
// keys) out of every project, also of one whose root holds it: a path into
// it is refused as one that escapes the project. The folder is known by its
// identity (device and inode), held open from here on, and by what its path
// names at each check, so a second path to it (a bind mount, a folder
// made there later) is fenced as well. Process-wide: a helper process that
// resolves project paths is given fenced_folders() to fence off in its turn.
void fence_off_folder(const std::filesystem::path& folder);

// Every fenced folder's path, in the order they were fenced off.
std::vector<std::filesystem::path> fenced_folders();

// The identities of the fenced folders as they are now: what a listing or a
// search leaves out, and where the ones not made yet would be made. Besides
// the folders themselves: what the mount table shows of them elsewhere (a
// mount of a folder below one, an overlay whose layer holds one). Empty
// (and free to test) only when no fence exists.
class FenceSet {
 public:
  // A fenced folder not made yet: the folder it will be made in (by
  // identity) and the names below that lead to it.
  struct Missing {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::vector<std::string> rest;
  };

  bool empty() const { return ids_.empty() && missing_.empty() && mounts_.empty(); }
  // Whether st (of any entry) is one of the fenced folders, by identity.
  bool holds(const struct stat& st) const;
  // Whether the open entry fd is fenced: one of the folders, or on a mount
  // that shows what lies within one. An entry that cannot be looked at is.
  bool holds_fd(int fd) const;
  // The same for entry name of the open folder dir_fd, not followed as a
  // link.
  bool holds_at(int dir_fd, const char* name) const;
  // Whether names, below the folder st, lead into a fenced folder that is
  // still to be made there.
  bool awaits(const struct stat& st, std::span<const std::string_view> names) const;
  // Whether entry name of dir_fd, or anything below it, is fenced; never
  // through a link. A folder that cannot be read through counts as fenced.
  bool holds_within(int dir_fd, const char* name) const;

 private:
  friend FenceSet current_fences();
  bool holds_id(std::uint64_t dev, std::uint64_t ino, std::uint64_t mnt) const;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ids_;
  std::vector<Missing> missing_;
  std::vector<std::uint64_t> mounts_;  // mount ids showing only fenced content
};

FenceSet current_fences();

// Whether the open folder dir_fd lies in no fenced folder: each folder from
// it up to the file-system root, as opened, is looked at. A folder that
// cannot be looked at is a refusal.
SandboxResult<void> check_outside_fences(int dir_fd, const FenceSet& set);

// True when the root's names are the first names of path, compared whole.
bool lies_within(const std::filesystem::path& root, const std::filesystem::path& path);

// Canonicalises path and keeps it only when it lies within root.
SandboxResult<std::filesystem::path> canonicalize_within_root(const std::filesystem::path& root,
                                                              const std::filesystem::path& path);

// Where a write of target lands: a link in its last name is followed
// (beneath the root). Refused as invalid when no file name is left.
SandboxResult<std::filesystem::path> write_landing(const std::filesystem::path& root,
                                                   const std::filesystem::path& target);

// A path that is read: canonical, inside the root, existing.
SandboxResult<std::filesystem::path> resolve_read_path(const std::filesystem::path& root, std::string_view text);

// Opens a path that resolve_read_path gave (or the root itself) with flags,
// walked one name at a time from the root's handle (core/beneath_walk.h):
// a folder swapped for a link after the check is followed only while it
// stays inside, never out of the root, and no folder exchanged in on the
// way leads into a fenced one.
// A file (flags without O_DIRECTORY or O_PATH) is opened without blocking,
// so a FIFO or a device never holds the call, and must be a regular file
// (keep_regular_file); the handle blocks again unless flags ask for
// O_NONBLOCK.
SandboxResult<FileHandle> open_beneath(const std::filesystem::path& root, const std::filesystem::path& path,
                                       int flags);

// The check open_beneath makes on a file opened with O_NONBLOCK: refused
// unless regular (a folder with the system's EISDIR text); O_NONBLOCK is
// cleared again unless `nonblocking`.
SandboxResult<void> keep_regular_file(int fd, bool nonblocking = false);

// A path that is written: the candidate path (not canonical). The caller
// creates missing parents with create_project_dirs.
SandboxResult<std::filesystem::path> resolve_write_path(const std::filesystem::path& root, std::string_view text);

// How resolve_project_path found its key: the text it resolved (trimmed,
// backslashes turned into "/"), whether an entry was there, and what
// resolve_read_path (there) or resolve_write_path (not there) gave for it.
struct PathResolution {
  std::string text;
  bool existed = false;
  std::filesystem::path path;
};

// The project key ("/" between names, "." for the root) of a path text;
// `resolution`, when given, receives how it was found.
SandboxResult<std::string> resolve_project_path(const std::filesystem::path& root, std::string_view text,
                                                PathResolution* resolution = nullptr);

// One project's canonical root with the resolvers bound to it.
struct ProjectSandbox {
  std::filesystem::path root;

  SandboxResult<std::filesystem::path> read_path(std::string_view text) const { return resolve_read_path(root, text); }
  SandboxResult<std::filesystem::path> write_path(std::string_view text) const { return resolve_write_path(root, text); }
  SandboxResult<std::string> project_key(std::string_view text) const { return resolve_project_path(root, text); }
};

SandboxResult<ProjectSandbox> open_project_sandbox(std::string_view stored_root);

// Opens the folder dir, creating it and its missing parents; each new folder
// is made and opened relative to its verified parent without following a
// link, and the folder opened must lie inside root.
SandboxResult<FileHandle> open_project_dir(const std::filesystem::path& root, const std::filesystem::path& dir);

// Creates dir and its missing parents; every folder must end up inside root.
SandboxResult<void> create_project_dirs(const std::filesystem::path& root, const std::filesystem::path& dir);

enum class WriteMode {
  CreateNew,  // fails when anything exists at the path
  Replace,    // creates the file or replaces its whole content
};

// Writes bytes to a path that resolve_write_path gave, creating missing
// parent folders, through a temporary renamed over the file when complete
// (core/atomic_write.h); an existing link inside the root is written
// through to its target.
SandboxResult<void> write_project_file(const std::filesystem::path& root, const std::filesystem::path& path,
                                       std::span<const std::uint8_t> bytes, WriteMode mode);

}  // namespace pennorak::core
