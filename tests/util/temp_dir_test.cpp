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
#include "support/own_name.h"
#include "util/own_names.h"

using namespace pennorak::util;
namespace fs = std::filesystem;

namespace {

fs::perms mode_of(const fs::path& p) { return fs::symlink_status(p).permissions() & fs::perms::all; }

TEST(TempDir, PrivateFreshAndRemovedWithItsContents) {
  pennorak::testing::TempDir parent;
  fs::path kept;
  {
    auto a = TempDir::create(parent.path(), TempKind::Convert);
    auto b = TempDir::create(parent.path(), TempKind::Convert);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->path(), b->path());
    EXPECT_EQ(a->path().parent_path(), parent.path());
    EXPECT_TRUE(a->path().filename().string().starts_with("pennorak-convert-" + owner_tag()));
    EXPECT_EQ(a->path().filename().string().size(), ("pennorak-convert-" + owner_tag()).size() + 16);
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

  auto missing = TempDir::create(parent.path() / "none", TempKind::Accept);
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
    auto name = temp_name(pennorak::testing::folder_of(dir), TempKind::Export, owner_tag());
    std::ofstream(dir / name.value()) << "pdf";
    if (ok) killed_here();
  }));
  const auto here = pennorak::testing::folder_of(dir);
  const std::string gone = temp_name(here, TempKind::Workbook, "999999999-5-").value();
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
      "pennorak-print-999999999-5-0123456789abcdef",
      temp_name(here, TempKind::Print, "999999999-5-").value(),  // a folder's name on a file
      "notes-999999999-5-abcdef",
  };
  const std::vector<std::string> kept_folders = {
      "pennorak-backup-999999-1-2024q1",
      "pennorak-print-999999-1-2024q1",
      "pennorak-file-999999999-5-0123456789abcdef.xlsx.d",
      "pennorak-export-999999999-5-0123456789abcdef.pdf",
      temp_name(here, TempKind::Export, "999999999-5-").value(),  // a file's name on a folder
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
  const auto here = pennorak::testing::folder_of(dir);
  std::vector<std::string> left;
  for (const TempKind* kind : {&TempKind::Accept, &TempKind::Convert, &TempKind::DuckDb, &TempKind::Office,
                               &TempKind::Print, &TempKind::Read, &TempKind::Recalc, &TempKind::Typst,
                               &TempKind::Workbook, &TempKind::Export}) {
    // Each is made as its callers make it, and as a gone run left it here.
    if (kind->entry == EntryKind::Folder) {
      auto d = TempDir::create(dir, *kind);
      ASSERT_TRUE(d && d->path().filename().string().starts_with(temp_prefix(*kind) + owner_tag())) << kind->word;
    } else {
      auto f = TempFile::create(*kind);
      ASSERT_TRUE(f && f->path().filename().string().starts_with(temp_prefix(*kind) + owner_tag())) << kind->word;
    }
    const std::string name = temp_name(here, *kind, "999999999-5-").value();
    if (kind->entry == EntryKind::Folder) {
      fs::create_directories(dir / name / "inner");
    } else {
      std::ofstream(dir / name) << "x";
    }
    left.push_back(name);
  }
  // A running process's own stay.
  auto mine = TempDir::create(dir, TempKind::Read);
  ASSERT_TRUE(mine);
  remove_gone_process_temps(dir);
  for (const auto& name : left) EXPECT_FALSE(fs::exists(dir / name)) << name;
  EXPECT_TRUE(fs::exists(mine->path()));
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
