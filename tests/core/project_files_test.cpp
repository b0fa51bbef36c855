/*
 * Checks listing, indexing and importing of project files against real folders. The fixture builds
 * a project beside an "outside" folder, so that escapes through links can be seen. The folder
 * listing shows one level, while the index walks the tree with limits on depth and count and sorts
 * by time, so tests set modification times explicitly. Imports check the name, resolve conflicts
 * by policy and must stay inside the project.
 */
#include "core/project_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace pennorak::core;

namespace {

// Creates missing parent folders, so nested paths need no setup of their own. An existing file is
// replaced, not appended to.
void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// Sets the modification time (seconds since 1970) without following links.
void set_mtime(const fs::path& p, long seconds) {
  // The first element is the access time and the second the modification time. Both get whole
  // seconds, so expected values in milliseconds are exact.
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}
// The result only views the string. A temporary argument is fine within a single import call, but
// the span must not be stored past that statement.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class ProjectFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolves links in the temporary folder's own path, so comparisons against paths under base
    // do not depend on how the system spells it.
    base = fs::canonical(dir_.path());
    root = base / "proj";
    fs::create_directories(root);
    fs::create_directories(base / "outside");
  }
  std::vector<std::string> index_paths() {
    std::vector<std::string> out;
    for (const auto& e : walk_project_files(root).entries) out.push_back(e.path);
    return out;
  }

  pennorak::testing::TempDir dir_;
  fs::path base;
  fs::path root;
};

}  // namespace

TEST_F(ProjectFilesTest, DirListingOrderAndSkippedNames) {
  write_text(root / "B.txt", "");
  write_text(root / "a.txt", "");
  write_text(root / "~", "");
  write_text(root / "~$report.docx", "");
  write_text(root / "target", "");
  write_text(root / ".env", "");
  fs::create_directories(root / "z");
  fs::create_directories(root / ".git");
  fs::create_directories(root / "node_modules" / "pkg");
  fs::create_directories(root / "report_unpacked");
  fs::create_directories(root / "Unpacked");
  fs::create_symlink(root / "z", root / "zlink");

  // A blank path stands for the project root, and blanks around a name are trimmed, as " z " shows
  // below.
  auto listing = list_project_dir(root.string(), "  ");
  ASSERT_TRUE(listing.has_value()) << listing.error();
  EXPECT_EQ(listing->path, ".");
  // Folders come first, then files, each group in byte order: "B.txt" precedes "a.txt", and "~"
  // comes last. Names starting with a dot or "~$" are left out, and so are "node_modules" and
  // "target", the latter even as a plain file. Unpacked folders do appear here, unlike in the
  // index. A link to a folder counts as a file.
  std::vector<ProjectDirEntry> want = {{"Unpacked", true}, {"report_unpacked", true}, {"z", true},
                                       {"B.txt", false},   {"a.txt", false},          {"zlink", false},
                                       {"~", false}};
  EXPECT_EQ(listing->entries, want);

  auto sub = list_project_dir(root.string(), " z ");
  ASSERT_TRUE(sub.has_value());
  EXPECT_EQ(sub->path, "z");
  EXPECT_TRUE(sub->entries.empty());

  EXPECT_EQ(list_project_dir(root.string(), "a.txt").error(), "not a directory");
  EXPECT_EQ(list_project_dir(root.string(), "..").error(), "path escapes project sandbox");
  EXPECT_EQ(list_project_dir(root.string(), "nope/deeper").error(), "path does not exist");
  EXPECT_EQ(list_project_dir((base / "gone").string(), "").error(), "path does not exist");
}

