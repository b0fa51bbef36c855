#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/temp_dir.h"
#include "tools/fs/fs.h"

using namespace pennorak;
using namespace pennorak::tools;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

class FsPatchTest : public ::testing::Test {
 protected:
  FsPatchTest() {
    root_ = fs::canonical(dir_.path());
    ctx_.session_id = "s1";
    ctx_.project_root = root_;
  }

  void put(const fs::path& rel, std::string_view bytes) { std::ofstream(root_ / rel, std::ios::binary) << bytes; }
  std::string get(const fs::path& rel) {
    std::ifstream in(root_ / rel, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  ToolResult patch(std::string_view path, std::string_view edits_json) {
    return fs_patch(ctx_, json{{"path", path}, {"edits", json::parse(edits_json)}});
  }
  // The model's view of an answer: the result, or the error as it reaches it.
  static std::string seen(const ToolResult& r) { return r ? r->dump() : structured_tool_error(r.error()).dump(); }

  pennorak::testing::TempDir dir_;
  fs::path root_;
  ToolContext ctx_;
};

TEST_F(FsPatchTest, AppliedEditsRewriteTheFile) {
  struct Case {
    const char* before;
    const char* edits;
    const char* after;
    int applied;
  };
  const Case cases[] = {
      // Each edit works on the text the previous one produced.
      {"alpha beta", R"([{"old":"alpha","new":"gamma"},{"old":"gamma beta","new":"done"}])", "done", 2},
      // Occurrences never overlap: "aa" is once in "aaa", twice in "aaaa".
      {"aaa", R"([{"old":"aa","new":"b"}])", "ba", 1},
      {"aaaa", R"([{"old":"aa","new":"b","replace_all":true}])", "bb", 2},
      // Inserted text is not searched again.
      {"x x x end", R"([{"old":"x","new":"xx","replace_all":true},{"old":"end","new":"END"}])", "xx xx xx END", 4},
      // A non-boolean replace_all counts as false.
      {"one", R"([{"old":"one","new":"two","replace_all":"yes"}])", "two", 1},
  };
  for (const auto& c : cases) {
    put("f.txt", c.before);
    auto r = patch("f.txt", c.edits);
    ASSERT_TRUE(r) << seen(r);
    EXPECT_EQ(*r, (json{{"applied", c.applied}, {"path", "f.txt"}}));
    EXPECT_EQ(get("f.txt"), c.after);
  }
}

TEST_F(FsPatchTest, AnyMissWritesNothingAndReportsEveryMiss) {
  const char* text = "dup dup\r\nunique";
  const std::pair<const char*, const char*> cases[] = {
      {R"([{"old":"dup","new":"x"}])",
       R"([{"hint":"include more surrounding context or set replace_all","matches":2,"old":"dup","reason":"multiple matches"}])"},
      // The second edit with the same old finds nothing left.
      {R"([{"old":"unique","new":"a"},{"old":"unique","new":"b"}])", R"([{"old":"unique","reason":"not found"}])"},
      // Only the middle edit misses; the others are not mentioned.
      {R"([{"old":"unique","new":"a"},{"old":"absent","new":"b"},{"old":"dup dup","new":"c"}])",
       R"([{"old":"absent","reason":"not found"}])"},
      // Line ends are not normalised.
      {R"([{"old":"dup\nunique","new":"z"}])", R"([{"old":"dup\nunique","reason":"not found"}])"},
  };
  for (const auto& [edits, missed] : cases) {
    put("f.txt", text);
    auto r = patch(".\\f.txt", edits);
    ASSERT_FALSE(r);
    json expected = {{"error", "fs_patch not applied"},
                     {"hint",
                      "No changes were written. Fix the missed edits (old must match the file exactly) and retry with "
                      "the full edit list."},
                     {"missed", json::parse(missed)},
                     {"path", ".\\f.txt"}};
    EXPECT_EQ(seen(r), expected.dump()) << edits;
    EXPECT_EQ(get("f.txt"), text);
  }

  put("empty.txt", "");
  auto empty = patch("empty.txt", R"([{"old":"a","new":"b"}])");
  ASSERT_FALSE(empty);
  EXPECT_EQ(structured_tool_error(empty.error()).at("missed").dump(), R"([{"old":"a","reason":"not found"}])");
}

TEST_F(FsPatchTest, ArgumentErrorsEndTheCallBeforeAnyWrite) {
  put("f.txt", "abc");
  const std::pair<json, std::string> cases[] = {
      {json{{"edits", json::array({{{"old", "a"}, {"new", "b"}}})}}, "invalid args: path required"},
      {json{{"path", "f.txt"}}, "invalid args: edits required"},
      {json{{"path", "f.txt"}, {"edits", json::array()}}, "invalid args: edits required"},
      {json{{"path", "f.txt"}, {"edits", {{"old", "a"}, {"new", "b"}}}}, "invalid args: edits required"},
      {json{{"path", "f.txt"}, {"edits", json::array({"a"})}}, "invalid args: each edit needs old"},
      {json{{"path", "f.txt"}, {"edits", json::array({{{"old", "a"}}})}}, "invalid args: each edit needs new"},
      // Fails even though the first edit would apply.
      {json::parse(R"({"path":"f.txt","edits":[{"old":"a","new":"x"},{"old":"","new":"y"}]})"),
       "invalid args: edit old must not be empty"},
      {json::parse(R"({"path":"f.txt","edits":[{"old":"a","new":"x"},{"old":"b","new":"b"}]})"),
       "invalid args: edit old and new are identical"},
      {json::parse(R"({"path":"a/../f.txt","edits":[{"old":"a","new":"x"}]})"), "invalid args: invalid path"},
      // A missing file is the system's text, not a sandbox refusal.
      {json::parse(R"({"path":"gone.txt","edits":[{"old":"a","new":"x"}]})"),
       "execution error: No such file or directory (os error 2)"},
  };
  for (const auto& [args, expected] : cases) {
    auto r = fs_patch(ctx_, args);
    ASSERT_FALSE(r) << args;
    EXPECT_EQ(r.error().text(), expected) << args;
  }
  EXPECT_EQ(get("f.txt"), "abc");

  put("bad.txt", "caf\xE9");
  EXPECT_EQ(patch("bad.txt", R"([{"old":"caf","new":"x"}])").error().text(),
            "execution error: stream did not contain valid UTF-8");
}

TEST_F(FsPatchTest, AgentsMdIsGuardedAndSizeChecked) {
  // Refused by the guard before the (missing) file is read.
  EXPECT_EQ(patch("AGENTS.md", R"([{"old":"a","new":"b"}])").error().text(),
            "invalid args: AGENTS.md can only be written during /init; use /init or edit the file manually");

  std::string text;
  for (int i = 0; i < 7999; ++i) text += "规";
  text += "X";
  put("AGENTS.md", text);
  ctx_.is_init_turn = ctx_.agents_md_approved = true;
  EXPECT_EQ(patch("AGENTS.md", R"([{"old":"X","new":"YZ"}])").error().text(),
            "invalid args: AGENTS.md exceeds 8000 characters; compress before writing");
  EXPECT_EQ(get("AGENTS.md"), text);

  auto r = patch("./AGENTS.md", R"([{"old":"X","new":"Y"}])");
  ASSERT_TRUE(r) << seen(r);
  EXPECT_EQ(get("AGENTS.md").back(), 'Y');
}

}  // namespace
