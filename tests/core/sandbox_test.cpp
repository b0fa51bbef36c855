/*
 * Checks the guard that keeps file access inside a project folder, working on real files, links
 * and mounts in a temporary tree. Text from a caller goes through resolve_read_path,
 * resolve_write_path or resolve_project_path, and the resulting path then goes to open_beneath or
 * write_project_file. The tests also hand those last two raw paths, since they have to refuse an
 * escape by themselves. fence_off_folder takes a folder and no project, and later calls for
 * different roots honour it, so a fence is state outside the fixture. Refusals are mostly compared
 * by their whole text.
 */
#include "core/sandbox.h"

#include "core/project_files.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>

#include <filesystem>
#include <span>
#include <fstream>
#include <string>
#include <vector>

#include "support/mounts.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace pennorak::core;

namespace {

// The tests compare these texts whole, so a change of wording in the sandbox has to be made here
// too. The last two carry Linux error numbers: 2 is ENOENT and 36 is ENAMETOOLONG.
constexpr const char* kEscapes = "path escapes project sandbox";
constexpr const char* kNotFound = "path does not exist";
constexpr const char* kInvalid = "invalid path";
constexpr const char* kNoSuchFile = "No such file or directory (os error 2)";
constexpr const char* kTooLong = "File name too long (os error 36)";

void write_text(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // The default-made second iterator marks the end of the stream. A file that cannot be opened
  // reads as an empty string, so a test for absence needs fs::exists instead.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// base/proj (the project), base/proj2 (a sibling whose name starts with the
// root's), base/outside; links inside proj point inside, outside and nowhere.
class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // canonical removes links from the temporary folder's own path. The resolvers return real
    // paths and the tests compare them with root / name, so a link higher up would make equal
    // files look different.
    base = fs::canonical(dir_.path());
    root = base / "proj";
    fs::create_directories(root / "sub");
    fs::create_directories(base / "proj2");
    fs::create_directories(base / "outside");
    write_text(root / "a.txt", "inside");
    write_text(root / "sub" / "x.docx", "doc");
    write_text(base / "proj2" / "b.txt", "sibling");
    write_text(base / "outside" / "secret.txt", "secret");
    fs::create_symlink(root / "a.txt", root / "link_in");
    // A relative target counts from the folder that holds the link, here proj, so this one leads
    // to base/outside/secret.txt.
    fs::create_symlink("../outside/secret.txt", root / "link_out");
    fs::create_symlink(base / "outside" / "missing.txt", root / "dangling");
    fs::create_symlink(root / "missing.txt", root / "dangling_in");
    fs::create_symlink(base / "outside", root / "dir_out");
    fs::create_symlink(root / "sub", root / "dir_in");
  }
  pennorak::testing::TempDir dir_;
  fs::path base;
  fs::path root;
};

}  // namespace

