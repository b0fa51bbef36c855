/*
 * Checks that a data folder admits one holder at a time, within a process and between processes,
 * and that a symbolic link in the lock file's place is refused. The lock lasts as long as the
 * object returned, so the block's scope decides when the folder becomes free again.
 */
#include "core/instance_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace pennorak::core {
namespace {

TEST(InstanceLock, SecondHolderIsRefusedUntilTheFirstEnds) {
  pennorak::testing::TempDir dir;
  // Neither folder exists yet, so acquiring the lock must create the whole path first.
  const auto data = dir.path() / "new" / "data";
  {
    auto first = acquire_instance_lock(data);
    ASSERT_TRUE(first.has_value()) << first.error().text;
    EXPECT_TRUE(std::filesystem::exists(data / kInstanceLockFileName));

    auto second = acquire_instance_lock(data);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().kind, InstanceLockError::Kind::AlreadyRunning);
    EXPECT_EQ(second.error().text,
              "Pennorak 已在运行。数据文件夹 " + data.string() +
                  " 正由另一个 Pennorak 进程使用；如需同时运行，请把 XDG_DATA_HOME 设为另一个文件夹。\n"
                  "Pennorak is already running: the data folder " + data.string() +
                  " is in use by another Pennorak process; to run beside it, set XDG_DATA_HOME to another folder.");

    // Another process sees the same.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child leaves through _exit, so the TempDir destructor does not run there and remove
      // the folder that the parent still uses.
      auto other = acquire_instance_lock(data);
      ::_exit(!other && other.error().kind == InstanceLockError::Kind::AlreadyRunning ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // A moved lock is still held.
    InstanceLock moved = std::move(*first);
    EXPECT_FALSE(acquire_instance_lock(data).has_value());
  }
  EXPECT_TRUE(acquire_instance_lock(data).has_value());
}

TEST(InstanceLock, LinkInPlaceOfTheLockFileIsNotFollowed) {
  pennorak::testing::TempDir dir;
  // The target does not exist. An open that followed the link with permission to create would make
  // "elsewhere", which the last check rules out.
  std::filesystem::create_symlink(dir.path() / "elsewhere", dir.path() / kInstanceLockFileName);
  auto lock = acquire_instance_lock(dir.path());
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error().kind, InstanceLockError::Kind::Io);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "elsewhere"));
}

}  // namespace
}  // namespace pennorak::core
