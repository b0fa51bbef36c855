// Opening and reading project files: a FIFO or a device never holds the
// open, and a whole read stops at its size limit.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/file_read.h"
#include "core/sandbox.h"
#include "support/bounded_child.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace pennorak::core;
namespace pnk_test = pennorak::testing;

namespace {

class SpecialFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::canonical(dir_.path());
    std::ofstream(root / "plain.txt") << "plain";
    fs::create_directory(root / "folder");
    ASSERT_EQ(::mkfifo((root / "fifo.txt").c_str(), 0644), 0);
    // A sparse file far past any limit.
    int fd = ::open((root / "huge.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{64} << 30), 0);
    ::close(fd);
    has_device = ::mknod((root / "zero.txt").c_str(), S_IFCHR | 0644, ::makedev(1, 5)) == 0;
  }

  pnk_test::TempDir dir_;
  fs::path root;
  bool has_device = false;
};

// Each open runs in a child with a time guard, so a blocking open fails the
// test instead of hanging it.
TEST_F(SpecialFilesTest, OpeningAFileTakesOnlyRegularFilesAndNeverBlocks) {
  std::string seen = pnk_test::run_bounded(
      [&] {
        std::string out;
        for (const char* name : {"fifo.txt", "zero.txt", "plain.txt"}) {
          if (std::string(name) == "zero.txt" && !has_device) continue;
          auto opened = open_beneath(root, root / name, O_RDONLY);
          out += std::string(name) + "=" + (opened ? "open" : opened.error().text()) + ";";
          if (opened) out += (::fcntl(opened->get(), F_GETFL) & O_NONBLOCK) ? "nonblocking;" : "blocking;";
        }
        auto by_name = open_regular_file(root / "fifo.txt");
        out += "by name=" + (by_name ? std::string("open") : by_name.error()) + ";";
        auto read = read_whole_file(root / "fifo.txt");
        out += "read=" + (read ? std::string("read") : read.error()) + ";";
        return out;
      },
      1ull << 30, 20);
  std::string expected = "fifo.txt=not a regular file;";
  if (has_device) expected += "zero.txt=not a regular file;";
  expected += "plain.txt=open;blocking;by name=not a regular file;read=not a regular file;";
  EXPECT_EQ(seen, expected);

  // A caller that asks for a non-blocking handle keeps it; folders open as before.
  auto nonblocking = open_beneath(root, root / "plain.txt", O_RDONLY | O_NONBLOCK);
  ASSERT_TRUE(nonblocking);
  EXPECT_TRUE(::fcntl(nonblocking->get(), F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(open_beneath(root, root / "folder", O_RDONLY | O_DIRECTORY).has_value());
  EXPECT_EQ(open_beneath(root, root / "folder", O_RDONLY).error().text(), "Is a directory (os error 21)");
}

TEST_F(SpecialFilesTest, WholeReadsStopAtTheirLimit) {
  std::string seen = pnk_test::run_bounded(
      [&] {
        auto huge = read_project_file(root, root / "huge.txt");
        auto small = read_project_file(root, root / "plain.txt", 4);
        auto exact = read_project_file(root, root / "plain.txt", 5);
        return (huge ? *huge : huge.error()) + "|" + (small ? *small : small.error()) + "|" +
               (exact ? *exact : exact.error());
      },
      1ull << 30, 60);
  EXPECT_EQ(seen, "file is too large: 68719476736 bytes (limit 536870912 bytes)|"
                  "file is too large: 5 bytes (limit 4 bytes)|plain");
}

}  // namespace