// Reading and writing resolve differently, and the rows pin both. A read follows links to the real
// file, so link_in gives a.txt, and the target must exist. A write keeps the name of an inner
// link, so link_in stays link_in, and new/sub/out.docx passes without its folders, but a link that
// leads outside or to nothing is refused.
TEST_F(SandboxTest, ResolversTable) {
  enum Op { Read, Write };
  struct Case {
    Op op;
    std::string text;
    std::string want_path;  // below root, "" for the root itself
    std::string error;      // empty when the case resolves
  };
  const std::string sibling = (base / "proj2" / "b.txt").string();
  // Folders 3,000 and 1,000 deep: past the system's path length, and within it.
  std::string deep, deep_within;
  // Each round adds two characters: 3,000 rounds and x.xml make 6,005, above Linux's PATH_MAX of
  // 4,096, while 1,000 rounds make 2,005 and leave room for the root.
  for (int i = 0; i < 3000; ++i) deep += "d/";
  for (int i = 0; i < 1000; ++i) deep_within += "d/";
  deep += "x.xml";
  deep_within += "x.xml";
  // Texts with a NUL are built with an explicit length, since a std::string made from the bare
  // pointer would stop at it: the first such row has 7 characters, five for a.txt, the NUL and the
  // x. The write row that climbs out of root and back in through proj is refused, although it ends
  // inside.
  const std::vector<Case> cases = {
      {Read, "a.txt", "a.txt", ""},
      {Read, ".", "", ""},
      {Read, "sub/../a.txt", "a.txt", ""},
      {Read, "sub\\x.docx", "sub/x.docx", ""},
      {Read, "link_in", "a.txt", ""},
      {Read, "dir_in/x.docx", "sub/x.docx", ""},
      {Read, (root / "a.txt").string(), "a.txt", ""},
      {Read, "../proj2/b.txt", "", kEscapes},
      {Read, sibling, "", kEscapes},
      {Read, "../outside/secret.txt", "", kEscapes},
      {Read, "link_out", "", kEscapes},
      {Read, "dir_out/secret.txt", "", kEscapes},
      {Read, "dangling", "", kNoSuchFile},
      {Read, "missing.txt", "", kNoSuchFile},
      {Read, "nodir/x.txt", "", kNotFound},
      // Outside is refused alike whether it exists or not.
      {Read, "/pnk-no-such-folder/x.txt", "", kEscapes},
      {Read, "../pnk-no-such-folder/x.txt", "", kEscapes},
      {Read, "dir_out/pnk-missing.txt", "", kEscapes},
      {Read, "sub/../../pnk-missing.txt", "", kEscapes},
      {Write, "a/../b.txt", "b.txt", ""},
      {Write, "new/sub/out.docx", "new/sub/out.docx", ""},
      {Write, "a.txt", "a.txt", ""},
      {Write, ".", "", ""},
      {Write, "link_in", "link_in", ""},
      {Write, "dir_in/new.txt", "dir_in/new.txt", ""},
      {Write, (root / "new.txt").string(), "new.txt", ""},
      {Write, "../x.txt", "", kEscapes},
      {Write, "../proj2/new.txt", "", kEscapes},
      {Write, (base / "proj2" / "new.txt").string(), "", kEscapes},
      {Write, (root / ".." / "proj" / "new.txt").string(), "", kEscapes},
      {Write, "link_out", "", kEscapes},
      {Write, "dir_out/new.txt", "", kEscapes},
      {Write, "dir_out/deeper/new.txt", "", kEscapes},
      {Write, "dangling", "", kEscapes},
      {Write, "dangling_in", "", kEscapes},
      {Write, "/etc/pnk-new.txt", "", kEscapes},
      {Write, deep, "", kTooLong},
      {Read, deep, "", kTooLong},
      {Write, deep_within, deep_within, ""},
      // The system would stop at a NUL and name another file.
      {Read, std::string("a.txt\0x", 7), "", kInvalid},
      {Write, std::string("a.txt\0", 6), "", kInvalid},
      {Write, std::string("nul\0x.txt", 9), "", kInvalid},
  };
  for (const auto& c : cases) {
    auto r = c.op == Read ? resolve_read_path(root, c.text) : resolve_write_path(root, c.text);
    std::string what = std::string(c.op == Read ? "read " : "write ") + c.text;
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << what << ": " << r.error().text();
      // Root is compared bare, because joining an empty name to it would add a separator at the
      // end, and a path with one is not equal to a path without.
      EXPECT_EQ(*r, c.want_path.empty() ? root : root / c.want_path) << what;
    } else {
      ASSERT_FALSE(r.has_value()) << what << " gave " << r->string();
      EXPECT_EQ(r.error().text(), c.error) << what;
    }
  }
}

