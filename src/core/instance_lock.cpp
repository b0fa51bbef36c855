/*
 * The lock lives as long as one open descriptor: acquire_instance_lock opens the file, takes an
 * exclusive flock and moves the descriptor into an InstanceLock, whose destructor closes it. The
 * file stays on disk afterwards, so its presence alone does not mean that a program is running.
 */
#include "core/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace pennorak::core {

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  // Without this test a self-move would close the very descriptor it keeps.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    // -1 marks the source as empty, so its destructor leaves the moved lock alone.
    other.fd_ = -1;
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::string already_running_text(const std::filesystem::path& data_dir) {
  const std::string dir = data_dir.string();
  return std::string(kAlreadyRunningText) + "数据文件夹 " + dir +
         " 正由另一个 Pennorak 进程使用；如需同时运行，请把 XDG_DATA_HOME 设为另一个文件夹。\n"
         "Pennorak is already running: the data folder " + dir +
         " is in use by another Pennorak process; to run beside it, set XDG_DATA_HOME to another folder.";
}

std::expected<InstanceLock, InstanceLockError> acquire_instance_lock(const std::filesystem::path& data_dir) {
  auto io_error = [](const std::string& what, int err) {
    return std::unexpected(InstanceLockError{InstanceLockError::Kind::Io, what + ": " + std::strerror(err)});
  };
  std::error_code ec;
  // An existing folder is not an error here.
  std::filesystem::create_directories(data_dir, ec);
  if (ec)
    return std::unexpected(InstanceLockError{InstanceLockError::Kind::Io, "cannot create data folder: " + ec.message()});
  const auto path = data_dir / kInstanceLockFileName;
  // A link planted in place of the lock file is not followed.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return io_error("cannot open lock file", errno);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved at once, since close below may overwrite errno.
    int err = errno;
    if (err == EINTR) continue;
    ::close(fd);
    // Some other open of the file holds the lock; a second call within this process ends here too
    // while the first lock lives.
    if (err == EWOULDBLOCK)
      return std::unexpected(InstanceLockError{InstanceLockError::Kind::AlreadyRunning, already_running_text(data_dir)});
    return io_error("cannot lock", err);
  }
  return InstanceLock(fd);
}

}  // namespace pennorak::core
