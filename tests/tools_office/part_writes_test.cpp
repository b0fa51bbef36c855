/*
 * Checks that writing package parts creates missing folders, stays inside the package folder and
 * undoes earlier writes when a later one fails. Each test gets a fresh temporary folder holding
 * the package and, beside it, a folder that must not be reached. Links planted in the package
 * point to that second folder, and the tests then inspect both sides.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/file_read.h"
#include "support/temp_dir.h"
#include "tools/ooxml/part_writes.h"

using namespace pennorak::tools::ooxml;
namespace fs = std::filesystem;

namespace {

// A missing file yields a marker text, so a comparison fails with a readable message and cannot be
// mistaken for an empty file.
std::string read(const fs::path& p) { return pennorak::core::read_whole_file(p).value_or("(unreadable)"); }

class PartWrites : public ::testing::Test {
 protected:
  // The temporary path is resolved first so that links above it play no part; the links under test
  // are then the only ones on the way to a part.
  void SetUp() override {
    root = fs::canonical(dir.path()) / "package";
    outside = fs::canonical(dir.path()) / "outside";
    fs::create_directories(root / "word");
    fs::create_directories(outside);
    std::ofstream(root / "word" / "document.xml") << "before";
  }
  // The bytes written are always "new", which lets a test tell a replaced file from the "before"
  // that SetUp left.
  std::string error_of(const fs::path& part) {
    auto r = write_creating_dirs(root, part, "new");
    return r ? "ok" : r.error();
  }

  pennorak::testing::TempDir dir;
  fs::path root, outside;
};

TEST_F(PartWrites, MissingFoldersAreMadeInsideThePackage) {
  ASSERT_EQ(error_of(root / "word" / "_rels" / "document.xml.rels"), "ok");
  EXPECT_EQ(read(root / "word" / "_rels" / "document.xml.rels"), "new");
  ASSERT_EQ(error_of(root / "word" / "document.xml"), "ok");
  EXPECT_EQ(read(root / "word" / "document.xml"), "new");
}

// A folder of the package swapped for a link leading out of it: neither the
// part nor a folder below the link is written outside.
TEST_F(PartWrites, PlantedFolderLinksAreNotFollowedOut) {
  fs::create_directory_symlink(outside, root / "customXml");
  fs::create_directory_symlink(outside, root / "word" / "_rels");
  for (const fs::path& part : {root / "customXml" / "item1.xml", root / "customXml" / "sub" / "item1.xml",
                               root / "word" / "_rels" / "document.xml.rels"})
    EXPECT_EQ(error_of(part), "path escapes project sandbox") << part;
  EXPECT_TRUE(fs::is_empty(outside));
}

// The third write fails at the link after two have succeeded. The first file gets its old bytes
// back; the second, whose old content is nullopt because it did not exist, is removed.
TEST_F(PartWrites, RollbackRestoresWhatWasWrittenBefore) {
  fs::create_directory_symlink(outside, root / "word" / "_rels");
  std::ofstream(outside / "document.xml.rels") << "keep";
  auto r = write_with_rollback(root, {{root / "word" / "document.xml", "changed", std::string("before")},
                                      {root / "word" / "comments.xml", "added", std::nullopt},
                                      {root / "word" / "_rels" / "document.xml.rels", "rels", std::nullopt}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "path escapes project sandbox");
  EXPECT_EQ(read(root / "word" / "document.xml"), "before");
  EXPECT_FALSE(fs::exists(root / "word" / "comments.xml"));
  EXPECT_EQ(read(outside / "document.xml.rels"), "keep");
}

}  // namespace
