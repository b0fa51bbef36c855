#include "core/rewrite_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "core/atomic_write.h"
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

SandboxResult<void> write_text(const fs::path& root, const fs::path& path, std::string_view text,
                               const util::CancelFlag& cancel = {}) {
  // As a tool call binds its cancel.
  const CancelLockWaits bound(cancel);
  return write_project_file(root, path, std::vector<std::uint8_t>(text.begin(), text.end()), WriteMode::Replace);
}

class RewriteLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(dir_.path());
    std::ofstream(root_ / "book.xlsx") << "old";
  }
  void TearDown() override { set_commit_lock_wait(60s); }

  // A rewrite held by a thread of its own until dropped: its lock clashes
  // with this thread's as another program's does (locks of two open
  // descriptions), and the thread lives on, so no new thread takes its id.
  class OtherWriter {
   public:
    OtherWriter(const fs::path& root, const fs::path& target) {
      thread_ = std::thread([this, root, target] {
        auto r = Rewrite::begin(root, target);
        std::unique_lock lock(mutex_);
        if (r) {
          held_ = true;
          source_text_ = r->source() >= 0 ? read_text(fd_path(r->source())) : "(none)";
        }
        began_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return release_; });
      });
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return began_; });
    }
    ~OtherWriter() {
      {
        std::lock_guard lock(mutex_);
        release_ = true;
      }
      cv_.notify_all();
      thread_.join();
    }
    bool held() const { return held_; }
    const std::string& source_text() const { return source_text_; }

   private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool began_ = false, release_ = false, held_ = false;
    std::string source_text_;
    std::thread thread_;
  };
  pennorak::testing::TempDir dir_;
  fs::path root_;
};

// The call runs on a thread; it must still be waiting after a while, and
// answer within a second of the cancel.
template <class Call>
void expect_waits_until_cancelled(Call call) {
  auto cancel = util::new_cancel_flag();
  std::atomic<bool> done{false};
  std::optional<SandboxResult<void>> answer;
  std::thread waiter([&] {
    answer = call(cancel);
    done = true;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(done) << "the call did not wait for the lock";
  const auto cancelled_at = std::chrono::steady_clock::now();
  cancel->cancel();
  waiter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 1s);
  ASSERT_TRUE(answer && !*answer);
  EXPECT_EQ(answer->error().text(), kRewriteCancelledText);
}

TEST_F(RewriteLockTest, ASecondWriterWaitsUntilTheLimitOrACancel) {
  auto first = std::make_unique<OtherWriter>(root_, root_ / "book.xlsx");
  ASSERT_TRUE(first->held());
  EXPECT_EQ(first->source_text(), "old");

  const auto start = std::chrono::steady_clock::now();
  auto busy = Rewrite::begin(root_, root_ / "book.xlsx", {.limit = 100ms, .cancel = {}});
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().text(), "book.xlsx is being changed by another program; try again when it is done");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);

  // A cancel ends a wait with a long limit at once, whether the wait is a
  // rewrite's or a plain write's commit.
  expect_waits_until_cancelled([&](const util::CancelFlag& cancel) -> SandboxResult<void> {
    auto r = Rewrite::begin(root_, root_ / "book.xlsx", {.limit = 60s, .cancel = cancel});
    if (!r) return std::unexpected(r.error());
    return {};
  });
  expect_waits_until_cancelled(
      [&](const util::CancelFlag& cancel) { return write_text(root_, root_ / "book.xlsx", "plain", cancel); });
  EXPECT_EQ(read_text(root_ / "book.xlsx"), "old");

  // The lock is the name's, not the file's: a new file renamed over the
  // one locked is still held, and a read-only file is locked alike.
  std::ofstream(root_ / "next") << "new";
  fs::rename(root_ / "next", root_ / "book.xlsx");
  EXPECT_FALSE(Rewrite::begin(root_, root_ / "book.xlsx", {.limit = 30ms, .cancel = {}}));
  first.reset();
  ASSERT_EQ(::chmod((root_ / "book.xlsx").c_str(), 0444), 0);
  OtherWriter read_only(root_, root_ / "book.xlsx");
  ASSERT_TRUE(read_only.held());
  EXPECT_EQ(read_only.source_text(), "new");
  EXPECT_FALSE(Rewrite::begin(root_, root_ / "book.xlsx", {.limit = 30ms, .cancel = {}}));

  // Where no file is, the name is locked all the same, with nothing to
  // read: two writers creating one file take turns too.
  OtherWriter none(root_, root_ / "new.xlsx");
  ASSERT_TRUE(none.held());
  EXPECT_EQ(none.source_text(), "(none)");
  EXPECT_FALSE(Rewrite::begin(root_, root_ / "new.xlsx", {.limit = 30ms, .cancel = {}}));
}