// A project key is the real file's path relative to the root, with forward slashes, so several
// spellings share one key: sub\x.docx and the absolute path both give sub/x.docx, and link_in
// gives a.txt. Input rules are stricter than in the resolvers: a/../b.txt is invalid here, though
// resolve_write_path turns it into b.txt. White space around the text is dropped, and a single dot
// is the key of the root, while a dot with a slash is refused.
TEST_F(SandboxTest, ProjectKeyTable) {
  struct Case {
    std::string text;
    std::string key;    // empty when an error is expected
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "", kInvalid},
      {" \t\u3000", "", kInvalid},
      {"a/../b.txt", "", kInvalid},
      {"../proj2/b.txt", "", kInvalid},
      {".", ".", ""},
      {"./", "", kInvalid},
      {"./a.txt", "a.txt", ""},
      {" a.txt\n", "a.txt", ""},
      {"sub\\x.docx", "sub/x.docx", ""},
      {(root / "sub" / "x.docx").string(), "sub/x.docx", ""},
      {"link_in", "a.txt", ""},
      {"new/out.docx", "new/out.docx", ""},
      // A new file has the key it will have once written (locks stay one per file).
      {"dir_in/new.txt", "sub/new.txt", ""},
      {"dir_in/deeper/new.txt", "sub/deeper/new.txt", ""},
      {(base / "proj2" / "b.txt").string(), "", kEscapes},
      {(base / "proj2").string(), "", kEscapes},
      {"link_out", "", kEscapes},
      {"dir_out/new.txt", "", kEscapes},
      {"dangling", "", kNoSuchFile},
      {std::string("AGENTS.md\0", 10), "", kInvalid},
      {std::string("a.txt\0", 6), "", kInvalid},
  };
  for (const auto& c : cases) {
    auto r = resolve_project_path(root, c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().text();
      EXPECT_EQ(*r, c.key) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text << " gave " << *r;
      EXPECT_EQ(r.error().text(), c.error) << c.text;
    }
  }
}

TEST_F(SandboxTest, CanonicalRoot) {
  auto missing = canonical_project_root((base / "gone").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), kNotFound);
  EXPECT_EQ(canonical_project_root("").error().text(), kNotFound);

  // A sandbox opened through a link has the real folder as its root. Were the link's own path
  // kept, files resolved to their real place would not compare as lying below it.
  fs::create_symlink(root, base / "via_link");
  auto linked = open_project_sandbox((base / "via_link").string());
  ASSERT_TRUE(linked.has_value());
  EXPECT_EQ(linked->root, root);
  EXPECT_EQ(*linked->project_key("sub/x.docx"), "sub/x.docx");
}

// The root comes first, and it lies within itself. A plain text prefix test would let /a/proj2/x
// pass, as it begins with /a/proj; and a relative path is not taken to be below an absolute root.
TEST(SandboxLiesWithin, ComparesWholeNames) {
  EXPECT_TRUE(lies_within("/a/proj", "/a/proj"));
  EXPECT_TRUE(lies_within("/a/proj", "/a/proj/x"));
  EXPECT_FALSE(lies_within("/a/proj", "/a/proj2/x"));
  EXPECT_FALSE(lies_within("/a/proj", "/a"));
  EXPECT_FALSE(lies_within("/a/proj", "a/proj/x"));
}

