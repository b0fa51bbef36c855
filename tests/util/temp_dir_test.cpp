#include "util/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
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
    EXPECT_EQ(a->path().filename().string().size(), (".convert-" + owner_tag()).size() + 16);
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
    auto f = TempFile::create(TempKind::Workbook);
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
// them, and only them: those of running processes, of other forms, kinds,
// types or tails, and of other owners stay.
TEST(TempDir, TemporariesOfGoneProcessesGoAtTheNextStart) {
  pennorak::testing::TempDir parent;
  const fs::path& dir = parent.path();
  ASSERT_TRUE(pennorak::testing::run_then_kill([&](const auto& killed_here) {
    auto folder = TempDir::create(dir, TempKind::Accept);
    bool ok = folder && std::ofstream(folder->path() / "copy.docx") << "big";
    std::ofstream(dir / ("pennorak-export-" + owner_tag() + temp_random_part() + ".pdf")) << "pdf";
    if (ok) killed_here();
  }));
  const std::string gone = "pennorak-file-999999999-5-0123456789abcdef.xlsx";
  std::ofstream(dir / gone) << "sheet";

  auto mine = TempDir::create(dir, TempKind::Print);
  ASSERT_TRUE(mine);
  const std::vector<std::string> kept_files = {
      "pennorak-xls-0",                        // a cache, not a temporary
      "pennorak-accept-999999999-5-",          // no random part
      "pennorak-Accept-999999999-5-abcdef",    // not our kind of name
      "pennorak-export-999999999-5-abcdef.p-f",
      "pennorak-notes-999999-1-mythes.txt",    // a user's own: no kind of ours, no tail of ours
      "pennorak-export-999999999-5-a1B2c3.pdf",
      "pennorak-export-999999999-5-0123456789ABCDEF.pdf",
      "pennorak-export-999999999-5-0123456789abcdef.txt",
      "pennorak-export-999999999-5-0123456789abcdef0.pdf",
      "pennorak-print-999999999-5-0123456789abcdef",  // a folder's name on a file
      "notes-999999999-5-abcdef",
  };
  const std::vector<std::string> kept_folders = {
      "pennorak-backup-999999-1-2024q1",
      "pennorak-print-999999-1-2024q1",
      "pennorak-file-999999999-5-0123456789abcdef.xlsx.d",
      "pennorak-export-999999999-5-0123456789abcdef.pdf",  // a file's name on a folder
  };
  for (const auto& n : kept_files) std::ofstream(dir / n) << "user";
  for (const auto& n : kept_folders) {
    fs::create_directory(dir / n);
    std::ofstream(dir / n / "mine.txt") << "user";
  }
  std::vector<std::string> before;
  for (const auto& e : fs::directory_iterator(dir)) before.push_back(e.path().filename().string());
  ASSERT_EQ(before.size(), kept_files.size() + kept_folders.size() + 4);

  remove_gone_process_temps(dir);
  std::vector<std::string> after;
  for (const auto& e : fs::directory_iterator(dir)) after.push_back(e.path().filename().string());
  std::sort(after.begin(), after.end());
  std::vector<std::string> expected = kept_files;
  expected.insert(expected.end(), kept_folders.begin(), kept_folders.end());
  expected.push_back(mine->path().filename().string());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(after, expected);
  for (const auto& n : kept_folders) EXPECT_TRUE(fs::exists(dir / n / "mine.txt")) << n;
}

// Every kind made as its callers make it, left by a run that is gone, goes
// at the next start; one of a running process stays.
TEST(TempDir, EveryKindLeftByAGoneRunIsRemoved) {
  pennorak::testing::TempDir parent;
  const fs::path& dir = parent.path();
  const std::string gone_tag = "999999999-5-";
  std::vector<std::string> left, running;
  for (int k = 0; k < static_cast<int>(TempKind::End); ++k) {
    const auto kind = static_cast<TempKind>(k);
    fs::path made;
    std::optional<TempDir> folder;
    std::optional<TempFile> file;
    if (temp_form(kind).folder) {
      auto d = TempDir::create(kind);
      ASSERT_TRUE(d) << k;
      made = d->path();
      folder.emplace(std::move(*d));
    } else {
      auto f = TempFile::create(kind);
      ASSERT_TRUE(f) << k;
      made = f->path();
      file.emplace(std::move(*f));
    }
    std::string name = made.filename().string();
    ASSERT_TRUE(name.starts_with(temp_prefix(kind) + owner_tag())) << name;
    running.push_back(name);
    fs::copy(made, dir / name, fs::copy_options::recursive);
    name.replace(temp_prefix(kind).size(), owner_tag().size(), gone_tag);
    fs::copy(made, dir / name, fs::copy_options::recursive);
    left.push_back(name);
  }
  remove_gone_process_temps(dir);
  for (const auto& name : left) EXPECT_FALSE(fs::exists(dir / name)) << name;
  for (const auto& name : running) EXPECT_TRUE(fs::exists(dir / name)) << name;
}

}  // namespace

// A stat line's fields are counted after the process's name, whatever the
// name holds.
TEST(OwnerTag, StatFieldsAreCountedAfterTheName) {
  const std::string line = "4242 (a (b) c) S 1 4242 4242 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 98765 0 0\n";
  EXPECT_EQ(pennorak::util::proc_stat_field(line, 3), "S");
  EXPECT_EQ(pennorak::util::proc_stat_field(line, 5), "4242");
  EXPECT_EQ(pennorak::util::proc_stat_field(line, 22), "98765");
  EXPECT_EQ(pennorak::util::proc_stat_field(line, 40), "");
  EXPECT_EQ(pennorak::util::proc_stat_field("no name here", 3), "");
  std::string own;
  std::getline(std::ifstream("/proc/self/stat"), own);
  EXPECT_EQ(pennorak::util::process_start_time(std::to_string(::getpid())), pennorak::util::proc_stat_field(own, 22));
}
