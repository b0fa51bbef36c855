#include "core/rewrite_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/file_read.h"
#include "core/sandbox.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace pennorak;
using namespace pennorak::core;
using namespace std::chrono_literals;

namespace {

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

SandboxResult<void> write_text(const fs::path& root, const fs::path& path, std::string_view text) {
  return write_project_file(root, path, std::vector<std::uint8_t>(text.begin(), text.end()), WriteMode::Replace);
}

class RewriteLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(dir_.path());
    std::ofstream(root_ / "book.xlsx") << "old";
  }
  void TearDown() override { set_commit_lock_wait(60s); }
  pennorak::testing::TempDir dir_;
  fs::path root_;
};

// Locks of two open descriptions clash as two processes' do, so one
// process stands in for both here.
TEST_F(RewriteLockTest, ASecondWriterWaitsUntilTheLimitOrACancel) {
  auto first = lock_for_rewrite(root_, root_ / "book.xlsx");
  ASSERT_TRUE(first && *first) << (first ? "" : first.error().text());
  EXPECT_EQ(read_text(fd_path((*first)->fd())), "old");

  const auto start = std::chrono::steady_clock::now();
  auto busy = lock_for_rewrite(root_, root_ / "book.xlsx", {.limit = 100ms, .poll = 10ms, .cancel = {}});
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().text(), "book.xlsx is being changed by another program; try again when it is done");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);

  // A cancel ends a wait whose next try is far off, whenever it comes.
  auto cancel = util::new_cancel_flag();
  SandboxResult<std::optional<RewriteLock>> cancelled;
  std::jthread waiter([&] {
    cancelled = lock_for_rewrite(root_, root_ / "book.xlsx", {.limit = 60s, .poll = 10s, .cancel = cancel});
  });
  cancel->cancel();
  waiter.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().text(), kRewriteCancelledText);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // The lock is the name's, not the file's: a new file renamed over the
  // one locked is still held, and a read-only workbook is locked alike.
  std::ofstream(root_ / "next") << "new";
  fs::rename(root_ / "next", root_ / "book.xlsx");
  EXPECT_FALSE(lock_for_rewrite(root_, root_ / "book.xlsx", {.limit = 30ms, .poll = 10ms, .cancel = {}}));
  first->reset();
  ASSERT_EQ(::chmod((root_ / "book.xlsx").c_str(), 0444), 0);
  auto read_only = lock_for_rewrite(root_, root_ / "book.xlsx");
  ASSERT_TRUE(read_only && *read_only);
  EXPECT_EQ(read_text(fd_path((*read_only)->fd())), "new");
  EXPECT_FALSE(lock_for_rewrite(root_, root_ / "book.xlsx", {.limit = 30ms, .poll = 10ms, .cancel = {}}));

  // Nothing to lock where no file is: the caller creates one.
  auto none = lock_for_rewrite(root_, root_ / "new.xlsx");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

// Whoever may read the workbook may lock it for reading, by either kind
// of lock; neither holds off a write.
TEST_F(RewriteLockTest, AReadersLockOnTheWorkbookDoesNotHoldOffAWrite) {
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fd = ::open((root_ / "book.xlsx").c_str(), O_RDONLY);
    struct flock fl {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    bool ok = fd >= 0 && ::fcntl(fd, F_SETLK, &fl) == 0 && ::flock(fd, LOCK_SH | LOCK_NB) == 0;
    (void)!::write(ready[1], ok ? "y" : "n", 1);
    char c;
    (void)!::read(done[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  EXPECT_EQ(c, 'y');
  auto lock = lock_for_rewrite(root_, root_ / "book.xlsx", {.limit = 200ms, .poll = 10ms, .cancel = {}});
  EXPECT_TRUE(lock && *lock) << (lock ? "" : lock.error().text());
  lock = {};
  set_commit_lock_wait(200ms);
  EXPECT_TRUE(write_text(root_, root_ / "book.xlsx", "written"));
  EXPECT_EQ(read_text(root_ / "book.xlsx"), "written");
  (void)!::write(done[1], "x", 1);
  ::waitpid(child, nullptr, 0);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}

// A plain write (a file tool's, a script's) waits for a rewrite under way
// through another door, and the rewrite's own commit does not wait for
// itself.
TEST_F(RewriteLockTest, WritersThroughEveryDoorTakeTurns) {
  auto rewrite = lock_for_rewrite(root_, root_ / "book.xlsx");
  ASSERT_TRUE(rewrite && *rewrite);
  set_commit_lock_wait(100ms);
  SandboxResult<void> other;
  std::jthread([&] { other = write_text(root_, root_ / "book.xlsx", "other"); }).join();
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "book.xlsx is being changed by another program; try again when it is done");
  EXPECT_EQ(read_text(root_ / "book.xlsx"), "old");

  EXPECT_TRUE(write_text(root_, root_ / "book.xlsx", "rewritten"));
  rewrite = {};
  std::jthread([&] { other = write_text(root_, root_ / "book.xlsx", "other"); }).join();
  EXPECT_TRUE(other);
  EXPECT_EQ(read_text(root_ / "book.xlsx"), "other");

  // A write waiting for the lock goes on once the rewrite lets go.
  rewrite = lock_for_rewrite(root_, root_ / "book.xlsx");
  ASSERT_TRUE(rewrite && *rewrite);
  set_commit_lock_wait(60s);
  std::jthread waiter([&] { other = write_text(root_, root_ / "book.xlsx", "after"); });
  EXPECT_TRUE(write_text(root_, root_ / "book.xlsx", "first"));
  rewrite = {};
  waiter.join();
  EXPECT_TRUE(other);
  EXPECT_EQ(read_text(root_ / "book.xlsx"), "after");
}

}  // namespace