TEST_F(ProjectFilesTest, IndexSkipsDepthLinksAndOrders) {
  // Sits at the deepest level the index reports, the sixth. The folder "f" beside it is on the
  // same level and is listed, but g.txt inside that folder is on the seventh and is not.
  write_text(root / "a" / "b" / "c" / "d" / "e" / "f.txt", "six");
  write_text(root / "a" / "b" / "c" / "d" / "e" / "f" / "g.txt", "seven");
  write_text(root / ".hidden" / "h.txt", "");
  write_text(root / ".cache" / "attachments" / "x.png", "");
  write_text(root / "~$x.docx", "");
  write_text(root / "~", "");
  write_text(root / "node_modules" / "pkg" / "index.js", "");
  write_text(root / "target" / "debug.bin", "");
  write_text(root / "report_unpacked" / "word" / "document.xml", "");
  write_text(root / "UNPACKED" / "x.xml", "");
  write_text(root / "docs" / "old.md", "");
  write_text(root / "docs" / "new.md", "");
  fs::create_symlink(root / "docs", root / "docs_link");
  // Runs after everything has been created, because adding a file changes its folder's time. One
  // common old time leaves only the entries set below to stand out.
  for (const auto& e : fs::recursive_directory_iterator(root)) set_mtime(e.path(), 500);
  set_mtime(root / "docs" / "old.md", 1000);
  set_mtime(root / "docs" / "new.md", 3000);
  set_mtime(root / "~", 3000);
  set_mtime(root / "docs", 2000);

  auto index = walk_project_files(root);
  EXPECT_FALSE(index.truncated);
  std::set<std::string> paths;
  for (const auto& e : index.entries) paths.insert(e.path);
  // Unlike in the plain listing, folders whose names end in "unpacked" are missing here, in
  // whatever case. A lone "~" stays, since only the "~$" prefix is skipped.
  const std::set<std::string> want = {
      "a", "a/b", "a/b/c", "a/b/c/d", "a/b/c/d/e", "a/b/c/d/e/f.txt", "a/b/c/d/e/f",
      "docs", "docs/new.md", "docs/old.md", "docs_link", "~"};
  EXPECT_EQ(paths, want);

  for (const auto& e : index.entries) {
    if (e.path == "docs_link") {
      EXPECT_FALSE(e.is_dir);  // a link is never a folder, and never entered
      // The link itself was set to 500 seconds and docs to 2000, so 2000000 ms can only come from
      // the target.
      EXPECT_EQ(e.modified_ms, 2000000u);  // its time is the target's
    }
    if (e.path == "a/b/c/d/e/f") {
      EXPECT_TRUE(e.is_dir);
    }
  }
  // Newest first, equal times by path in byte order.
  std::vector<std::string> newest;
  for (std::size_t i = 0; i < 6; ++i) newest.push_back(index.entries[i].path);
  // At 3000 seconds "docs/new.md" sorts before "~"; at 2000 "docs" comes before the longer
  // "docs_link"; then old.md follows at 1000. Among the entries left at 500, "a" is first.
  EXPECT_EQ(newest, (std::vector<std::string>{"docs/new.md", "~", "docs", "docs_link", "docs/old.md", "a"}));
  EXPECT_TRUE(std::is_sorted(index.entries.begin(), index.entries.end(), [](const auto& a, const auto& b) {
    return a.modified_ms != b.modified_ms ? a.modified_ms > b.modified_ms : a.path < b.path;
  }));

  // A missing root gives an empty index, not an error.
  EXPECT_TRUE(walk_project_files(base / "gone").entries.empty());
}

