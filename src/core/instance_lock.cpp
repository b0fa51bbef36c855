#include "core/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace pennorak::core {

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<InstanceLock, InstanceLockError> acquire_instance_lock(const std::filesystem::path& data_dir) {
  auto io_error = [](const std::string& what, int err) {
    return std::unexpected(InstanceLockError{InstanceLockError::Kind::Io, what + ": " + std::strerror(err)});
  };
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec)
    return std::unexpected(InstanceLockError{InstanceLockError::Kind::Io, "cannot create data folder: " + ec.message()});
  const auto path = data_dir / kInstanceLockFileName;
  // A link planted in place of the lock file is not followed.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return io_error("cannot open lock file", errno);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EINTR) continue;
    ::close(fd);
    if (err == EWOULDBLOCK)
      return std::unexpected(InstanceLockError{InstanceLockError::Kind::AlreadyRunning, kAlreadyRunningText});
    return io_error("cannot lock", err);
  }
  return InstanceLock(fd);
}

}  // namespace pennorak::core