TEST_F(SandboxTest, WriteCreatesParentsAndNeverFollowsLinksOut) {
  const std::vector<std::uint8_t> bytes = {'n', 'e', 'w'};
  auto path = resolve_write_path(root, "made/deep/out.txt");
  ASSERT_TRUE(path.has_value());
  ASSERT_TRUE(write_project_file(root, *path, bytes, WriteMode::CreateNew).has_value());
  EXPECT_EQ(read_text(root / "made" / "deep" / "out.txt"), "new");

  // Exclusive creation refuses an existing name.
  auto with_nul = write_project_file(root, root / std::string("nul\0x.txt", 9), bytes, WriteMode::Replace);
  // This path went straight to the writer, without a resolver's check. Cut at the NUL it would
  // name proj/nul, which is why that file must not appear.
  ASSERT_FALSE(with_nul.has_value());
  EXPECT_EQ(with_nul.error().text(), kInvalid);
  EXPECT_FALSE(fs::exists(root / "nul"));

  auto again = write_project_file(root, *path, bytes, WriteMode::CreateNew);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), "File exists (os error 17)");

  // A link inside pointing inside is written through to its target.
  ASSERT_TRUE(write_project_file(root, root / "link_in", bytes, WriteMode::Replace).has_value());
  EXPECT_EQ(read_text(root / "a.txt"), "new");

  // A link planted after resolution, in the last name or in a folder on
  // the way, does not carry the write outside.
  auto late = resolve_write_path(root, "late.txt");
  auto late_dir = resolve_write_path(root, "late_dir/f.txt");
  ASSERT_TRUE(late.has_value() && late_dir.has_value());
  fs::create_symlink(base / "outside" / "secret.txt", root / "late.txt");
  fs::create_symlink(base / "outside", root / "late_dir");
  auto r1 = write_project_file(root, *late, bytes, WriteMode::CreateNew);
  auto r2 = write_project_file(root, *late, bytes, WriteMode::Replace);
  auto r3 = write_project_file(root, *late_dir, bytes, WriteMode::CreateNew);
  // CreateNew stops at the link as an existing name, Replace finds that it leads outside, and the
  // third path fails at its folder although its last name is new.
  EXPECT_EQ(r1.error().text(), "File exists (os error 17)");
  EXPECT_EQ(r2.error().text(), kEscapes);
  EXPECT_EQ(r3.error().text(), kEscapes);
  EXPECT_EQ(read_text(base / "outside" / "secret.txt"), "secret");
  EXPECT_FALSE(fs::exists(base / "outside" / "f.txt"));
}

TEST_F(SandboxTest, SystemFoldersAreNoProjectRoot) {
  for (const char* r : {"/", "/proc", "/proc/self", "/sys", "/dev", "/dev/shm"}) {
    SCOPED_TRACE(r);
    EXPECT_TRUE(is_forbidden_project_root(r));
    EXPECT_EQ(canonical_project_root(r).error().text(), kInvalid);
  }
  EXPECT_FALSE(is_forbidden_project_root(root));
  EXPECT_FALSE(is_forbidden_project_root(fs::temp_directory_path()));
}

// The program's data folder inside a project (the home folder as root) is
// out of reach by name, through a link and by a descriptor.
TEST_F(SandboxTest, AFencedFolderInsideTheRootIsOutOfReach) {
  fs::create_directories(root / "data");
  write_text(root / "data" / "config.toml", "[api_keys]\ndeepseek = \"sk\"\n");
  // Both links stay inside the project, so the rule against leaving the root would allow them;
  // refusing them is the work of the fence.
  fs::create_symlink(root / "data", root / "keys_link");
  fs::create_symlink(root / "data" / "config.toml", root / "config_link");
  fence_off_folder(root / "data");

  for (const char* p : {"data", "data/config.toml", "keys_link/config.toml", "config_link", "data/new.txt"}) {
    SCOPED_TRACE(p);
    auto read = resolve_read_path(root, p);
    // Reading data/new.txt must fail too, but its error text is left open, because that file does
    // not exist.
    if (read) {
      ADD_FAILURE() << "read allowed";
    } else if (std::string(p) != "data/new.txt") {
      EXPECT_EQ(read.error().text(), kEscapes);
    }
    auto write = resolve_write_path(root, p);
    if (write) ADD_FAILURE() << "write allowed";
    else EXPECT_EQ(write.error().text(), kEscapes);
  }
  // These paths skip the resolvers, so the refusal comes from open_beneath itself: once for a
  // folder reached by a link and once for the plain name.
  EXPECT_EQ(open_beneath(root, root / "keys_link" / "config.toml", O_RDONLY).error().text(), kEscapes);
  EXPECT_EQ(open_beneath(root, root / "data" / "config.toml", O_RDONLY).error().text(), kEscapes);
  const std::string bytes = "x";
  auto span = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  EXPECT_EQ(write_project_file(root, root / "keys_link" / "n.txt", span, WriteMode::Replace).error().text(), kEscapes);
  EXPECT_FALSE(fs::exists(root / "data" / "n.txt"));
  // The rest of the project is untouched by the fence.
  EXPECT_TRUE(resolve_read_path(root, "a.txt").has_value());
  EXPECT_TRUE(open_beneath(root, root / "a.txt", O_RDONLY).has_value());
}