TEST_F(ProjectFilesTest, IndexLimitAndTruncatedFlag) {
  // 1999 visible entries (a folder and 1998 files) plus hidden weight.
  fs::create_directories(root / "many");
  for (int i = 0; i < 1998; ++i) write_text(root / "many" / ("f" + std::to_string(i) + ".txt"), "");
  // If these hidden files counted, 1999 + 50 would pass the limit of 2000, and the flag below
  // would be set.
  for (int i = 0; i < 50; ++i) write_text(root / ".cache" / "ooxml" / ("c" + std::to_string(i)), "");
  auto below = walk_project_files(root);
  EXPECT_EQ(below.entries.size(), 1999u);
  EXPECT_FALSE(below.truncated);

  write_text(root / "one_more.txt", "");
  auto exact = walk_project_files(root);
  EXPECT_EQ(exact.entries.size(), 2000u);
  // The flag says that the limit was reached, not that something was dropped: with exactly 2000
  // visible entries nothing is missing, yet it is set.
  EXPECT_TRUE(exact.truncated);

  // Brings the visible entries to 2000 + 1 folder + 300 files = 2301, which really is more than
  // fits.
  for (int i = 0; i < 300; ++i) write_text(root / "more" / ("g" + std::to_string(i)), "");
  auto over = walk_project_files(root);
  EXPECT_EQ(over.entries.size(), 2000u);
  EXPECT_TRUE(over.truncated);
  for (const auto& e : over.entries) EXPECT_FALSE(e.path.starts_with(".cache")) << e.path;
}

TEST_F(ProjectFilesTest, NewestDocuments) {
  write_text(root / "notes.txt", "");
  write_text(root / "a.docx", "");
  write_text(root / "sub" / "B.PDF", "");
  write_text(root / "c.csv", "");
  // The newest file of all is no document. It must be filtered out before the limit of 2 applies,
  // or it would take a place from c.csv.
  set_mtime(root / "notes.txt", 9000);
  set_mtime(root / "a.docx", 1000);
  set_mtime(root / "sub" / "B.PDF", 3000);
  set_mtime(root / "c.csv", 2000);
  auto docs = list_project_documents(root, 2);
  ASSERT_EQ(docs.size(), 2u);
  // The paths returned include the root, whereas index entries are relative to it.
  EXPECT_EQ(docs[0], root / "sub" / "B.PDF");
  EXPECT_EQ(docs[1], root / "c.csv");
  EXPECT_EQ(list_project_documents(root, 10).size(), 3u);
}

TEST(ProjectDocuments, DocumentExtensions) {
  for (const char* yes : {"Report.PDF", "data.CSV", "a.md", "x/y.docx", "p.pptx", "old.doc", "s.xls"})
    EXPECT_TRUE(is_document_file(yes)) << yes;
  // Only the part after the last dot counts, and it must match in full: "a.docx.bak" ends in "bak"
  // and "a.pdff" is too long. In ".md" the leading dot starts a name without an extension.
  for (const char* no : {"notes.txt", "Makefile", ".md", "a.", "a.docx.bak", "a.pdff"})
    EXPECT_FALSE(is_document_file(no)) << no;
}

