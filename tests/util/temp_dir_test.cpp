#include "util/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/killed_child.h"
#include "support/temp_dir.h"
#include "util/owner_tag.h"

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
    EXPECT_TRUE(a->path().filename().string().starts_with(".convert-" + owner_tag()));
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
    EXPECT_TRUE(kept.filename().string().starts_with("pennorak-file-" + owner_tag()));
    EXPECT_EQ(kept.extension(), ".xlsx");
    EXPECT_EQ(fs::file_size(kept), 0u);
    EXPECT_EQ(mode_of(kept), fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_FALSE(fs::exists(kept));
}

// A run killed with SIGKILL leaves its temporaries; the next start removes
// them, and only them: those of running processes, of other forms and
// other owners stay.
TEST(TempDir, TemporariesOfGoneProcessesGoAtTheNextStart) {
  pennorak::testing::TempDir parent;
  const fs::path& dir = parent.path();
  ASSERT_TRUE(pennorak::testing::run_then_kill([&](const auto& killed_here) {
    auto folder = TempDir::create(dir, "pennorak-accept-");
    bool ok = folder && std::ofstream(folder->path() / "copy.docx") << "big";
    std::ofstream(dir / ("pennorak-export-" + owner_tag() + "a1B2c3.pdf")) << "pdf";
    if (ok) killed_here();
  }));

  auto mine = TempDir::create(dir, "pennorak-print-");
  ASSERT_TRUE(mine);
  const std::vector<std::string> kept_names = {
      "pennorak-xls-0",                        // a cache, not a temporary
      "pennorak-accept-999999999-5-",          // no random part
      "pennorak-Accept-999999999-5-abcdef",    // not our kind of name
      "pennorak-export-999999999-5-abcdef.p-f",
      "notes-999999999-5-abcdef",
  };
  for (const auto& n : kept_names) std::ofstream(dir / n) << "user";
  std::vector<std::string> before;
  for (const auto& e : fs::directory_iterator(dir)) before.push_back(e.path().filename().string());
  ASSERT_EQ(before.size(), kept_names.size() + 3);

  remove_gone_process_temps(dir);
  std::vector<std::string> after;
  for (const auto& e : fs::directory_iterator(dir)) after.push_back(e.path().filename().string());
  std::sort(after.begin(), after.end());
  std::vector<std::string> expected = kept_names;
  expected.push_back(mine->path().filename().string());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(after, expected);
}

}  // namespace