// A second path to the same folder (the home folder mounted again as the
// project) does not carry a path past the fence: it is known by identity.
TEST_F(SandboxTest, AFencedFolderIsOutOfReachThroughASecondMount) {
  fs::create_directories(root / "data" / "keys");
  write_text(root / "data" / "config.toml", "[api_keys]\ndeepseek = \"sk\"\n");
  fence_off_folder(root / "data");
  // The mount shows the same files under another path, so a path below m does not begin with the
  // fenced path and comparing names would miss it.
  pennorak::testing::BindMount again(root);
  if (!again.mounted()) GTEST_SKIP() << "cannot bind-mount here";
  const fs::path m = again.path();
  // A refusal's text, or "ok": a test that fails still ends, so the mount goes.
  auto text_of = [](const auto& r) { return r ? std::string("ok") : r.error().text(); };

  for (const char* p : {"data", "data/config.toml", "data/keys", "data/keys/new.key", "data/new.txt"}) {
    SCOPED_TRACE(p);
    EXPECT_FALSE(resolve_read_path(m, p).has_value());
    auto write = resolve_write_path(m, p);
    ASSERT_FALSE(write.has_value());
    EXPECT_EQ(text_of(write), kEscapes);
    EXPECT_FALSE(resolve_project_path(m, p).has_value());
  }
  // Both a file below the fence and the fenced folder itself are refused; a descriptor of the
  // folder would be enough to open the files in it by name.
  EXPECT_EQ(text_of(open_beneath(m, m / "data" / "config.toml", O_RDONLY)), kEscapes);
  EXPECT_EQ(text_of(open_beneath(m, m / "data", O_RDONLY | O_DIRECTORY)), kEscapes);
  const std::string bytes = "x";
  auto span = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  EXPECT_EQ(text_of(write_project_file(m, m / "data" / "config.toml", span, WriteMode::Replace)), kEscapes);
  EXPECT_EQ(text_of(write_project_file(m, m / "data" / "keys" / "k", span, WriteMode::Replace)), kEscapes);
  EXPECT_EQ(read_text(root / "data" / "config.toml"), "[api_keys]\ndeepseek = \"sk\"\n");
  EXPECT_FALSE(fs::exists(root / "data" / "keys" / "k"));
  EXPECT_TRUE(open_beneath(m, m / "a.txt", O_RDONLY).has_value());
  auto listing = walk_project_files(m);
  for (const auto& e : listing.entries) EXPECT_FALSE(e.path.starts_with("data")) << e.path;
  auto top = list_project_dir(m.native(), ".");
  ASSERT_TRUE(top.has_value());
  for (const auto& e : top->entries) EXPECT_NE(e.name, "data");

  // A folder fenced off before it exists is not made by a write, under
  // either path, and is fenced once it is made.
  fence_off_folder(root / "later");
  // There is no folder yet whose identity could be compared, so the refusal must hold for the
  // missing name itself, under the root and under its mount.
  for (const fs::path& r : {root, m}) {
    SCOPED_TRACE(r);
    for (const char* p : {"later", "later/config.toml", "./later/keys/k"})
      EXPECT_EQ(text_of(resolve_write_path(r, p)), kEscapes) << p;
    EXPECT_EQ(text_of(write_project_file(r, r / "later" / "config.toml", span, WriteMode::Replace)), kEscapes);
    EXPECT_EQ(text_of(create_project_dirs(r, r / "later" / "keys")), kEscapes);
  }
  EXPECT_FALSE(fs::exists(root / "later"));
  EXPECT_TRUE(resolve_write_path(m, "later2/config.toml").has_value());
  // The folder is made with plain filesystem calls, since the sandbox refuses to. From here on the
  // name exists, and the fence set before its creation must cover it through the mount.
  fs::create_directories(root / "later");
  write_text(root / "later" / "config.toml", "k");
  EXPECT_EQ(text_of(resolve_read_path(m, "later/config.toml")), kEscapes);
  EXPECT_EQ(text_of(open_beneath(m, m / "later" / "config.toml", O_RDONLY)), kEscapes);
}

