/*
 * Runs the file commands (upload, import, listing, preview, open and reveal) against a real
 * project folder in a temporary directory and compares their answers and error texts word for
 * word. The fixture registers the project through create_project, and the helpers turn short
 * argument lists into the JSON that the commands read. Results are then checked twice where it
 * matters: in the answer, and on disk or in the fake opener's records. The expected texts also fix
 * the order of the checks, because a request with two faults must report a particular one.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>

#include "core/system_opener.h"
#include "support/command_fixture.h"
#include "support/read_file.h"

using namespace pennorak;
namespace fs = std::filesystem;

namespace {

// Stands in for the desktop and keeps the URIs it was given, so the tests can see what would have
// been opened. A call is recorded before the refusal is looked at, so a refused URI still counts
// as handed over. While refusal is unset, both calls succeed.
class FakeOpener : public core::SystemOpener {
 public:
  TextResult<void> open_uri(const std::string& uri) override {
    opened.push_back(uri);
    if (refusal) return std::unexpected(*refusal);
    return {};
  }
  TextResult<void> reveal(const std::string& uri) override {
    revealed.push_back(uri);
    if (refusal) return std::unexpected(*refusal);
    return {};
  }
  std::vector<std::string> opened, revealed;
  std::optional<std::string> refusal;
};

// Creates missing parent folders first, because an ofstream does not create them and the write
// would otherwise be lost without an error. Binary mode keeps the bytes exactly as given.
void write_file(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

using pennorak::testing::read_file;

// Standard Base64 of n zero bytes, built without encoding them.
std::string zeros_base64(std::size_t n) {
  // Three zero bytes make four 'A' characters, and a rest of one or two bytes makes one more
  // padded group. For n = 4 that is "AAAA" followed by "AA==", and for n = 5 it is "AAAA" followed
  // by "AAA=".
  std::string out(n / 3 * 4, 'A');
  if (n % 3 == 1) out += "AA==";
  if (n % 3 == 2) out += "AAA=";
  return out;
}

class FileCommands : public pennorak::testing::CommandFixture {
 protected:
  void SetUp() override {
    // The base fixture has to run first, since dir, ctx and the command calls used below come from
    // it.
    CommandFixture::SetUp();
    root = dir.path() / "proj";
    fs::create_directories(root);
    nlohmann::json args{{"req", {{"name", "P"}, {"root_path", root.string()}}}};
    auto p = call_json("create_project", args);
    ASSERT_TRUE(p) << p.error();
    // The id comes from the command's own answer, so the tests work on a project that is really
    // stored. A failed assertion above ends SetUp, and googletest then skips the test body.
    id = util::parse_json(*p)->at("id");
    // The context holds a plain pointer to the member, which lives as long as the test object. A
    // test may set it to null to do without the fake.
    ctx.opener = &opener;
  }

  // An empty project stands for the fixture's own project, so this helper cannot send an empty
  // project id. The fields go under "req" in snake_case, while with_path sends its two arguments
  // at the top level in camelCase.
  ipc::CommandResult upload(std::string_view filename, std::string_view mime, std::string data,
                            std::string_view project = {}) {
    return call_json("save_upload", {{"req",
                                      {{"project_id", project.empty() ? id : std::string(project)},
                                       {"filename", filename},
                                       {"mime", mime},
                                       {"data_base64", std::move(data)}}}});
  }
  ipc::CommandResult import(std::string_view filename, std::string data, std::string_view on_conflict) {
    return call_json("import_project_file_cmd", {{"req",
                                                  {{"project_id", id},
                                                   {"filename", filename},
                                                   {"data_base64", std::move(data)},
                                                   {"on_conflict", on_conflict}}}});
  }
  // Serves the commands that take a project and a relative path. As in upload, an empty project
  // means the fixture's own.
  ipc::CommandResult with_path(std::string_view name, std::string_view relative, std::string_view project = {}) {
    return call_json(name, {{"projectId", project.empty() ? id : std::string(project)}, {"relativePath", relative}});
  }
  ipc::CommandResult preview(std::string_view path, std::string_view mime) {
    return call_json("read_attachment_preview", {{"req", {{"project_id", id}, {"path", path}, {"mime", mime}}}});
  }

  fs::path root;
  std::string id;
  FakeOpener opener;
};

// Gives the error text, or the answer with "answered " before it. An unexpected success therefore
// fails the comparison and shows what came back.
std::string error_of(const ipc::CommandResult& r) { return r ? "answered " + *r : r.error(); }

}  // namespace

TEST_F(FileCommands, SaveUploadNamesAndRefusals) {
  // Matches a lower-case version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a
  // or b.
  const std::string uuid = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";
  // The suffix comes from the last part of the file name, not from the type: "x.exe" sent as
  // image/png keeps ".exe". Names without an extension, which include ".png" and "..", get ".png"
  // even when the type is image/gif. A trailing dot counts as an extension, so "dir.v2/shot." is
  // stored with a bare ".". Types are compared exactly, so "image/PNG" and "image/jpg" are
  // refused. The good data "aGk=" decodes to "hi".
  struct Case {
    const char* filename;
    const char* mime;
    const char* data;
    const char* want_suffix;  // of the stored name, or nullptr
    std::string want_error;
  } cases[] = {
      {"a.png", "image/PNG", "aGk=", nullptr, "unsupported image mime: image/PNG"},
      {"a.png", "image/jpg", "aGk=", nullptr, "unsupported image mime: image/jpg"},
      {"Photo.JPG", "image/jpeg", "aGk=", ".JPG", ""},
      {"clip", "image/png", "aGk=", ".png", ""},
      {".png", "image/png", "aGk=", ".png", ""},
      {"..", "image/gif", "aGk=", ".png", ""},
      {"x.exe", "image/png", "aGk=", ".exe", ""},
      {"dir.v2/shot.", "image/webp", "aGk=", ".", ""},
      {"a.png", "image/png", "aGk", nullptr, "invalid base64: Invalid padding"},
      {"a.png", "image/png", "aGk=\n", nullptr, "invalid base64: Invalid symbol 10, offset 4."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.filename) + " " + c.mime);
    auto r = upload(c.filename, c.mime, c.data);
    // A null suffix marks a row that must be refused, and want_error is read only for those rows.
    if (!c.want_suffix) {
      EXPECT_EQ(error_of(r), c.want_error);
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    auto answer = *util::parse_json(*r);
    std::string path = answer["path"];
    EXPECT_EQ(answer["mime"], c.mime);
    std::string suffix = c.want_suffix;
    EXPECT_TRUE(std::regex_match(path, std::regex("\\.cache/attachments/" + uuid + "\\..*"))) << path;
    EXPECT_TRUE(path.ends_with(suffix)) << path;
    // The pattern and ends_with alone would let extra characters stand between the UUID and the
    // suffix, so the length is fixed too. For ".JPG" it is 19 for the folder, 36 for the UUID and
    // 4 for the suffix, 59 in all.
    EXPECT_EQ(path.size(), std::string(".cache/attachments/").size() + 36 + suffix.size()) << path;
    EXPECT_EQ(read_file(root / path), "hi");
  }

  // Empty data is valid Base64 and is stored as a file of zero bytes, not refused.
  auto empty = upload("e.png", "image/png", "");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(fs::file_size(root / util::parse_json(*empty)->at("path").get<std::string>()), 0u);

  // The type is checked before the project is looked up.
  EXPECT_EQ(error_of(upload("a.png", "image/bmp", "aGk=", "nope")), "unsupported image mime: image/bmp");
  // With a supported type, the same unknown project gets as far as the lookup and is reported
  // there.
  EXPECT_EQ(error_of(upload("a.png", "image/png", "aGk=", "nope")), "project not found");
}

// The limit is 50 * 1024 * 1024 = 52428800 bytes, and that exact size still passes. Both inputs
// encode to 69905068 characters and differ only in padding, so a limit taken from the encoded
// length alone could not tell them apart.
TEST_F(FileCommands, SaveUploadSizeLimit) {
  EXPECT_EQ(error_of(upload("big.png", "image/png", zeros_base64(52428801))), "attachment exceeds 50MB limit");
  auto exact = upload("big.png", "image/png", zeros_base64(52428800));
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(fs::file_size(root / util::parse_json(*exact)->at("path").get<std::string>()), 52428800u);
}

TEST_F(FileCommands, SaveUploadMakesTheFolderBeforeDecoding) {
  // "QUJD" is a complete group, and the fifth character is left alone. One character holds only
  // six bits, too few for a byte, so the length itself is invalid.
  EXPECT_EQ(error_of(upload("a.png", "image/png", "QUJDR")), "invalid base64: Invalid input length: 5");
  EXPECT_TRUE(fs::is_directory(root / ".cache/attachments"));
}

// The link is in place before the upload, so the folder's path looks right and only following it
// shows that it leaves the project. The outside folder must stay empty, which means the refusal
// comes before anything is written.
TEST_F(FileCommands, SaveUploadRefusesAnAttachmentFolderLinkedOutside) {
  fs::path outside = dir.path() / "outside";
  fs::create_directories(outside);
  fs::create_directories(root / ".cache");
  fs::create_directory_symlink(outside, root / ".cache/attachments");
  EXPECT_EQ(error_of(upload("a.png", "image/png", "aGk=")), "path escapes project sandbox");
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(FileCommands, ImportConflictsLimitsAndOrderOfChecks) {
  auto first = import("report.docx", "aGk=", "rename");
  ASSERT_TRUE(first) << first.error();
  // The answer is compared as raw text, so the key order and spacing are part of what is checked.
  EXPECT_EQ(*first, R"({"path":"report.docx","renamed":false})");
  // The same name again takes the rename path: the number goes before the extension, and "renamed"
  // tells the caller to use the returned path instead of the one it sent.
  auto second = import("report.docx", "aGk=", "rename");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, R"({"path":"report (1).docx","renamed":true})");
  EXPECT_EQ(read_file(root / "report (1).docx"), "hi");

  EXPECT_EQ(error_of(import("report.docx", "aGk=", "fail_if_exists")), "file already exists: report.docx");
  auto over = import("report.docx", "b2s=", "overwrite");
  ASSERT_TRUE(over) << over.error();
  // "b2s=" decodes to "ok", so the changed content proves that the old file was replaced and not
  // kept.
  EXPECT_EQ(read_file(root / "report.docx"), "ok");

  // The mode is looked at only once the data decoded.
  EXPECT_EQ(error_of(import("x.txt", "aGk", "Overwrite")), "invalid base64: Invalid padding");
  // Modes are matched with case, so "Overwrite" is not "overwrite". The data is valid here, which
  // lets the check of the mode be reached.
  EXPECT_EQ(error_of(import("x.txt", "aGk=", "Overwrite")), "unsupported on_conflict: Overwrite");

  // The size is one byte over 100 * 1024 * 1024 = 104857600. The mode is valid and the name is
  // free, so only the size can cause the refusal, and no partial file may remain.
  EXPECT_EQ(error_of(import("huge.bin", zeros_base64(104857601), "fail_if_exists")), "file exceeds 100MB limit");
  EXPECT_FALSE(fs::exists(root / "huge.bin"));
}

TEST_F(FileCommands, ListingsHideTheCacheAndAnswerSandboxTexts) {
  write_file(root / ".cache/attachments/x.png", "p");
  write_file(root / "a.txt", "a");
  write_file(root / "sub/b.txt", "b");
  // This folder really exists, so "../proj2" below is refused for leaving the project and not for
  // being absent. Its path also begins with the text of the project's root, which a plain prefix
  // comparison would accept.
  write_file(dir.path() / "proj2/c.txt", "c");

  auto index = call_json("list_project_files_cmd", {{"projectId", id}});
  ASSERT_TRUE(index) << index.error();
  auto parsed = *util::parse_json(*index);
  std::vector<std::string> paths;
  for (const auto& e : parsed["entries"]) paths.push_back(e["path"]);
  // Sorted because the test does not depend on the order of the index. Folders are entries of
  // their own, so "sub" appears beside "sub/b.txt".
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"a.txt", "sub", "sub/b.txt"}));
  EXPECT_EQ(parsed["truncated"], false);

  // An empty path means the project's root and is answered as ".". The order of the entries counts
  // here: the folder "sub" comes before the file "a.txt", although it sorts after it by name.
  auto listing = with_path("list_project_dir_cmd", "");
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_EQ(*util::parse_json(*listing),
            *util::parse_json(R"({"path":".","entries":[{"name":"sub","is_dir":true},{"name":"a.txt","is_dir":false}]})"));

  struct Case {
    const char* name;
    nlohmann::json args;
    const char* want;
  } cases[] = {
      {"list_project_dir_cmd", {{"projectId", id}, {"relativePath", "../proj2"}}, "path escapes project sandbox"},
      {"list_project_dir_cmd", {{"projectId", id}, {"relativePath", "missing/deeper"}}, "path does not exist"},
      {"list_project_dir_cmd", {{"projectId", id}, {"relativePath", "a.txt"}}, "not a directory"},
      {"list_project_dir_cmd", {{"projectId", "nope"}, {"relativePath", "."}}, "project not found"},
      {"list_project_dir_cmd", {{"projectId", id}},
       "invalid args `relativePath` for command `list_project_dir_cmd`: command list_project_dir_cmd missing required key "
       "relativePath"},
      {"list_project_files_cmd", {{"projectId", "nope"}}, "project not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(error_of(call_json(c.name, c.args)), c.want);
  }
}

// A project around the program's data folder (as the home folder is) shows
// neither the folder nor the keys and the database inside it.
TEST_F(FileCommands, ListingsOfAProjectAroundTheDataFolderLeaveItOut) {
  // Puts a file into the data folder, so the folder has something that a listing could give away.
  write_file(state->data_dir / "config.toml", "[api_keys]\n");
  auto home = call_json("create_project", {{"req", {{"name", "Home"}, {"root_path", dir.path().string()}}}});
  ASSERT_TRUE(home) << home.error();
  std::string home_id = util::parse_json(*home)->at("id");

  auto index = call_json("list_project_files_cmd", {{"projectId", home_id}});
  ASSERT_TRUE(index) << index.error();
  auto entries = util::parse_json(*index)->at("entries");
  std::vector<std::string> paths;
  for (const auto& e : entries) paths.push_back(e["path"]);
  // The fixture's "proj" is empty and lies inside this project, so it is the one entry left once
  // the data folder is skipped.
  EXPECT_EQ(paths, (std::vector<std::string>{"proj"}));

  auto listing = with_path("list_project_dir_cmd", ".", home_id);
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_EQ(*util::parse_json(*listing), *util::parse_json(R"({"path":".","entries":[{"name":"proj","is_dir":true}]})"));
  // Leaving the folder out of listings is not enough: asking for it by name is refused as well,
  // with the same text as a path outside the project.
  EXPECT_EQ(error_of(with_path("list_project_dir_cmd", "data", home_id)), "path escapes project sandbox");
}

TEST_F(FileCommands, AttachmentPreview) {
  write_file(root / ".cache/attachments/x.png", "hi");
  write_file(root / "docs/a.png", "hi");
  // The type in the data URL is the one requested, so x.png asked for as image/gif is answered as
  // image/gif. A leading "./" and backslashes are accepted, but ".." is judged after it is
  // resolved: ".cache/attachments/../y.png" starts with the right folder and is still refused.
  // docs/a.png exists, so its refusal comes from the folder rule.
  struct Case {
    const char* path;
    const char* mime;
    const char* want;  // the data URL, or the error text
    bool ok;
  } cases[] = {
      {".cache/attachments/x.png", "image/png", "data:image/png;base64,aGk=", true},
      {"./.cache/attachments/x.png", "image/gif", "data:image/gif;base64,aGk=", true},
      {".cache\\attachments\\x.png", "image/webp", "data:image/webp;base64,aGk=", true},
      {".cache/attachments/../y.png", "image/png", "attachment path must be under .cache/attachments/", false},
      {"docs/a.png", "image/png", "attachment path must be under .cache/attachments/", false},
      {".cache/attachments/x.png", "image/PNG", "unsupported image mime: image/PNG", false},
      {".cache/attachments/gone.png", "image/png",
       "attachment path error: No such file or directory (os error 2)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = preview(c.path, c.mime);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*util::parse_json(*r), c.want);
    } else {
      EXPECT_EQ(error_of(r), c.want);
    }
  }
}

TEST_F(FileCommands, AttachmentPreviewRefusesLinksOutOfTheRootAndOversizeFiles) {
  write_file(dir.path() / "secret.png", "s");
  fs::create_directories(root / ".cache/attachments");
  // The link itself lies in the allowed folder, so the rule on the path's text passes and the
  // refusal must come from the link's target.
  fs::create_symlink(dir.path() / "secret.png", root / ".cache/attachments/link.png");
  EXPECT_EQ(error_of(preview(".cache/attachments/link.png", "image/png")),
            "attachment path error: path escapes project sandbox");

  fs::path big = root / ".cache/attachments/big.png";
  write_file(big, "");
  // Growing the empty file gives it one byte more than the limit without building 50 MB of content
  // in memory.
  fs::resize_file(big, 52428801);
  EXPECT_EQ(error_of(preview(".cache/attachments/big.png", "image/png")), "attachment exceeds 50MB limit");
}

TEST_F(FileCommands, OpenAndRevealHandOverFileUris) {
  write_file(root / "my file.txt", "x");
  write_file(dir.path() / "x.txt", "outside");

  // A command that succeeds without a value answers the JSON text "null". A result holding an
  // error does not equal it, so these lines check success as well.
  EXPECT_EQ(with_path("open_project_file", "my file.txt"), "null");
  EXPECT_EQ(call_json("open_project_root", {{"projectId", id}}), "null");
  EXPECT_EQ(with_path("reveal_project_file", "./my file.txt"), "null");
  // The expected URI starts from the canonical root, because the temporary folder may itself be
  // reached through a link. The root is not percent-encoded here, so the comparison assumes a
  // temporary path that needs no encoding.
  std::string root_uri = "file://" + fs::canonical(root).string();
  EXPECT_EQ(opener.opened, (std::vector<std::string>{root_uri + "/my%20file.txt", root_uri}));
  EXPECT_EQ(opener.revealed, (std::vector<std::string>{root_uri + "/my%20file.txt"}));

  struct Case {
    const char* name;
    const char* relative;
    // Null means the fixture's project, through the empty string passed on below.
    const char* project;
    const char* want;
  } cases[] = {
      {"open_project_file", "../x.txt", nullptr, "path escapes project sandbox"},
      {"reveal_project_file", "../x.txt", nullptr, "path escapes project sandbox"},
      {"open_project_file", "missing/deeper.txt", nullptr, "path does not exist"},
      {"open_project_file", "a.txt", "nope", "project not found"},
      {"reveal_project_file", "a.txt", "nope", "project not found"},
      {"open_project_root", "", "nope", "project not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.relative);
    EXPECT_EQ(error_of(with_path(c.name, c.relative, c.project ? c.project : "")), c.want);
  }
  // The counts are still those of the successful calls, so none of the refused requests reached
  // the opener.
  EXPECT_EQ(opener.opened.size(), 2u);
  EXPECT_EQ(opener.revealed.size(), 1u);

  // The opener's own refusal text must reach the caller unchanged.
  opener.refusal = "no handler for text/plain";
  EXPECT_EQ(error_of(with_path("open_project_file", "my file.txt")), "no handler for text/plain");

  // Only the folder goes; the stored project stays. The error is therefore about the path and not
  // "project not found".
  fs::remove_all(root);
  EXPECT_EQ(error_of(call_json("open_project_root", {{"projectId", id}})), "path does not exist");
}

TEST_F(FileCommands, DesktopOpenerWithoutADesktopSession) {
  write_file(root / "a.txt", "x");
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  // With no opener in the context and no display variables, each command answers its own text for
  // a missing desktop. The file exists, so no path error can come first.
  ctx.opener = nullptr;
  EXPECT_EQ(error_of(with_path("open_project_file", "a.txt")), core::kNoDesktopOpenText);
  EXPECT_EQ(error_of(with_path("reveal_project_file", "a.txt")), core::kNoDesktopRevealText);
}
