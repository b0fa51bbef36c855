#pragma once
// One running program per data folder: a second process would share the
// database but not the turn registry, the slots or the file locks. The
// lock is an flock on a file in the data folder, released by the system
// when the process ends, however it ends.
#include <expected>
#include <filesystem>
#include <string>

namespace pennorak::core {

inline constexpr const char* kInstanceLockFileName = "pennorak.lock";
inline constexpr const char* kAlreadyRunningText = "Pennorak 已在运行。";

struct InstanceLockError {
  enum class Kind { AlreadyRunning, Io };
  Kind kind = Kind::Io;
  // already_running_text(), or what went wrong with the lock file.
  std::string text;
};

// What a second process on the data folder is told, in Chinese and in
// English: kAlreadyRunningText, the folder, and how to run beside it.
std::string already_running_text(const std::filesystem::path& data_dir);

// Holds the lock until destroyed.
class InstanceLock {
 public:
  InstanceLock(InstanceLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

 private:
  friend std::expected<InstanceLock, InstanceLockError> acquire_instance_lock(const std::filesystem::path&);
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Creates the data folder when missing and takes the lock without waiting.
std::expected<InstanceLock, InstanceLockError> acquire_instance_lock(const std::filesystem::path& data_dir);

}  // namespace pennorak::core
