#include "core/rewrite_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace pennorak::core {
namespace {

enum class Try { Locked, Busy, Failed };

// One try at the whole file; a file we may only read is locked with flock,
// which (unlike a write lock by fcntl) needs no write access.
Try try_lock(int fd, bool writable, int& err) {
  if (writable) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return Try::Locked;
  } else if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    return Try::Locked;
  }
  err = errno;
  return err == EAGAIN || err == EACCES || err == EWOULDBLOCK ? Try::Busy : Try::Failed;
}

bool same_file(int a, int b) {
  struct stat sa {}, sb {};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

SandboxResult<std::optional<RewriteLock>> lock_for_rewrite(const std::filesystem::path& root,
                                                           const std::filesystem::path& target, const RewriteWait& wait) {
  auto refused = [](std::string text) { return std::unexpected(SandboxError{SandboxErrorKind::Io, std::move(text)}); };
  const auto deadline = std::chrono::steady_clock::now() + wait.limit;
  for (;;) {
    bool writable = true;
    auto file = open_beneath(root, target, O_RDWR);
    if (!file && file.error().kind == SandboxErrorKind::Io &&
        (file.error() == SandboxError::io(EACCES) || file.error() == SandboxError::io(EROFS) ||
         file.error() == SandboxError::io(EPERM))) {
      writable = false;
      file = open_beneath(root, target, O_RDONLY);
    }
    if (!file) {
      if (file.error().kind == SandboxErrorKind::NotFound || file.error() == SandboxError::io(ENOENT))
        return std::optional<RewriteLock>();
      return std::unexpected(file.error());
    }
    for (;;) {
      int err = 0;
      const Try got = try_lock(file->get(), writable, err);
      if (got == Try::Failed) return std::unexpected(SandboxError::io(err));
      if (got == Try::Locked) break;
      if (wait.cancel && wait.cancel->is_cancelled()) return refused(kRewriteCancelledText);
      if (std::chrono::steady_clock::now() >= deadline)
        return refused(fmt::format("{} is being changed by another program; try again when it is done",
                                   target.filename().string()));
      if (wait.cancel ? wait.cancel->wait_for(wait.poll) : (::usleep(static_cast<useconds_t>(wait.poll.count() * 1000)), false))
        return refused(kRewriteCancelledText);
    }
    // The writer before us may have renamed a new file over the one we
    // waited on: the lock counts only while the name still leads to it.
    auto again = open_beneath(root, target, O_RDONLY);
    if (again && same_file(file->get(), again->get())) return std::optional<RewriteLock>(RewriteLock(std::move(*file)));
    if (!again && again.error().kind != SandboxErrorKind::NotFound && !(again.error() == SandboxError::io(ENOENT)))
      return std::unexpected(again.error());
  }
}

}  // namespace pennorak::core
