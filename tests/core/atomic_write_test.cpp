#include "core/atomic_write.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/project_files.h"
#include "support/killed_child.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace pennorak::core;

namespace {

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class AtomicWriteTest : public ::testing::Test {
 protected:
  AtomicWriteTest() : root_(fs::canonical(dir_.path())) {}
  pennorak::testing::TempDir dir_;
  fs::path root_;
};

TEST_F(AtomicWriteTest, TargetChangesOnlyAtCommit) {
  std::ofstream(root_ / "out.csv") << "old";
  ::chmod((root_ / "out.csv").c_str(), 0640);
  {
    auto pending = PendingFile::create(root_, root_ / "out.csv");
    ASSERT_TRUE(pending);
    EXPECT_TRUE(is_temp_name(pending->temp_name()));
    EXPECT_TRUE(pending->temp_name().ends_with(".csv"));
    ASSERT_TRUE(pending->write_all("new"));
    EXPECT_EQ(read_text(root_ / "out.csv"), "old");
    EXPECT_EQ(read_text(pending->path()), "new");
    ASSERT_TRUE(pending->commit());
  }
  EXPECT_EQ(read_text(root_ / "out.csv"), "new");
  EXPECT_EQ(fs::status(root_ / "out.csv").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  {
    // Dropped without commit: the file stays, the temporary goes.
    auto pending = PendingFile::create(root_, root_ / "out.csv");
    ASSERT_TRUE(pending);
    ASSERT_TRUE(pending->write_all("torn"));
  }
  EXPECT_EQ(read_text(root_ / "out.csv"), "new");
  EXPECT_EQ(names_in(root_), std::vector<std::string>{"out.csv"});

  auto again = PendingFile::create(root_, root_ / "out.csv");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->commit(WriteMode::CreateNew).error(), SandboxError::io(EEXIST));
}

TEST_F(AtomicWriteTest, LinksInsideAreWrittenThroughAndOutsideRefused) {
  pennorak::testing::TempDir outside;
  std::ofstream(outside.path() / "secret") << "keep";
  std::ofstream(root_ / "real.txt") << "old";
  fs::create_symlink("real.txt", root_ / "alias.txt");
  fs::create_symlink(outside.path() / "secret", root_ / "out.txt");

  auto through = PendingFile::create(root_, root_ / "alias.txt");
  ASSERT_TRUE(through);
  ASSERT_TRUE(through->write_all("new"));
  ASSERT_TRUE(through->commit());
  EXPECT_TRUE(fs::is_symlink(root_ / "alias.txt"));
  EXPECT_EQ(read_text(root_ / "real.txt"), "new");

  EXPECT_EQ(PendingFile::create(root_, root_ / "out.txt").error(), SandboxError::escapes());
  // Beside a target placed by the caller: the link itself is replaced.
  auto beside = PendingFile::beside(root_, root_ / "out.txt");
  ASSERT_TRUE(beside);
  ASSERT_TRUE(beside->write_all("pdf"));
  ASSERT_TRUE(beside->commit());
  EXPECT_FALSE(fs::is_symlink(root_ / "out.txt"));
  EXPECT_EQ(read_text(root_ / "out.txt"), "pdf");
  EXPECT_EQ(read_text(outside.path() / "secret"), "keep");
}

TEST_F(AtomicWriteTest, FolderReplacesTheEarlierOneWhole) {
  fs::create_directories(root_ / "w/sub");
  std::ofstream(root_ / "w/sub/old.xml") << "old";
  auto pending = PendingFile::beside(root_, root_ / "w", PendingKind::Folder);
  ASSERT_TRUE(pending);
  ASSERT_EQ(::mkdirat(pending->fd(), "new", 0777), 0);
  EXPECT_TRUE(fs::exists(root_ / "w/sub/old.xml"));
  ASSERT_TRUE(pending->commit());
  EXPECT_EQ(names_in(root_), std::vector<std::string>{"w"});
  EXPECT_EQ(names_in(root_ / "w"), std::vector<std::string>{"new"});
}

// A folder swapped in at the target after the caller judged it is put back
// untouched when the caller's check refuses it.
TEST_F(AtomicWriteTest, AFolderTheCheckRefusesIsPutBackWhole) {
  fs::create_directories(root_ / "w");
  {
    auto pending = PendingFile::beside(root_, root_ / "w", PendingKind::Folder);
    ASSERT_TRUE(pending);
    ASSERT_EQ(::mkdirat(pending->fd(), "new", 0777), 0);
    fs::rename(root_ / "w", root_ / "w-old");
    fs::create_directories(root_ / "w/contracts");
    std::ofstream(root_ / "w/important.txt") << "mine";
    std::vector<std::string> asked;
    auto refused = pending->commit(WriteMode::Replace, [&](int dir, const std::string& name) {
      asked.push_back(name);
      return ::faccessat(dir, (name + "/important.txt").c_str(), F_OK, AT_SYMLINK_NOFOLLOW) != 0;
    });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), SandboxError::io(EBUSY));
    EXPECT_EQ(asked.size(), 1u);
  }  // the refused temporary goes with its owner
  EXPECT_EQ(names_in(root_ / "w"), (std::vector<std::string>{"contracts", "important.txt"}));
  EXPECT_EQ(names_in(root_), (std::vector<std::string>{"w", "w-old"}));
}

