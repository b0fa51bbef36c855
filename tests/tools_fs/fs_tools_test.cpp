#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/atomic_write.h"
#include "core/sandbox.h"
#include "support/folder_swap.h"
#include "support/own_name.h"
#include "support/temp_dir.h"
#include "tools/catalog.h"
#include "tools/fs/fs.h"

using namespace pennorak;
using namespace pennorak::tools;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

class FsToolsTest : public ::testing::Test {
 protected:
  FsToolsTest() {
    root_ = fs::canonical(dir_.path());
    ctx_.session_id = "s1";
    ctx_.project_root = root_;
  }

  void put(const fs::path& rel, std::string_view bytes) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel, std::ios::binary) << bytes;
  }
  std::string get(const fs::path& rel) {
    std::ifstream in(root_ / rel, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static std::string error_text(const ToolResult& r) { return r ? "OK " + r->dump() : r.error().text(); }

  // The sorted "name:is_dir" pairs of an fs_list answer.
  static std::vector<std::string> listing(const ToolResult& r) {
    std::vector<std::string> out;
    if (!r) return {"ERR " + r.error().text()};
    for (const auto& e : r->at("entries"))
      out.push_back(e.at("name").get<std::string>() + (e.at("is_dir").get<bool>() ? ":d" : ":f"));
    std::sort(out.begin(), out.end());
    return out;
  }

  pennorak::testing::TempDir dir_;
  fs::path root_;
  ToolContext ctx_;
};

TEST_F(FsToolsTest, ListDefaultsToTheRootAndReportsLinksAsNotFolders) {
  put("a.txt", "a");
  fs::create_directory(root_ / "sub");
  fs::create_directory_symlink(root_ / "sub", root_ / "linked");
  const std::vector<std::string> root_entries{"a.txt:f", "linked:f", "sub:d"};
  for (const char* args : {"{}", R"({"path":"."})", R"({"path":""})", R"({"path":7})", R"({"path":"sub/.."})", "[1]"})
    EXPECT_EQ(listing(fs_list(ctx_, json::parse(args))), root_entries) << args;

  auto result = fs_list(ctx_, json{{"path", "sub"}});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->dump(), R"({"entries":[]})");

  // A write under way is not shown; other hidden names are, a user's name
  // that merely starts like a temporary's too.
  put("sub/" + pennorak::testing::pending_name_in(root_ / "sub", "1-2-", "out.csv"), "half");
  put("sub/.env", "x");
  put("sub/" + std::string(util::kPendingPrefix) + "1-2-notes.txt", "user");
  auto seen = listing(fs_list(ctx_, json{{"path", "sub"}}));
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{".env:f", std::string(util::kPendingPrefix) + "1-2-notes.txt:f"}));
  auto found = fs_search(ctx_, json{{"query", "tmp"}});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->at("matches").size(), 1u) << found->dump();
}

TEST_F(FsToolsTest, ListRefusals) {
  put("a.txt", "a");
  EXPECT_EQ(error_text(fs_list(ctx_, json{{"path", "a.txt"}})), "execution error: Not a directory (os error 20)");
  EXPECT_EQ(error_text(fs_list(ctx_, json{{"path", "/etc"}})), "sandbox error: path escapes project sandbox");
  EXPECT_EQ(error_text(fs_list(ctx_, json{{"path", "no/such"}})), "sandbox error: path does not exist");
}

TEST_F(FsToolsTest, ReadReturnsTheBytesAsStored) {
  put("dir/bom.txt", "\xEF\xBB\xBFline1\r\nline2");
  auto result = fs_read(ctx_, json{{"path", "dir/bom.txt"}});
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (json{{"content", "\xEF\xBB\xBFline1\r\nline2"}}));
}