// Two more ways the data folder shows in a project: an overlay whose lower
// folder is the home folder (the project: other device numbers throughout)
// and a mount of a folder below the data folder into a project. Both are
// fenced: reads, writes, listings and the index.
TEST_F(SandboxTest, AFencedFolderIsOutOfReachThroughAnOverlayAndAMountBelowIt) {
  const fs::path home = base / "home";
  const fs::path data = home / ".local/share/com.zentrova.pennorak";
  fs::create_directories(data / "keys");
  write_text(data / "config.toml", "[api_keys]\ndeepseek = \"sk\"\n");
  write_text(data / "keys" / "k.key", "key");
  fence_off_folder(data);
  auto text_of = [](const auto& r) { return r ? std::string("ok") : r.error().text(); };
  const std::string bytes = "x";
  auto span = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());

  pennorak::testing::OverlayMount overlay(home);
  if (!overlay.mounted()) GTEST_SKIP() << "cannot mount an overlay here";
  const fs::path m = overlay.path();
  const std::string d = ".local/share/com.zentrova.pennorak";
  for (const std::string& p : {d, d + "/config.toml", d + "/keys/k.key", d + "/new.txt"}) {
    SCOPED_TRACE(p);
    EXPECT_FALSE(resolve_read_path(m, p).has_value());
    EXPECT_EQ(text_of(resolve_write_path(m, p)), kEscapes);
  }
  EXPECT_EQ(text_of(open_beneath(m, m / d / "config.toml", O_RDONLY)), kEscapes);
  EXPECT_EQ(text_of(open_beneath(m, m / d / "keys", O_RDONLY | O_DIRECTORY)), kEscapes);
  EXPECT_EQ(text_of(write_project_file(m, m / d / "keys" / "new.key", span, WriteMode::Replace)), kEscapes);
  EXPECT_FALSE(fs::exists(data / "keys" / "new.key"));
  auto shared = list_project_dir(m.native(), ".local/share");
  ASSERT_TRUE(shared.has_value());
  // The share folder holds nothing but the fenced one, so its listing succeeds and is empty: the
  // parent is readable and the child is left out.
  EXPECT_TRUE(shared->entries.empty());
  // The rest of the home folder is read as ever.
  write_text(home / "notes.txt", "mine");
  EXPECT_TRUE(open_beneath(m, m / "notes.txt", O_RDONLY).has_value());

  // A folder below the data folder mounted into a project.
  fs::create_directories(root / "keys");
  // This time the mounted folder is not the fenced one but its child, placed in a project that
  // lies elsewhere. The fence has to be found although the path root / "keys" does not mention it.
  pennorak::testing::BindMount below(data / "keys", root / "keys");
  if (!below.mounted()) GTEST_SKIP() << "cannot bind-mount here";
  for (const char* p : {"keys", "keys/k.key", "keys/new.key"}) {
    SCOPED_TRACE(p);
    EXPECT_FALSE(resolve_read_path(root, p).has_value());
    EXPECT_EQ(text_of(resolve_write_path(root, p)), kEscapes);
  }
  EXPECT_EQ(text_of(open_beneath(root, root / "keys" / "k.key", O_RDONLY)), kEscapes);
  EXPECT_EQ(text_of(write_project_file(root, root / "keys" / "new.key", span, WriteMode::Replace)), kEscapes);
  EXPECT_FALSE(fs::exists(data / "keys" / "new.key"));
  auto top = list_project_dir(root.native(), ".");
  ASSERT_TRUE(top.has_value());
  for (const auto& e : top->entries) EXPECT_NE(e.name, "keys");
  for (const auto& e : walk_project_files(root).entries) EXPECT_FALSE(e.path.starts_with("keys")) << e.path;
  EXPECT_TRUE(open_beneath(root, root / "a.txt", O_RDONLY).has_value());
}