// A program killed in the middle of a write: the target keeps its content,
// and its temporary is hidden and removed when the folder is next listed,
// while a temporary of this running program stays.
TEST_F(AtomicWriteTest, KilledWriterLeavesTheTargetAndItsTemporaryGoesAtTheNextListing) {
  std::ofstream(root_ / "out.csv") << "earlier";
  ASSERT_TRUE(pennorak::testing::run_then_kill([&](const auto& killed_here) {
    auto pending = PendingFile::create(root_, root_ / "out.csv");
    if (pending && pending->write_all("half of the rows")) killed_here();
  }));

  auto mine = PendingFile::create(root_, root_ / "other.csv");
  ASSERT_TRUE(mine);
  EXPECT_EQ(names_in(root_).size(), 3u);
  EXPECT_EQ(read_text(root_ / "out.csv"), "earlier");

  auto listing = list_project_dir(root_.string(), ".");
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->entries, (std::vector<ProjectDirEntry>{{"out.csv", false}}));
  auto left = names_in(root_);
  EXPECT_EQ(left, (std::vector<std::string>{mine->temp_name(), "out.csv"}));

}

// A folder being filled when the program is killed goes, with what it
// holds, when its parent is next listed; the target stays as it was.
TEST_F(AtomicWriteTest, AKilledFolderWritersTemporaryGoesAtTheNextListing) {
  fs::create_directories(root_ / "w");
  std::ofstream(root_ / "w/old.xml") << "old";
  ASSERT_TRUE(pennorak::testing::run_then_kill([&](const auto& killed_here) {
    auto pending = PendingFile::beside(root_, root_ / "w", PendingKind::Folder);
    if (pending && ::mkdirat(pending->fd(), "word", 0777) == 0) killed_here();
  }));
  ASSERT_EQ(names_in(root_).size(), 2u);
  ASSERT_TRUE(list_project_dir(root_.string(), "."));
  EXPECT_EQ(names_in(root_), std::vector<std::string>{"w"});
  EXPECT_EQ(read_text(root_ / "w/old.xml"), "old");
}

