#include "core/beneath_walk.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

namespace pennorak::core {
namespace {

// Pushes the names of text onto the stack of names still to walk, so that
// its first name is walked next.
void push_names(std::vector<std::string>& pending, std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t slash = text.rfind('/', end - 1);
    std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    if (end > start) pending.emplace_back(text.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    end = slash;
  }
}

// The target of link `name` in dir_fd; none when the entry is no link (or
// is gone).
std::optional<std::string> link_target(int dir_fd, const char* name) {
  char buf[PATH_MAX];
  ssize_t n = ::readlinkat(dir_fd, name, buf, sizeof buf);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

// The folders walked into below the root, each opened from the one before
// it, with the names that led there; ".." goes back to the one before,
// never to what the system calls the parent now. Only the last few stay
// open, so a walk thousands of folders deep holds few descriptors; going
// back past them walks their names again from the root, each folder judged
// anew.
class FolderChain {
 public:
  FolderChain(int root_fd, const FenceSet& fences) : root_fd_(root_fd), fences_(fences) {}

  int at() const { return fds_.empty() ? root_fd_ : fds_.back().get(); }
  bool at_root() const { return names_.empty(); }

  void enter(std::string name, FileHandle fd) {
    names_.push_back(std::move(name));
    fds_.push_back(std::move(fd));
    if (fds_.size() > kHeld) fds_[fds_.size() - 1 - kHeld].reset();
  }

  SandboxResult<void> leave() {
    names_.pop_back();
    fds_.pop_back();
    if (fds_.empty() || fds_.back().get() >= 0) return {};
    // Walked again from the root, keeping the last few open once more.
    FileHandle passing;
    for (std::size_t i = 0; i < names_.size(); ++i) {
      int from = i == 0 ? root_fd_ : (fds_[i - 1].get() >= 0 ? fds_[i - 1].get() : passing.get());
      FileHandle next(::openat(from, names_[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (next.get() < 0) return std::unexpected(SandboxError::io(errno));
      if (fences_.holds_fd(next.get())) return std::unexpected(SandboxError::escapes());
      if (i + kHeld >= names_.size()) fds_[i] = std::move(next);
      else passing = std::move(next);
    }
    return {};
  }

  void clear() {
    names_.clear();
    fds_.clear();
  }

 private:
  static constexpr std::size_t kHeld = 16;
  int root_fd_;
  const FenceSet& fences_;
  std::vector<std::string> names_;
  std::vector<FileHandle> fds_;
};

}  // namespace

SandboxResult<FileHandle> walk_beneath(int root_fd, std::string_view root, std::string_view relative, int flags,
                                       const FenceSet& fences) {
  if (fences.holds_fd(root_fd)) return std::unexpected(SandboxError::escapes());
  const bool keep_last_link = (flags & O_NOFOLLOW) != 0;
  FolderChain below(root_fd, fences);
  auto at = [&] { return below.at(); };
  std::vector<std::string> pending;
  push_names(pending, relative);
  int hops = 0;

  // Puts the target of a link met at `name` in place of it; false when the
  // entry turned out to be no link.
  auto follow = [&](const std::string& name) -> SandboxResult<bool> {
    auto target = link_target(at(), name.c_str());
    if (!target) return false;
    if (++hops > kMaxLinkHops) return std::unexpected(SandboxError::io(ELOOP));
    if (target->empty()) return std::unexpected(SandboxError::io(ENOENT));
    if (target->front() == '/') {
      // An absolute link is followed only to a place below the root's own
      // path, and from the root's handle.
      std::string_view t = *target;
      std::string_view r = root;
      while (r.size() > 1 && r.back() == '/') r.remove_suffix(1);
      bool below_root = r == "/" || (t.starts_with(r) && (t.size() == r.size() || t[r.size()] == '/'));
      if (!below_root) return std::unexpected(SandboxError::escapes());
      below.clear();
      push_names(pending, r == "/" ? t : t.substr(r.size()));
      return true;
    }
    push_names(pending, *target);
    return true;
  };

  while (!pending.empty()) {
    std::string name = std::move(pending.back());
    pending.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      if (below.at_root()) return std::unexpected(SandboxError::escapes());
      if (auto back = below.leave(); !back) return std::unexpected(back.error());
      continue;
    }
    const bool last = pending.empty();
    const int open_flags = last ? (flags | O_NOFOLLOW | O_CLOEXEC) : (O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    FileHandle next(::openat(at(), name.c_str(), open_flags));
    if (next.get() < 0) {
      const int err = errno;
      // A link: ELOOP, or ENOTDIR where a folder was asked for.
      if ((err == ELOOP || err == ENOTDIR) && !(last && keep_last_link)) {
        auto followed = follow(name);
        if (!followed) return std::unexpected(followed.error());
        if (*followed) continue;
      }
      return std::unexpected(SandboxError::io(err));
    }
    if (last && (flags & O_PATH) && !keep_last_link) {
      // O_PATH opens a link itself rather than refusing it.
      struct stat st;
      if (::fstat(next.get(), &st) != 0) return std::unexpected(SandboxError::io(errno));
      if (S_ISLNK(st.st_mode)) {
        auto followed = follow(name);
        if (!followed) return std::unexpected(followed.error());
        if (*followed) continue;
      }
    }
    if (fences.holds_fd(next.get())) return std::unexpected(SandboxError::escapes());
    if (last) return next;
    below.enter(std::move(name), std::move(next));
  }
  // The walk ended on a folder (the root, or one reached by "..").
  FileHandle self(::openat(at(), ".", flags | O_CLOEXEC));
  if (self.get() < 0) return std::unexpected(SandboxError::io(errno));
  if (fences.holds_fd(self.get())) return std::unexpected(SandboxError::escapes());
  return self;
}

}  // namespace pennorak::core