// A waiter blocked on the lock goes on as soon as the holder lets go,
// however long its limit.
TEST_F(RewriteLockTest, AWaiterGoesOnWhenTheHolderLetsGo) {
  auto first = std::make_unique<OtherWriter>(root_, root_ / "book.xlsx");
  ASSERT_TRUE(first->held());
  std::atomic<bool> done{false};
  SandboxResult<void> written;
  std::thread waiter([&] {
    written = write_text(root_, root_ / "book.xlsx", "after");
    done = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(done);
  first.reset();
  waiter.join();
  EXPECT_TRUE(written) << written.error().text();
  EXPECT_EQ(read_text(root_ / "book.xlsx"), "after");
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
  {
    auto rewrite = Rewrite::begin(root_, root_ / "book.xlsx", {.limit = 200ms, .cancel = {}});
    EXPECT_TRUE(rewrite && rewrite->source() >= 0) << (rewrite ? "" : rewrite.error().text());
  }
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
  auto rewrite = std::optional(Rewrite::begin(root_, root_ / "book.xlsx"));
  ASSERT_TRUE(*rewrite);
  set_commit_lock_wait(100ms);
  SandboxResult<void> other;
  std::thread([&] { other = write_text(root_, root_ / "book.xlsx", "other"); }).join();
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "book.xlsx is being changed by another program; try again when it is done");
  EXPECT_EQ(read_text(root_ / "book.xlsx"), "old");

  EXPECT_TRUE(write_text(root_, root_ / "book.xlsx", "rewritten"));
  rewrite.reset();
  std::thread([&] { other = write_text(root_, root_ / "book.xlsx", "other"); }).join();
  EXPECT_TRUE(other);
  EXPECT_EQ(read_text(root_ / "book.xlsx"), "other");

  // Several files at once, each locked once however it is named.
  std::ofstream(root_ / "b.xml") << "b";
  const fs::path both[] = {root_ / "b.xml", root_ / "book.xlsx", root_ / "b.xml"};
  auto pair = Rewrite::begin_all(root_, both);
  ASSERT_TRUE(pair) << pair.error().text();
  EXPECT_TRUE(write_text(root_, root_ / "b.xml", "mine"));
  std::thread([&] { other = write_text(root_, root_ / "book.xlsx", "theirs"); }).join();
  EXPECT_FALSE(other);
}

// Two rewrites of the same files, named in other orders, take their locks
// in one order: neither holds one while waiting for the other's.
TEST_F(RewriteLockTest, RewritesOfSeveralFilesNeverWaitForEachOther) {
  std::ofstream(root_ / "a.xml") << "a";
  std::ofstream(root_ / "b.xml") << "b";
  const std::vector<fs::path> orders[] = {{root_ / "a.xml", root_ / "b.xml"}, {root_ / "b.xml", root_ / "a.xml"}};
  std::atomic<int> failed{0};
  std::vector<std::thread> writers;
  for (const auto& order : orders)
    writers.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto both = Rewrite::begin_all(root_, order, {.limit = 5s, .cancel = {}});
        if (!both) ++failed;
        std::this_thread::yield();
      }
    });
  for (auto& t : writers) t.join();
  EXPECT_EQ(failed, 0);
}

// ---- The lock folder.

class LockFolderTest : public ::testing::Test {
 protected:
  void SetUp() override { base_ = fs::canonical(dir_.path()); }
  pennorak::testing::TempDir dir_;
  fs::path base_;
};

