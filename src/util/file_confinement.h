#pragma once
// What a helper process may reach of the file system: the trees it reads,
// the trees it reads and writes, and nothing else (the data folder with its
// keys and store above all). Held by Landlock, which needs no privilege,
// holds across exec and binds every process the helper starts. Where the
// kernel has the scopes (Landlock 6), the same ruleset keeps it from
// signalling a process outside its confinement and from connecting to an
// abstract socket one made. A kernel without Landlock leaves the helper
// unconfined at the file level.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace pennorak::util {

struct FileAccess {
  // Trees (or single files) read and run only.
  std::vector<std::filesystem::path> read;
  // Trees read, written, made and removed in.
  std::vector<std::filesystem::path> write;
  // Files (devices) or trees read and written in place: nothing is made,
  // removed or renamed there.
  std::vector<std::filesystem::path> write_in_place;
  // Folders it may make local sockets in and remove files from, and
  // nothing else there (no file is read, written or made).
  std::vector<std::filesystem::path> sockets;
};

// The system's own read-only folders a helper may read and run from
// (programs, libraries, settings, fonts, /proc and /sys to read), and the
// few devices programs write to (/dev/null and the like). Never a home,
// the temporary folder, a data folder, a terminal or a /proc file to write.
FileAccess system_file_access();

// The Landlock version of the running kernel; 0 where it has none.
int landlock_version();

// A Landlock ruleset holding access (paths that do not exist are left
// out), as a close-on-exec descriptor for restrict_to_ruleset. The error is
// the system's text; "no landlock" where the kernel has none.
std::expected<int, std::string> make_file_ruleset(const FileAccess& access);

// Adds the calling process's own /proc files (/proc/self as it is now:
// its threads' names, its own settings) to be read and written, not those
// of any other process. Only system calls: safe between fork and exec. 0,
// or the errno.
int allow_own_process_files(int ruleset);

// Adds a tree (opened by its path now) the ruleset grants every right in.
// Only system calls: safe between fork and exec. 0, or the errno.
int allow_tree(int ruleset, const char* path);

// Adds a tree (opened by its path now) to be read, and with write_in_place
// written in place too. Only system calls: safe between fork and exec. 0,
// or the errno.
int allow_read_tree(int ruleset, const char* path, bool write_in_place);

// Binds the calling thread (and what it starts from now on) to the ruleset.
// Only system calls: safe between fork and exec. 0, or the errno.
int restrict_to_ruleset(int ruleset);

}  // namespace pennorak::util