TEST_F(FsToolsTest, ReadRefusals) {
  put("latin1.txt", "caf\xE9 au lait");
  put("dir/x.txt", "x");
  const std::pair<json, std::string> cases[] = {
      {json{{"path", "latin1.txt"}}, "execution error: stream did not contain valid UTF-8"},
      {json::object(), "invalid args: path required"},
      {json{{"path", 3}}, "invalid args: path required"},
      // A parent component is refused even when it stays inside.
      {json{{"path", "dir/../dir/x.txt"}}, "sandbox error: invalid path"},
      {json{{"path", "missing.txt"}}, "sandbox error: No such file or directory (os error 2)"},
      {json{{"path", "dir"}}, "execution error: Is a directory (os error 21)"},
  };
  for (const auto& [args, expected] : cases) EXPECT_EQ(error_text(fs_read(ctx_, args)), expected) << args;
}

TEST_F(FsToolsTest, ReadAgentsMdAnswersWhetherItExists) {
  const json missing = {{"content", ""}, {"exists", false}, {"info", "AGENTS.md 尚未创建，属正常情况"}};
  for (const char* path : {"AGENTS.md", "agents.md", "./AGENTS.md", " AGENTS.md"})
    EXPECT_EQ(error_text(fs_read(ctx_, json{{"path", path}})), "OK " + missing.dump()) << path;
  // Only the file at the root is special.
  fs::create_directory(root_ / "sub");
  EXPECT_EQ(error_text(fs_read(ctx_, json{{"path", "sub/AGENTS.md"}})),
            "sandbox error: No such file or directory (os error 2)");

  fs::create_directory(root_ / "AGENTS.md");
  EXPECT_EQ(error_text(fs_read(ctx_, json{{"path", "AGENTS.md"}})), "OK " + missing.dump());
  fs::remove(root_ / "AGENTS.md");

  put("AGENTS.md", "# 规则");
  EXPECT_EQ(error_text(fs_read(ctx_, json{{"path", "AGENTS.md"}})), R"(OK {"content":"# 规则","exists":true})");
}

TEST_F(FsToolsTest, WriteCreatesFoldersAndTruncates) {
  auto result = fs_write(ctx_, json{{"path", "new/deep/file.txt"}, {"content", "héllo\r\n"}});
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(*result, (json{{"written", (root_ / "new/deep/file.txt").string()}}));
  EXPECT_EQ(get("new/deep/file.txt"), "héllo\r\n");

  ASSERT_TRUE(fs_write(ctx_, json{{"path", "new/deep/file.txt"}, {"content", ""}}));
  EXPECT_TRUE(fs::exists(root_ / "new/deep/file.txt"));
  EXPECT_EQ(get("new/deep/file.txt"), "");
}

TEST_F(FsToolsTest, WriteRefusals) {
  fs::create_directory(root_ / "folder");
  pennorak::testing::TempDir outside;
  fs::create_directory_symlink(outside.path(), root_ / "escape");
  const std::pair<json, std::string> cases[] = {
      {json{{"content", "x"}}, "invalid args: path required"},
      {json{{"path", "a.txt"}}, "invalid args: content required"},
      {json{{"path", "../a.txt"}, {"content", "x"}}, "invalid args: invalid path"},
      {json{{"path", ""}, {"content", "x"}}, "invalid args: invalid path"},
      {json{{"path", "/etc/x"}, {"content", "x"}}, "invalid args: path escapes project sandbox"},
      {json{{"path", "escape/x.txt"}, {"content", "x"}}, "invalid args: path escapes project sandbox"},
      {json{{"path", "folder"}, {"content", "x"}}, "execution error: Is a directory (os error 21)"},
  };
  for (const auto& [args, expected] : cases) EXPECT_EQ(error_text(fs_write(ctx_, args)), expected) << args;
  EXPECT_TRUE(fs::is_empty(outside.path()));

  // The system would stop at the NUL and write another file than the one
  // judged and locked.
  for (const std::string& path : {std::string("AGENTS.md\0", 10), std::string("nul\0x.txt", 9)}) {
    EXPECT_EQ(error_text(fs_write(ctx_, json{{"path", path}, {"content", "x"}})), "invalid args: invalid path");
    EXPECT_EQ(error_text(fs_read(ctx_, json{{"path", path}})), "sandbox error: invalid path");
  }
  EXPECT_FALSE(fs::exists(root_ / "AGENTS.md"));
  EXPECT_FALSE(fs::exists(root_ / "nul"));
}

TEST_F(FsToolsTest, WriteAgentsMdOnlyInAnApprovedInitTurn) {
  const std::string limit = [] {
    std::string s;
    for (int i = 0; i < 8000; ++i) s += "字";
    return s;
  }();
  struct Case {
    bool init;
    bool approved;
    std::string content;
    std::string expected;
  };
  const Case cases[] = {
      {false, false, "x",
       "invalid args: AGENTS.md can only be written during /init; use /init or edit the file manually"},
      {false, true, "x",
       "invalid args: AGENTS.md can only be written during /init; use /init or edit the file manually"},
      {true, false, "x", "invalid args: AGENTS.md write requires confirm_agents_md approval in this /init turn"},
      {true, true, limit + "x", "invalid args: AGENTS.md exceeds 8000 characters; compress before writing"},
  };
  for (const auto& c : cases) {
    ctx_.is_init_turn = c.init;
    ctx_.agents_md_approved = c.approved;
    EXPECT_EQ(error_text(fs_write(ctx_, json{{"path", "agents.MD"}, {"content", c.content}})), c.expected);
    EXPECT_FALSE(fs::exists(root_ / "agents.MD"));
  }
  // A link back to the root leads to the same file under another name.
  fs::create_directory_symlink(".", root_ / "dotlink");
  ctx_.is_init_turn = ctx_.agents_md_approved = false;
  EXPECT_EQ(error_text(fs_write(ctx_, json{{"path", "dotlink/AGENTS.md"}, {"content", "x"}})), cases[0].expected);
  EXPECT_FALSE(fs::exists(root_ / "AGENTS.md"));

  ctx_.is_init_turn = ctx_.agents_md_approved = true;
  ASSERT_TRUE(fs_write(ctx_, json{{"path", "AGENTS.md"}, {"content", limit}}));
  EXPECT_EQ(get("AGENTS.md"), limit);
}

TEST_F(FsToolsTest, SearchWalksEverythingByOwnName) {
  put("Reports/q1.txt", "");
  put("Reports/SalesReport.md", "");
  put(".cache/report-cache.bin", "");
  put("notes.txt", "");

  auto paths = [&](std::string_view query) {
    auto r = fs_search(ctx_, json{{"query", query}});
    EXPECT_TRUE(r);
    std::vector<std::string> out;
    for (const auto& m : r->at("matches"))
      out.push_back(m.at("path").get<std::string>() + (m.at("is_dir").get<bool>() ? ":d" : ":f"));
    return out;
  };
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };

  // Capitals match mixed case; entries inside a matching folder match only
  // by their own names; .cache is walked too.
  EXPECT_EQ(sorted(paths("REPORT")),
            (std::vector<std::string>{".cache/report-cache.bin:f", "Reports/SalesReport.md:f", "Reports:d"}));
  EXPECT_TRUE(paths("Reports/q1").empty());

  auto all = paths("");
  ASSERT_EQ(all.size(), 7u);
  EXPECT_EQ(all.front(), ":d");  // the root first, with an empty path
  auto folder = std::find(all.begin(), all.end(), "Reports:d");
  auto inside = std::find(all.begin(), all.end(), "Reports/q1.txt:f");
  EXPECT_LT(folder, inside);  // a folder before its contents

  EXPECT_EQ(error_text(fs_search(ctx_, json::object())), "invalid args: query required");
}