// Every process of the user finds the same folder, whatever HOME and
// XDG_CACHE_HOME say.
TEST_F(LockFolderTest, OneFolderWhateverTheEnvironment) {
  auto here = write_lock_folder();
  ASSERT_TRUE(here) << here.error();
  struct stat st;
  ASSERT_EQ(::lstat(here->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_mode & 077, 0u);
  for (const char* home : {"", "/nonexistent", base_.c_str()}) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::setenv("HOME", home, 1);
      ::setenv("XDG_CACHE_HOME", (base_ / "cache").c_str(), 1);
      ::setenv("XDG_RUNTIME_DIR", base_.c_str(), 1);
      auto there = write_lock_folder();
      std::string text = there ? there->string() : there.error();
      (void)!::write(out[1], text.data(), text.size());
      ::_exit(0);
    }
    ::close(out[1]);
    std::string seen;
    char chunk[256];
    for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) > 0;) seen.append(chunk, static_cast<std::size_t>(n));
    ::close(out[0]);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(seen, here->string()) << "HOME=" << home;
  }
}

// Another user who makes the folder first, as a folder or a link, gets the
// writes refused with a text naming it, never a second folder that would
// split the lock.
TEST_F(LockFolderTest, AFolderAnotherUserMadeIsRefusedByName) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a folder of another user's needs root";
  const uid_t me = ::geteuid();
  const uid_t other = 4242;
  const fs::path tmp = base_ / "tmp";
  const fs::path home = base_ / "home";
  fs::create_directories(tmp);
  fs::create_directories(home / "real");
  const fs::path shared = tmp / ("pennorak-locks-" + std::to_string(me));
  const LockFolderPlaces no_home{.uid = me, .home = {}, .shared_tmp = tmp};

  // Made when missing, this user's only.
  auto made = lock_folder_at(no_home);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, shared);
  fs::remove(shared);

  struct Squat {
    const char* what;
    std::function<void()> make;
    LockFolderPlaces places;
    fs::path named;
  };
  const Squat squats[] = {
      {"a folder in /tmp", [&] { fs::create_directory(shared); ASSERT_EQ(::chown(shared.c_str(), other, other), 0); },
       no_home, shared},
      {"a link in /tmp to a folder of ours",
       [&] {
         fs::create_directory_symlink(home / "real", shared);
         ASSERT_EQ(::lchown(shared.c_str(), other, other), 0);
       },
       no_home, shared},
      {"the cache folder of the home",
       [&] {
         fs::create_directory(home / ".cache");
         ASSERT_EQ(::chown((home / ".cache").c_str(), other, other), 0);
       },
       LockFolderPlaces{.uid = me, .home = home, .shared_tmp = tmp}, home / ".cache"},
      {"the folder in the home's cache",
       [&] {
         fs::create_directories(home / ".cache" / "pennorak-locks");
         ASSERT_EQ(::chown((home / ".cache" / "pennorak-locks").c_str(), other, other), 0);
       },
       LockFolderPlaces{.uid = me, .home = home, .shared_tmp = tmp}, home / ".cache" / "pennorak-locks"},
  };
  for (const auto& squat : squats) {
    SCOPED_TRACE(squat.what);
    squat.make();
    auto got = lock_folder_at(squat.places);
    ASSERT_FALSE(got) << got->string();
    EXPECT_NE(got.error().find(squat.named.string()), std::string::npos) << got.error();
    fs::remove_all(shared);
    fs::remove_all(home / ".cache");
  }

  // A home that is not the user's is no place for it: /tmp is.
  ASSERT_EQ(::chown(home.c_str(), other, other), 0);
  auto elsewhere = lock_folder_at({.uid = me, .home = home, .shared_tmp = tmp});
  ASSERT_TRUE(elsewhere) << elsewhere.error();
  EXPECT_EQ(*elsewhere, shared);
  ASSERT_EQ(::chown(home.c_str(), me, me), 0);
  auto in_home = lock_folder_at({.uid = me, .home = home, .shared_tmp = tmp});
  ASSERT_TRUE(in_home) << in_home.error();
  EXPECT_EQ(*in_home, home / ".cache" / "pennorak-locks");
}

}  // namespace
