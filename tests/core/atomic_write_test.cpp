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
#include <cstdlib>
#include <iterator>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/project_files.h"
#include "support/killed_child.h"
#include "support/own_name.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
namespace util = pennorak::util;
using namespace pennorak::core;
using pennorak::testing::aside_name_in;
using pennorak::testing::pending_name_in;
using pennorak::util::EntryKind;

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

// A write whose reading came long before (a script's) replaces only the
// version it read: one another writer put there since stays, and so does
// a file made where there was none.
TEST_F(AtomicWriteTest, AWriteOfAVersionReadReplacesOnlyThatVersion) {
  auto stamp_at = [&](const fs::path& p) {
    auto fd = open_beneath(root_, p, O_RDONLY);
    return fd ? stamp_of(fd->get()) : std::nullopt;
  };
  auto write_over = [&](const char* name, std::optional<FileStamp> read, std::string_view text) {
    auto pending = PendingFile::create(root_, root_ / name);
    EXPECT_TRUE(pending);
    pending->replace_only(read);
    EXPECT_TRUE(pending->write_all(text));
    auto done = pending->commit();
    return std::pair(done ? std::string() : done.error().text(), pending->committed());
  };
  std::ofstream(root_ / "a.txt") << "read";
  const auto read = stamp_at(root_ / "a.txt");
  ASSERT_TRUE(read);
  // Another writer's version, even of the same size.
  ASSERT_TRUE(write_project_file(root_, root_ / "a.txt", std::vector<std::uint8_t>{'t', 'h', 'e', 'i'},
                                 WriteMode::Replace));
  EXPECT_EQ(write_over("a.txt", read, "mine").first,
            "a.txt was changed by another program after it was read; read it again and redo the change");
  EXPECT_EQ(read_text(root_ / "a.txt"), "thei");

  // Over the version read it goes, and the version it made is the next one
  // to replace.
  auto [error, made] = write_over("a.txt", stamp_at(root_ / "a.txt"), "mine");
  EXPECT_EQ(error, "");
  EXPECT_EQ(read_text(root_ / "a.txt"), "mine");
  EXPECT_EQ(made, stamp_at(root_ / "a.txt"));
  EXPECT_EQ(write_over("a.txt", made, "again").first, "");

  // Read as missing, made since.
  std::ofstream(root_ / "new.txt") << "made";
  EXPECT_NE(write_over("new.txt", std::nullopt, "mine").first, "");
  EXPECT_EQ(read_text(root_ / "new.txt"), "made");
  EXPECT_TRUE(names_in(root_) == (std::vector<std::string>{"a.txt", "new.txt"}));
}

