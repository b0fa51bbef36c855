/*
 * Replaces whole files inside a project root, for plain writes and for rewrites tied to a version
 * read earlier. Both public functions go through one helper, which checks the path as text,
 * creates missing parents, opens the parent beneath the root and commits a pending file in that
 * folder. A null stamp pointer marks the plain write.
 */
#include "tools/runtime/file_write.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/atomic_write.h"
#include "core/sandbox.h"

namespace pennorak::tools::runtime {
namespace fs = std::filesystem;
namespace {

// Owns one descriptor and closes it on every return path; -1 means it owns none.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

std::unexpected<std::string> os_error(int err) { return std::unexpected(core::os_error_text(err)); }

std::expected<void, std::string> write_beneath(const fs::path& root, const fs::path& path,
                                               std::span<const std::uint8_t> bytes,
                                               std::optional<core::FileStamp>* stamp) {
  // Normalising first exposes climbs hidden in the middle: with root /p, the path /p/a/../../q
  // becomes ../q and is refused. This check is on text alone; links are dealt with when the parent
  // is opened.
  fs::path rel = path.lexically_normal().lexically_relative(root);
  if (rel.empty() || rel.native().starts_with("..")) return std::unexpected(std::string("path escapes project sandbox"));
  std::string name = rel.filename().native();
  // The root itself gives "." here, which is a folder and not a file to write.
  if (name.empty() || name == "." || name == "..") return std::unexpected(std::string("invalid path"));
  fs::path parent_rel = rel.parent_path();
  if (!parent_rel.empty()) {
    auto made = core::create_project_dirs(root, root / parent_rel);
    if (!made) return std::unexpected(made.error().text());
  }

  Fd root_fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (root_fd.fd < 0) return os_error(errno);
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  // The kernel refuses any step of the walk, links included, that leaves root_fd, and reports it
  // as EXDEV.
  how.resolve = RESOLVE_BENEATH;
  std::string parent_text = parent_rel.empty() ? "." : parent_rel.native();
  Fd dir(static_cast<int>(::syscall(SYS_openat2, root_fd.fd, parent_text.c_str(), &how, sizeof how)));
  if (dir.fd < 0) return errno == EXDEV ? std::unexpected(std::string("path escapes project sandbox")) : os_error(errno);

  // Ownership moves on with the descriptor: leaving -1 behind keeps `dir` from closing a handle
  // the pending file still needs.
  auto pending = core::PendingFile::in_folder(core::FileHandle(std::exchange(dir.fd, -1)), name);
  if (!pending) return std::unexpected(pending.error().text());
  // Has to be set before the commit, which is where the target is replaced.
  if (stamp) pending->replace_only(*stamp);
  if (auto w = pending->write_all({reinterpret_cast<const char*>(bytes.data()), bytes.size()}); !w)
    return std::unexpected(w.error().text());
  if (auto done = pending->commit(); !done) return std::unexpected(done.error().text());
  // Updated only after a successful commit, so a failed rewrite leaves the caller's stamp at the
  // version it had read.
  if (stamp) *stamp = pending->committed();
  return {};
}

}  // namespace

std::expected<void, std::string> write_file_beneath(const fs::path& root, const fs::path& path,
                                                    std::span<const std::uint8_t> bytes) {
  return write_beneath(root, path, bytes, nullptr);
}

std::expected<void, std::string> rewrite_file_beneath(const fs::path& root, const fs::path& path,
                                                      std::span<const std::uint8_t> bytes,
                                                      std::optional<core::FileStamp>& stamp) {
  return write_beneath(root, path, bytes, &stamp);
}

}  // namespace pennorak::tools::runtime
