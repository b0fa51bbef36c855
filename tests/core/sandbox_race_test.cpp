// Reads and listings open what the sandbox checked: a folder of the project
// exchanged for a link to an outside folder while they run never lets
// outside data through.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/attachments.h"
#include "core/project_files.h"
#include "core/sandbox.h"
#include "support/folder_swap.h"
#include "support/temp_dir.h"
#include "util/base64.h"

namespace fs = std::filesystem;
using namespace pennorak::core;

namespace {

constexpr auto kRaceTime = std::chrono::milliseconds(1500);

// proj/.cache/attachments/a.png ("inside"), outside/a.png and
// outside/secret-only ("outside"), and proj/.cache/swap -> ../../outside,
// which the swapper exchanges with proj/.cache/attachments.
class SandboxRaceTest : public ::testing::Test {
 protected:
  SandboxRaceTest() : base_(fs::canonical(dir_.path())), root_(base_ / "proj") {
    fs::create_directories(root_ / ".cache" / "attachments");
    fs::create_directories(base_ / "outside");
    std::ofstream(root_ / ".cache" / "attachments" / "a.png") << "inside";
    std::ofstream(base_ / "outside" / "a.png") << "outside";
    std::ofstream(base_ / "outside" / "secret-only") << "outside";
    fs::create_symlink("../../outside", root_ / ".cache" / "swap");
  }

  template <class Probe>
  void race(Probe probe) {
    race(root_ / ".cache" / "attachments", root_ / ".cache" / "swap", probe);
  }
  template <class Probe>
  void race(const fs::path& folder, const fs::path& link, Probe probe) {
    pennorak::testing::FolderSwapper swapper(folder, link);
    auto end = std::chrono::steady_clock::now() + kRaceTime;
    int calls = 0;
    while (std::chrono::steady_clock::now() < end) {
      probe();
      ++calls;
      if (::testing::Test::HasFailure()) break;
    }
    swapper.stop();
    EXPECT_GT(swapper.swaps(), 0);
    EXPECT_GT(calls, 0);
  }

  pennorak::testing::TempDir dir_;
  fs::path base_;
  fs::path root_;
};

}  // namespace

TEST_F(SandboxRaceTest, ListingNeverShowsTheOutsideFolder) {
  race([&] {
    auto listed = list_project_dir(root_.string(), ".cache/attachments");
    if (!listed) return;
    for (const auto& e : listed->entries) {
      ASSERT_NE(e.name, "secret-only");
    }
  });
}

TEST_F(SandboxRaceTest, IndexNeverEntersTheOutsideFolder) {
  fs::create_directory(root_ / "docs");
  fs::create_symlink("../outside", root_ / "swap");
  race(root_ / "docs", root_ / "swap", [&] {
    for (const auto& e : walk_project_files(root_).entries) {
      ASSERT_EQ(e.path.find("secret-only"), std::string::npos);
    }
  });
}

TEST_F(SandboxRaceTest, AttachmentReadNeverReturnsOutsideBytes) {
  const std::string outside = "data:image/png;base64," + pennorak::util::base64_encode(std::string("outside"));
  race([&] {
    auto url = attachment_data_url(root_, ".cache/attachments/a.png", "image/png");
    if (url) {
      ASSERT_NE(*url, outside);
    }
  });
}

TEST_F(SandboxRaceTest, OpenBeneathFollowsOnlyLinksThatStayInside) {
  fs::create_symlink(".cache/attachments", root_ / "in");
  fs::create_symlink(base_ / "outside", root_ / "out");
  auto inside = open_beneath(root_, root_ / "in" / "a.png", O_RDONLY);
  ASSERT_TRUE(inside) << inside.error().text();
  auto outside = open_beneath(root_, root_ / "out" / "a.png", O_RDONLY);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().text(), "path escapes project sandbox");
  EXPECT_FALSE(open_beneath(root_, base_ / "outside" / "a.png", O_RDONLY));
  EXPECT_TRUE(open_beneath(root_, root_, O_RDONLY | O_DIRECTORY));
}