TEST_F(AtomicWriteTest, TargetChangesOnlyAtCommit) {
  std::ofstream(root_ / "out.csv") << "old";
  ::chmod((root_ / "out.csv").c_str(), 0640);
  {
    auto pending = PendingFile::create(root_, root_ / "out.csv");
    ASSERT_TRUE(pending);
    EXPECT_TRUE(util::is_own_entry(pending->dir_fd(), pending->temp_name()));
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
  auto pending = PendingFile::beside(root_, root_ / "w", util::EntryKind::Folder);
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
    auto pending = PendingFile::beside(root_, root_ / "w", util::EntryKind::Folder);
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
    auto pending = PendingFile::beside(root_, root_ / "w", util::EntryKind::Folder);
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
    auto pending = PendingFile::beside(root_, root_ / "w", util::EntryKind::Folder);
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
  const std::string prefix(pennorak::util::kPendingPrefix);
  const std::string gone = "999999999-5-";
  const std::string unkeyed = prefix + gone + "0123456789abcdef";
  const std::string aside = std::string(pennorak::util::kAsidePrefix) + gone + "0123456789abcdef-";
  const std::string report = aside_name_in(root_, gone, "report");
  struct Case {
    std::string name;
    bool folder;
    bool removed;
  } cases[] = {
      {pending_name_in(root_, gone, "out.csv"), false, true},
      {pending_name_in(root_, gone, "out"), false, true},
      {pending_name_in(root_, gone, "out.d", EntryKind::Folder), true, true},
      {unkeyed + ".csv", false, false},
      {unkeyed + "0123456789abcdef", true, false},
      {prefix + "999999999-5-x", false, false},
      {prefix + "999999999-5-0123456789ABCDEF", false, false},
      {pending_name_in(root_, gone, "out.csv") + ".tar.gz", true, false},
      {prefix + "notes", true, false},
      {aside_name_in(root_, gone, "taken"), true, false},
      {aside + "report", true, false},
      {aside, true, false},
      {std::string(pennorak::util::kAsidePrefix) + "999999999-5-0123456789abcdefreport", true, false},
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
  EXPECT_TRUE(util::is_reserved_name(prefix + "notes"));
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

// Names of ours that someone recorded (in a shared folder, say) and put
// on the user's own entries after our run ended: a name is ours only in
// the folder it was made in, on the kind of entry it was made for, keyed
// by this data folder, and on an entry this user owns.
TEST_F(AtomicWriteTest, ARecordedNameReplayedOnTheUsersEntryIsNotRemoved) {
  const std::string gone = "999999999-5-";
  const fs::path shared = root_ / "shared", other = root_ / "other";
  const std::string other_key = [&] {
    const std::string ours = pennorak::util::name_key_bytes();
    pennorak::util::set_name_key("another data folder's secret, 32+");
    std::string name = pending_name_in(shared, gone, "", EntryKind::Folder);
    pennorak::util::adopt_name_key(ours);
    return name;
  }();
  struct Case {
    const char* what;
    fs::path at;        // where the user's entry is renamed to the name
    std::string name;   // the name recorded
    bool folder;        // the user's entry
    bool ours;          // whether it is one of ours after all
  } cases[] = {
      {"a file temporary's name on a folder, same folder", shared, pending_name_in(shared, gone, "a.csv"), true, false},
      {"a folder temporary's name on a file, same folder", shared,
       pending_name_in(shared, gone, "d", EntryKind::Folder), false, false},
      {"a name from another folder on a file", other, pending_name_in(shared, gone, "b.csv"), false, false},
      {"a name from another folder on a folder", other, pending_name_in(shared, gone, "", EntryKind::Folder), true,
       false},
      {"an aside from another folder", other, aside_name_in(shared, gone, "thesis"), true, false},
      {"a name of another data folder's run", shared, other_key, true, false},
      {"what a gone run of ours left", shared, pending_name_in(shared, gone, "c.csv"), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.folder) {
      fs::create_directories(root_ / "mine" / "inner");
      std::ofstream(root_ / "mine" / "inner" / "years.docx") << "work";
    } else {
      std::ofstream(root_ / "mine") << "work";
    }
    fs::create_directories(c.at);
    fs::rename(root_ / "mine", c.at / c.name);
    (void)walk_project_files(root_);
    EXPECT_EQ(fs::exists(c.at / c.name), !c.ours);
    fs::remove_all(c.at / c.name);
  }
  // Nor is an entry of ours in shape and key that another user owns.
  if (::geteuid() == 0) {
    const std::string name = pending_name_in(shared, gone, "x.csv");
    std::ofstream(shared / name) << "theirs";
    ASSERT_EQ(::chown((shared / name).c_str(), 65534, 65534), 0);
    (void)walk_project_files(root_);
    EXPECT_TRUE(fs::exists(shared / name));
  }
}

TEST_F(AtomicWriteTest, OurNamesAreRefusedInAnyCase) {
  for (const char* name : {".pennorak-tmp-x", ".PENNORAK-TMP-x", ".Pennorak-Aside-1-2-x", ".pennorak-ASIDE-"})
    EXPECT_TRUE(util::is_reserved_name(name)) << name;
  for (const char* name : {"pennorak-tmp-x", ".pennorak-tm", ".pennorak_tmp-x"})
    EXPECT_FALSE(util::is_reserved_name(name)) << name;
  EXPECT_FALSE(write_project_file(root_, root_ / ".PENNORAK-TMP-1-2-x", std::vector<std::uint8_t>{'x'},
                                  WriteMode::Replace));
  EXPECT_FALSE(fs::exists(root_ / ".PENNORAK-TMP-1-2-x"));
}

// Where the system gives no randomness, no name is made with a key of
// zeros: the writes that need one fail and say so.
TEST(NameKeyChild, DISABLED_NoRandomness) {
  const char* dir = std::getenv("PENNORAK_NO_RANDOM_DIR");
  ASSERT_NE(dir, nullptr);
  EXPECT_EQ(pennorak::util::name_key_bytes(), "");
  EXPECT_FALSE(pennorak::util::random_hex16());
  auto pending = PendingFile::create(dir, fs::path(dir) / "a.txt");
  EXPECT_FALSE(pending);
  EXPECT_FALSE(pennorak::util::load_name_key(dir));
}

TEST_F(AtomicWriteTest, WithoutRandomnessNoNameIsMade) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = {static_cast<unsigned short>(std::size(filter)), filter};
    ::setenv("PENNORAK_NO_RANDOM_DIR", root_.c_str(), 1);
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
      ::_exit(3);
    ::execl("/proc/self/exe", "atomic_write_test", "--gtest_also_run_disabled_tests",
            "--gtest_filter=NameKeyChild.DISABLED_NoRandomness", static_cast<char*>(nullptr));
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(names_in(root_).empty());
}

}  // namespace