// The program's data folder under the root (the home folder as a project)
// is neither listed nor found, nor is anything inside it.
TEST_F(FsToolsTest, TheFencedDataFolderIsNeitherListedNorFound) {
  put(".local/share/app.data/config.toml", "[api_keys]\n");
  put(".local/share/app.data/pennorak.db", "");
  put(".local/share/other/config.toml", "");
  core::fence_off_folder(root_ / ".local/share/app.data");

  EXPECT_EQ(listing(fs_list(ctx_, json{{"path", ".local/share"}})), std::vector<std::string>{"other:d"});
  auto found = fs_search(ctx_, json{{"query", ""}});
  ASSERT_TRUE(found);
  for (const auto& m : found->at("matches"))
    EXPECT_EQ(m.at("path").get<std::string>().find("app.data"), std::string::npos) << m.dump();
  auto keys = fs_search(ctx_, json{{"query", "config"}});
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->at("matches"), json::parse(R"([{"is_dir":false,"path":".local/share/other/config.toml"}])"));
}

TEST_F(FsToolsTest, SearchLowerCasesFullUnicode) {
  put("İZMİR.txt", "");  // "İ" lower-cases to "i" + U+0307
  put("ΟΔΟΣ", "");       // a word-final capital sigma becomes "ς"
  auto count = [&](std::string_view query) { return fs_search(ctx_, json{{"query", query}})->at("matches").size(); };
  EXPECT_EQ(count("i\u0307zmi\u0307r"), 1u);
  EXPECT_EQ(count("İzmİr"), 1u);
  EXPECT_EQ(count("οδος"), 1u);
  EXPECT_EQ(count("ΟΔΟΣ"), 1u);
}