// Where the file system cannot exchange two folders (renameat2 answers
// EINVAL, as a seccomp filter makes it here), the earlier folder is
// replaced whole, or, when the program dies between the steps, put back
// under its name at the next listing; it is never left hidden.
TEST_F(AtomicWriteTest, WithoutTheExchangeAFolderSetAsideIsNeverLeftHidden) {
  auto without_exchange = [] {
    struct sock_filter f[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[4])),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, RENAME_EXCHANGE, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = {static_cast<unsigned short>(sizeof f / sizeof f[0]), f};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
  };
  auto fill = [&](const std::string& part) {
    auto pending = PendingFile::beside(root_, root_ / "w", PendingKind::Folder);
    if (pending) std::ofstream(pending->path() + "/" + part) << "new";
    return pending;
  };
  fs::create_directories(root_ / "w");
  std::ofstream(root_ / "w/mine.txt") << "mine";

  // Killed once the earlier folder stepped aside.
  ASSERT_TRUE(pennorak::testing::run_then_kill([&](const auto& killed_here) {
    auto pending = fill("new.xml");
    if (!pending || !without_exchange()) return;
    (void)pending->commit(WriteMode::Replace, [&](int, const std::string&) {
      killed_here();
      return true;
    });
  }));
  EXPECT_FALSE(fs::exists(root_ / "w"));
  ASSERT_TRUE(list_project_dir(root_.string(), "."));
  EXPECT_EQ(names_in(root_), std::vector<std::string>{"w"});
  EXPECT_EQ(read_text(root_ / "w/mine.txt"), "mine");

  // Refused, and replaced, without the exchange.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!without_exchange()) ::_exit(2);
    {
      auto refused = fill("new.xml");
      if (!refused || refused->commit(WriteMode::Replace, [](int, const std::string&) { return false; })) ::_exit(3);
    }
    auto pending = fill("new.xml");
    ::_exit(pending && pending->commit() ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(names_in(root_), std::vector<std::string>{"w"});
  EXPECT_EQ(names_in(root_ / "w"), std::vector<std::string>{"new.xml"});
}

// Only an entry whose name has the full form of our temporaries, keyed
// with the data folder's secret, of a program no longer running, is removed
// (a folder with all it holds); a user's entries that merely look alike
// stay, whoever named them so. A folder set aside is put back under its own
// name, or left as it is when that name is taken.
TEST_F(AtomicWriteTest, StaleTemporariesAreEntriesOfOurFullName) {
  const std::string prefix(kTempPrefix);
  const std::string gone = "999999999-5-";
  const std::string unkeyed = prefix + gone + "0123456789abcdef";
  const std::string aside = std::string(kAsidePrefix) + gone + "0123456789abcdef-";
  const std::string report = aside_name_for(gone, "report");
  struct Case {
    std::string name;
    bool folder;
    bool removed;
  } cases[] = {
      {temp_name_for(gone, "out.csv"), false, true},
      {temp_name_for(gone, "out"), false, true},
      {temp_name_for(gone, "out.d"), true, true},
      {unkeyed + ".csv", false, false},
      {unkeyed + "0123456789abcdef", true, false},
      {prefix + "999999999-5-x", false, false},
      {prefix + "999999999-5-0123456789ABCDEF", false, false},
      {temp_name_for(gone, "out.csv") + ".tar.gz", true, false},
      {prefix + "notes", true, false},
      {aside_name_for(gone, "taken"), true, false},
      {aside + "report", true, false},
      {aside, true, false},
      {std::string(kAsidePrefix) + "999999999-5-0123456789abcdefreport", true, false},
  };
  fs::create_directories(root_ / "taken");
  for (const auto& c : cases) {
    if (c.folder) {
      fs::create_directories(root_ / c.name / "inner");
      std::ofstream(root_ / c.name / "inner" / "kept.txt") << "user";
    } else {
      std::ofstream(root_ / c.name) << "user";
    }
  }
  fs::create_directories(root_ / report / "inner");
  std::ofstream(root_ / report / "inner" / "kept.txt") << "user";
  EXPECT_TRUE(is_temp_name(temp_name_for(gone, "out.d")));
  EXPECT_TRUE(is_temp_name(report));
  EXPECT_FALSE(is_temp_name(unkeyed + ".csv"));
  EXPECT_FALSE(is_temp_name(prefix + "notes"));
  EXPECT_TRUE(is_reserved_name(prefix + "notes"));
  (void)walk_project_files(root_);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(root_ / c.name), !c.removed) << c.name;
  for (const auto& c : cases) {
    if (!c.removed && c.folder) {
      EXPECT_TRUE(fs::exists(root_ / c.name / "inner" / "kept.txt")) << c.name;
    }
  }
  EXPECT_FALSE(fs::exists(root_ / report));
  EXPECT_EQ(read_text(root_ / "report" / "inner" / "kept.txt"), "user");
}

}  // namespace
