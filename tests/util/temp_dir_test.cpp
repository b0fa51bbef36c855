#include "util/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

using namespace pennorak::util;
namespace fs = std::filesystem;

namespace {

fs::perms mode_of(const fs::path& p) { return fs::symlink_status(p).permissions() & fs::perms::all; }

TEST(TempDir, PrivateFreshAndRemovedWithItsContents) {
  pennorak::testing::TempDir parent;
  fs::path kept;
  {
    auto a = TempDir::create(parent.path(), ".convert-");
    auto b = TempDir::create(parent.path(), ".convert-");
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->path(), b->path());
    EXPECT_EQ(a->path().parent_path(), parent.path());
    EXPECT_TRUE(a->path().filename().string().starts_with(".convert-"));
    EXPECT_EQ(mode_of(a->path()), fs::perms::owner_all);
    fs::create_directories(a->path() / "sub");
    std::ofstream(a->path() / "sub" / "f") << "x";
    // A moved-from folder is not removed twice; the one replaced goes at once.
    TempDir moved = std::move(*a);
    kept = moved.path();
    fs::path replaced = b->path();
    moved = std::move(*b);
    EXPECT_FALSE(fs::exists(kept));
    kept = replaced;
    EXPECT_TRUE(fs::exists(kept));
  }
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_TRUE(fs::is_empty(parent.path()));

  auto missing = TempDir::create(parent.path() / "none", "x-");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().value(), ENOENT);
}

TEST(TempFile, PrivateEmptyAndUnlinked) {
  fs::path kept;
  {
    auto f = TempFile::create(".xlsx");
    ASSERT_TRUE(f);
    kept = f->path();
    EXPECT_EQ(kept.parent_path(), fs::temp_directory_path());
    EXPECT_TRUE(kept.filename().string().starts_with(".tmp"));
    EXPECT_EQ(kept.extension(), ".xlsx");
    EXPECT_EQ(fs::file_size(kept), 0u);
    EXPECT_EQ(mode_of(kept), fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_FALSE(fs::exists(kept));
}

}  // namespace