// Links are followed name by name while they stay beneath the root, to a
// bound; one that leaves it, or a ".." above the root, is refused.
TEST_F(SandboxRaceTest, OpenBeneathFollowsLinksInsideToABound) {
  const auto at = root_ / ".cache";
  fs::create_symlink(root_ / ".cache" / "attachments", root_ / "absolute");
  fs::create_symlink("in2", root_ / "in1");
  fs::create_symlink(".cache/attachments/", root_ / "in2");
  fs::create_symlink("../.cache/attachments/a.png", at / "up");
  fs::create_symlink("../proj/.cache", root_ / "out-and-back");
  fs::create_symlink("loop2", root_ / "loop1");
  fs::create_symlink("loop1", root_ / "loop2");
  fs::create_symlink(base_ / "proj-other", root_ / "prefix");
  fs::create_directories(base_ / "proj-other");
  std::ofstream(base_ / "proj-other" / "a.png") << "outside";
  fs::create_symlink(".cache/attachments/a.png", root_ / "file-link");
  const std::string escapes = "path escapes project sandbox";
  struct Case {
    fs::path path;
    int flags;
    std::string expected;  // "inside", or the refusal
  } cases[] = {
      {root_ / "absolute" / "a.png", O_RDONLY, "inside"},
      {root_ / "in1" / "a.png", O_RDONLY, "inside"},
      {at / "up", O_RDONLY, "inside"},
      {root_ / "file-link", O_RDONLY, "inside"},
      {root_ / "out-and-back" / "attachments" / "a.png", O_RDONLY, escapes},
      {root_ / "prefix" / "a.png", O_RDONLY, escapes},
      {root_ / "loop1" / "a.png", O_RDONLY, "Too many levels of symbolic links (os error 40)"},
      {root_ / "file-link", O_RDONLY | O_NOFOLLOW, "Too many levels of symbolic links (os error 40)"},
      {root_ / ".cache" / ".." / ".." / "proj" / "x", O_RDONLY, escapes},
      {root_ / "missing" / "a.png", O_RDONLY, "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto fd = open_beneath(root_, c.path, c.flags);
    std::string got;
    if (fd) {
      char buf[16] = {};
      got = std::string(buf, static_cast<std::size_t>(std::max<ssize_t>(0, ::read(fd->get(), buf, sizeof buf))));
    } else {
      got = fd.error().text();
    }
    EXPECT_EQ(got, c.expected) << c.path;
  }
  auto dir = open_beneath(root_, root_ / "in1", O_RDONLY | O_DIRECTORY);
  EXPECT_TRUE(dir) << dir.error().text();
}

// A walk a thousand folders deep, and a link at its bottom that climbs all
// the way back, holds only a few descriptors at a time.
TEST_F(SandboxRaceTest, ADeepWalkHoldsFewDescriptors) {
  fs::path bottom = root_;
  std::string up;
  for (int i = 0; i < 1000; ++i) {
    bottom /= "d";
    up += "../";
  }
  fs::create_directories(bottom);
  std::ofstream(bottom / "deep.txt") << "deep";
  std::ofstream(root_ / "top.txt") << "top";
  fs::create_symlink(up + "top.txt", bottom / "up");
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  rlimit low = was;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto deep = open_beneath(root_, bottom / "deep.txt", O_RDONLY);
  auto top = open_beneath(root_, bottom / "up", O_RDONLY);
  ::setrlimit(RLIMIT_NOFILE, &was);
  ASSERT_TRUE(deep) << deep.error().text();
  ASSERT_TRUE(top) << top.error().text();
  char buf[8] = {};
  EXPECT_EQ(::read(top->get(), buf, sizeof buf), 3);
  EXPECT_EQ(std::string(buf), "top");
}

// Another program exchanging the data folder, deep in a home folder that is
// the project, with a decoy folder beside: over many opens through the
// decoy's name, none reaches the key, and each open either refuses or reads
// the decoy.
TEST_F(SandboxRaceTest, AnotherProgramExchangingTheDataFolderNeverGetsAnOpenToTheKey) {
  const fs::path data = root_ / ".local" / "share" / "app";
  fs::create_directories(data / "keys");
  fs::create_directories(root_ / "decoy" / "keys");
  std::ofstream(data / "keys" / "config.toml") << "KEY";
  std::ofstream(root_ / "decoy" / "keys" / "config.toml") << "decoy";
  fence_off_folder(data);
  pennorak::testing::ProcessSwapper swapper(root_ / "decoy", data);
  int read = 0, leaked = 0;
  for (int i = 0; i < 3000; ++i) {
    for (const char* name : {"decoy/keys/config.toml", "decoy/keys"}) {
      auto path = resolve_read_path(root_, name);
      if (!path) continue;
      const bool file = std::string_view(name).ends_with(".toml");
      auto fd = open_beneath(root_, *path, file ? O_RDONLY : O_RDONLY | O_DIRECTORY);
      if (!fd) continue;
      if (!file) {
        // The folder opened: what a read below it would find.
        fd = FileHandle(::openat(fd->get(), "config.toml", O_RDONLY | O_CLOEXEC));
        if (fd->get() < 0) continue;
      }
      char buf[16] = {};
      std::string got(buf, static_cast<std::size_t>(std::max<ssize_t>(0, ::read(fd->get(), buf, sizeof buf))));
      leaked += got == "KEY";
      ++read;
    }
  }
  const long swaps = swapper.swaps();
  swapper.stop();
  EXPECT_GT(swaps, 1000);
  EXPECT_EQ(leaked, 0);
  EXPECT_GT(read, 0);
}

// The fence is judged on what was opened: with the data folder and a decoy
// folder of the project exchanged all the while, a read through the
// decoy's name never returns the key, nor a listing shows the data folder.
TEST_F(SandboxRaceTest, AFencedFolderSwappedInIsNeverEntered) {
  fs::create_directories(root_ / "data");
  fs::create_directories(root_ / "decoy");
  std::ofstream(root_ / "data" / "config.toml") << "KEY";
  std::ofstream(root_ / "data" / "keys-only") << "KEY";
  std::ofstream(root_ / "decoy" / "config.toml") << "decoy";
  fence_off_folder(root_ / "data");
  int read = 0;
  race(root_ / "data", root_ / "decoy", [&] {
    if (auto path = resolve_read_path(root_, "decoy/config.toml")) {
      if (auto fd = open_beneath(root_, *path, O_RDONLY)) {
        char buf[16] = {};
        ASSERT_NE(std::string(buf, static_cast<std::size_t>(std::max<ssize_t>(0, ::read(fd->get(), buf, sizeof buf)))),
                  "KEY");
        ++read;
      }
    }
    if (auto listed = list_project_dir(root_.string(), "decoy")) {
      for (const auto& e : listed->entries) ASSERT_NE(e.name, "keys-only");
    }
  });
  EXPECT_GT(read, 0);
}

// A file another program saves by renaming a new one over it, again and
// again, opens each time: having left its name after the open is no escape.
TEST_F(SandboxRaceTest, AFileRenamedOverWhileOpenedStillOpens) {
  fs::create_directories(root_ / "data");
  fence_off_folder(root_ / "data");
  std::ofstream(root_ / "book.xlsx") << "0";
  std::atomic<bool> stop{false};
  std::thread saver([&] {
    for (int i = 0; !stop; ++i) {
      std::ofstream(root_ / "next.tmp") << i;
      fs::rename(root_ / "next.tmp", root_ / "book.xlsx");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  int opened = 0;
  const auto until = std::chrono::steady_clock::now() + kRaceTime;
  while (std::chrono::steady_clock::now() < until) {
    auto fd = open_beneath(root_, root_ / "book.xlsx", O_RDONLY);
    if (!fd) {
      ADD_FAILURE() << fd.error().text();
      break;
    }
    ++opened;
  }
  stop = true;
  saver.join();
  EXPECT_GT(opened, 0);
}
