/*
 * Exercises the checks that stop the AGENTS.md at a project's root from being written outside an
 * approved /init turn. The fixture gives each of its tests a fresh folder with an empty sub
 * directory, and guard() flattens the verdict to "ok" or the error text so that a table can hold
 * it. Between them the tests pin which spellings, links and parent folders count as the root file,
 * which refusal wins when several could apply, and the size limit.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tools/agents_md_guard.h"
#include "tools/context.h"
#include "support/temp_dir.h"

using namespace pennorak;
using namespace pennorak::tools;
namespace fs = std::filesystem;

namespace {

// Compared whole with the guard's errors, so a rewording in the guard has to be repeated here.
constexpr const char* kInitText = "AGENTS.md can only be written during /init; use /init or edit the file manually";
constexpr const char* kApprovalText = "AGENTS.md write requires confirm_agents_md approval in this /init turn";
constexpr const char* kSizeText = "AGENTS.md exceeds 8000 characters; compress before writing";

// Each "文" takes three bytes in UTF-8: chars(8000) is 24000 bytes, which a limit counted in bytes
// would refuse.
std::string chars(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += "文";
  return s;
}

TEST(AgentsMdName, OnlyTheRootNameInAnyCase) {
  // The name check trims and ignores case but resolves nothing, hence "./AGENTS.md" is no match
  // here while is_agents_md_path accepts "./agents.md".
  for (const char* yes : {"AGENTS.md", "agents.MD", "  Agents.Md\t"}) EXPECT_TRUE(is_agents_md_name(yes)) << yes;
  for (const char* no : {"./AGENTS.md", "sub/AGENTS.md", "AGENTS.md.bak", "AGENTS", ""})
    EXPECT_FALSE(is_agents_md_name(no)) << no;
}

class AgentsMdGuardTest : public ::testing::Test {
 protected:
  AgentsMdGuardTest() : root_(fs::canonical(dir_.path())) { fs::create_directory(root_ / "sub"); }

  std::string guard(std::string_view path, bool init, bool approved, std::optional<std::string> content = {}) {
    auto r = guard_agents_md_write(root_, path, init, approved,
                                   content ? std::optional<std::string_view>(*content) : std::nullopt);
    return r ? "ok" : r.error();
  }

  // Declared before root_, whose initialiser reads dir_.path(); members are built in declaration
  // order, so swapping the two would use an unbuilt folder.
  pennorak::testing::TempDir dir_;
  fs::path root_;
};

TEST_F(AgentsMdGuardTest, PathIsJudgedAsTheSandboxResolvesIt) {
  for (const char* yes : {"AGENTS.md", "./agents.md", " AGENTS.md\n"}) {
    auto r = is_agents_md_path(root_, yes);
    ASSERT_TRUE(r) << yes;
    EXPECT_TRUE(*r) << yes;
  }
  // Parent components are refused outright, even when they stay inside.
  for (const char* refused : {"sub/../AGENTS.md", "sub\\..\\AGENTS.md"}) {
    auto r = is_agents_md_path(root_, refused);
    ASSERT_FALSE(r) << refused;
    EXPECT_EQ(r.error().text(), "invalid path");
  }
  EXPECT_FALSE(*is_agents_md_path(root_, "sub/AGENTS.md"));
  EXPECT_FALSE(*is_agents_md_path(root_, "."));

  // A link to the root file is the root file.
  std::ofstream(root_ / "AGENTS.md") << "x";
  // The link's own name says nothing of AGENTS.md, so a true verdict can come only from resolving
  // it.
  fs::create_symlink(root_ / "AGENTS.md", root_ / "sub" / "alias.md");
  EXPECT_TRUE(*is_agents_md_path(root_, "sub/alias.md"));

  // A handler's form, without a plan, judges alike.
  ToolContext ctx;
  ctx.project_root = root_;
  for (const char* path : {"AGENTS.md", "./agents.md", "sub/AGENTS.md", "sub/alias.md", "sub/../AGENTS.md"})
    EXPECT_EQ(is_agents_md_path(ctx, path), is_agents_md_path(root_, path)) << path;
}

TEST_F(AgentsMdGuardTest, GuardChecksInOrder) {
  struct Case {
    const char* path;
    bool init;
    bool approved;
    std::optional<std::string> content;
    std::string expected;
  };
  // Approval without init still gets the init text, and the size counts only once both flags are
  // set. The 9000 characters under sub pass because the limit belongs to the root file alone.
  // Absent content skips the size check, and a bad path is refused even with both flags set.
  const Case cases[] = {
      {"notes.md", false, false, "x", "ok"},
      {"sub/AGENTS.md", false, false, chars(9000), "ok"},
      {"AGENTS.md", false, true, "x", kInitText},
      {"agents.md", true, false, "x", kApprovalText},
      {"AGENTS.md", true, true, chars(8001), kSizeText},
      {"AGENTS.md", true, true, chars(8000), "ok"},
      {"AGENTS.md", true, true, std::nullopt, "ok"},
      {"../AGENTS.md", true, true, "x", "invalid path"},
      {"", true, true, "x", "invalid path"},
      {"/etc/AGENTS.md", true, true, "x", "path escapes project sandbox"},
  };
  for (const auto& c : cases) EXPECT_EQ(guard(c.path, c.init, c.approved, c.content), c.expected) << c.path;
}

// Writers outside the planner (the script runtime) judge a path inside a
// folder AGENTS.md as the file; reading one is no special read.
TEST_F(AgentsMdGuardTest, APathInsideAFolderAgentsMdIsGuardedAsTheFile) {
  // The link points at the root itself, so dotlink/AGENTS.md/x lies below the root's AGENTS.md. No
  // such file or folder exists on disk here; the path alone decides.
  fs::create_directory_symlink(".", root_ / "dotlink");
  for (const char* p : {"AGENTS.md/index.html", "./agents.md/a/b.txt", "Agents.MD\\x", "dotlink/AGENTS.md/x"}) {
    EXPECT_EQ(guard(p, false, false), kInitText) << p;
    EXPECT_FALSE(*is_agents_md_path(root_, p)) << p;
  }
  // Only a root component counts, and it must match as a whole: AGENTS.mdx merely begins alike.
  EXPECT_EQ(guard("sub/AGENTS.md/x", false, false), "ok");
  EXPECT_EQ(guard("AGENTS.mdx/x", false, false), "ok");
}

TEST(AgentsMdSize, CountsCharactersNotBytes) {
  EXPECT_TRUE(check_agents_md_size(chars(8000)));
  auto over = check_agents_md_size(chars(8001));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), kSizeText);
}

}  // namespace
