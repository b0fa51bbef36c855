#include "core/rewrite_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace pennorak;
using namespace pennorak::core;
using namespace std::chrono_literals;

namespace {

ino_t inode_of(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

ino_t inode_at(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

class RewriteLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(dir_.path());
    std::ofstream(root_ / "book.xlsx") << "old";
  }
  pennorak::testing::TempDir dir_;
  fs::path root_;
};

// Locks of two open descriptions clash as two processes' do, so one
// process stands in for both here; the program's own test runs processes.
TEST_F(RewriteLockTest, ASecondWriterWaitsUntilTheLimitOrACancel) {
  auto first = lock_for_rewrite(root_, root_ / "book.xlsx");
  ASSERT_TRUE(first && *first) << (first ? "" : first.error().text());
  EXPECT_EQ(inode_of((*first)->fd()), inode_at(root_ / "book.xlsx"));

  const auto start = std::chrono::steady_clock::now();
  auto busy = lock_for_rewrite(root_, root_ / "book.xlsx", {.limit = 100ms, .poll = 10ms, .cancel = {}});
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().text(), "book.xlsx is being changed by another program; try again when it is done");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);

  auto cancel = util::new_cancel_flag();
  std::jthread canceller([&] {
    std::this_thread::sleep_for(50ms);
    cancel->cancel();
  });
  auto cancelled = lock_for_rewrite(root_, root_ / "book.xlsx", {.limit = 60s, .poll = 10s, .cancel = cancel});
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().text(), kRewriteCancelledText);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // A read-only workbook is locked too.
  first->reset();
  ASSERT_EQ(::chmod((root_ / "book.xlsx").c_str(), 0444), 0);
  auto read_only = lock_for_rewrite(root_, root_ / "book.xlsx");
  ASSERT_TRUE(read_only && *read_only);
  if (::geteuid() != 0) {
    auto other = lock_for_rewrite(root_, root_ / "book.xlsx", {.limit = 30ms, .poll = 10ms, .cancel = {}});
    EXPECT_FALSE(other);
  }
}

TEST_F(RewriteLockTest, AWaiterLocksTheFileRenamedOverTheOneItWaitedOn) {
  auto first = lock_for_rewrite(root_, root_ / "book.xlsx");
  ASSERT_TRUE(first && *first);
  SandboxResult<std::optional<RewriteLock>> second;
  std::jthread waiter([&] { second = lock_for_rewrite(root_, root_ / "book.xlsx", {.limit = 10s, .poll = 5ms, .cancel = {}}); });
  std::this_thread::sleep_for(50ms);
  // The first writer puts its new version in place, then lets go of the old.
  std::ofstream(root_ / "next") << "new";
  fs::rename(root_ / "next", root_ / "book.xlsx");
  const ino_t renamed = inode_at(root_ / "book.xlsx");
  // While the waiter holds the new file, a third writer waits for it.
  first->reset();
  waiter.join();
  ASSERT_TRUE(second && *second) << (second ? "" : second.error().text());
  EXPECT_EQ(inode_of((*second)->fd()), renamed);
  EXPECT_FALSE(lock_for_rewrite(root_, root_ / "book.xlsx", {.limit = 30ms, .poll = 10ms, .cancel = {}}));

  // Nothing to lock where no file is: the caller creates one.
  auto none = lock_for_rewrite(root_, root_ / "new.xlsx");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

}  // namespace