TEST(FsToolSpecs, FirstFiveRegistryEntriesAreTheFileTools) {
  auto registry = build_tool_registry();
  const char* names[] = {"fs_list", "fs_read", "fs_write", "fs_patch", "fs_search"};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(registry->specs[i].name, names[i]);
  EXPECT_EQ(registry->specs[0].parameters.dump(),
            R"({"properties":{"path":{"description":"Relative path, default '.'","type":"string"}},"type":"object"})");
  EXPECT_EQ(
      registry->specs[2].parameters.dump(),
      R"({"properties":{"content":{"type":"string"},"path":{"type":"string"}},"required":["path","content"],"type":"object"})");
  EXPECT_EQ(
      registry->specs[3].parameters.dump(),
      R"({"properties":{"edits":{"items":{"properties":{"new":{"description":"Replacement text","type":"string"},)"
      R"("old":{"description":"Exact substring to find","type":"string"},"replace_all":{"default":false,)"
      R"("description":"Replace every occurrence; default replaces only when old is unique","type":"boolean"}},)"
      R"("required":["old","new"],"type":"object"},"minItems":1,"type":"array"},"path":{"type":"string"}},)"
      R"("required":["path","edits"],"type":"object"})");
}

}  // namespace

TEST_F(FsToolsTest, ReadAndListNeverLeaveThroughASwappedFolder) {
  put("docs/a.txt", "inside");
  pennorak::testing::TempDir outside;
  std::ofstream(outside.path() / "a.txt") << "outside";
  std::ofstream(outside.path() / "secret-only") << "outside";
  fs::create_directory_symlink(outside.path(), root_ / "swap");

  pennorak::testing::FolderSwapper swapper(root_ / "docs", root_ / "swap");
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  while (std::chrono::steady_clock::now() < end && !HasFailure()) {
    auto read = fs_read(ctx_, json{{"path", "docs/a.txt"}});
    if (read) {
      ASSERT_EQ(read->at("content"), "inside");
    }
    auto listed = fs_list(ctx_, json{{"path", "docs"}});
    if (listed) {
      ASSERT_EQ(listed->dump().find("secret-only"), std::string::npos);
    }
    auto found = fs_search(ctx_, json{{"query", "secret"}});
    if (found) {
      ASSERT_EQ(found->at("matches"), json::array());
    }
  }
  swapper.stop();
  EXPECT_GT(swapper.swaps(), 0);
}