TEST_F(ProjectFilesTest, ImportNamesAndConflicts) {
  auto first = import_file_into_project(root, "report.docx", bytes_of("one"), ConflictPolicy::Rename);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->path, "report.docx");
  EXPECT_FALSE(first->renamed);

  // The name is taken, so Rename picks the next free number, and a further import gets (2). The
  // renamed flag tells the caller to use the returned path instead of the name it asked for.
  auto second = import_file_into_project(root, "report.docx", bytes_of("two"), ConflictPolicy::Rename);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(second->path, "report (1).docx");
  EXPECT_TRUE(second->renamed);
  auto third = import_file_into_project(root, "report.docx", bytes_of("three"), ConflictPolicy::Rename);
  EXPECT_EQ(third->path, "report (2).docx");
  EXPECT_EQ(read_text(root / "report (1).docx"), "two");

  EXPECT_EQ(import_file_into_project(root, "report.docx", bytes_of("x"), ConflictPolicy::FailIfExists).error(),
            "file already exists: report.docx");
  auto over = import_file_into_project(root, "report.docx", bytes_of("new"), ConflictPolicy::Overwrite);
  ASSERT_TRUE(over.has_value());
  EXPECT_FALSE(over->renamed);
  EXPECT_EQ(read_text(root / "report.docx"), "new");

  struct Refusal {
    std::string name;
    std::string error;
  };
  // Two dots in a row are refused anywhere in a name, even in "a..b.txt", where they could not
  // climb out of a folder. The last name needs its explicit length of 7; without it the string
  // would end at the zero byte and be just "x".
  for (const auto& r : std::vector<Refusal>{{"", "filename required"},
                                            {"a/b.txt", "filename must not contain path separators"},
                                            {"a\\b.txt", "filename must not contain path separators"},
                                            {"a..b.txt", "invalid filename"},
                                            {"..", "invalid filename"},
                                            {std::string("x\0y.txt", 7), "invalid path"}}) {
    auto result = import_file_into_project(root, r.name, bytes_of("x"), ConflictPolicy::Rename);
    ASSERT_FALSE(result.has_value()) << r.name;
    EXPECT_EQ(result.error(), r.error) << r.name;
  }
  // A system call stops reading a name at the zero byte, so a name let through would have created
  // a file called "x".
  EXPECT_FALSE(fs::exists(root / "x"));

  // None of these names exists in the folder, yet each gets a number: the function always numbers,
  // and the caller must try the plain name first. The number goes before the last extension only,
  // and a leading dot does not begin an extension.
  EXPECT_EQ(*unique_file_name("notes", root), "notes (1)");
  EXPECT_EQ(*unique_file_name("a.tar.gz", root), "a.tar (1).gz");
  EXPECT_EQ(*unique_file_name(".env", root), ".env (1)");
}

TEST_F(ProjectFilesTest, ImportNeverWritesThroughLinksOut) {
  write_text(base / "outside" / "secret.txt", "secret");
  fs::create_symlink(base / "outside" / "secret.txt", root / "evil.txt");
  // This link points at nothing. A check that follows links would call the name free, and the
  // write would then create the file outside, so the link itself has to be noticed. Rename is
  // refused as well, rather than moving on to a numbered name.
  fs::create_symlink(base / "outside" / "planted.txt", root / "dangling.txt");
  for (auto policy : {ConflictPolicy::FailIfExists, ConflictPolicy::Overwrite, ConflictPolicy::Rename}) {
    EXPECT_EQ(import_file_into_project(root, "evil.txt", bytes_of("x"), policy).error(),
              "path escapes project sandbox");
    EXPECT_EQ(import_file_into_project(root, "dangling.txt", bytes_of("x"), policy).error(),
              "path escapes project sandbox");
  }
  EXPECT_EQ(read_text(base / "outside" / "secret.txt"), "secret");
  EXPECT_FALSE(fs::exists(base / "outside" / "planted.txt"));
}

TEST_F(ProjectFilesTest, ImportSizeLimit) {
  // A sparse file mapped read-only stands for the upload without using
  // 100 MB of memory.
  const std::size_t over = 104857601;
  fs::path sparse = base / "sparse.bin";
  int fd = ::open(sparse.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // Gives the file its size without writing data; the unwritten part reads as zeros.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(over)), 0);
  // The mapping stays valid after the descriptor is closed on the next line, and lasts until
  // munmap at the end.
  void* map = ::mmap(nullptr, over, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  ASSERT_NE(map, MAP_FAILED);
  auto* data = static_cast<const std::uint8_t*>(map);

  auto refused = import_file_into_project(root, "big.bin", {data, over}, ConflictPolicy::FailIfExists);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "file exceeds 100MB limit");
  EXPECT_FALSE(fs::exists(root / "big.bin"));

  // The limit is inclusive: 100 * 1024 * 1024 = 104857600 bytes are accepted, and the one byte
  // more used above is refused before any file appears.
  auto accepted = import_file_into_project(root, "big.bin", {data, over - 1}, ConflictPolicy::FailIfExists);
  ASSERT_TRUE(accepted.has_value()) << accepted.error();
  EXPECT_EQ(fs::file_size(root / "big.bin"), over - 1);
  ::munmap(map, over);
}
