#include "tools/runtime/file_write.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/sandbox.h"

namespace pennorak::tools::runtime {
namespace fs = std::filesystem;
namespace {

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

}  // namespace

std::expected<void, std::string> write_file_beneath(const fs::path& root, const fs::path& path,
                                                    std::span<const std::uint8_t> bytes) {
  fs::path rel = path.lexically_normal().lexically_relative(root);
  if (rel.empty() || rel.native().starts_with("..")) return std::unexpected(std::string("path escapes project sandbox"));
  std::string name = rel.filename().native();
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
  how.resolve = RESOLVE_BENEATH;
  std::string parent_text = parent_rel.empty() ? "." : parent_rel.native();
  Fd dir(static_cast<int>(::syscall(SYS_openat2, root_fd.fd, parent_text.c_str(), &how, sizeof how)));
  if (dir.fd < 0) return errno == EXDEV ? std::unexpected(std::string("path escapes project sandbox")) : os_error(errno);

  std::uint64_t nonce = 0;
  if (::getrandom(&nonce, sizeof nonce, 0) != sizeof nonce) nonce = static_cast<std::uint64_t>(::getpid());
  std::string tmp = fmt::format(".{}.{:016x}.part", name, nonce);
  Fd out(::openat(dir.fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (out.fd < 0) return os_error(errno);
  auto fail = [&](int err) {
    ::unlinkat(dir.fd, tmp.c_str(), 0);
    return os_error(err);
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(out.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  int closed = ::close(out.fd);
  out.fd = -1;
  if (closed != 0) return fail(errno);
  if (::renameat(dir.fd, tmp.c_str(), dir.fd, name.c_str()) != 0) return fail(errno);
  return {};
}

}  // namespace pennorak::tools::runtime
