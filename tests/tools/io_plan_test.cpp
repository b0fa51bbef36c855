/*
 * Checks the planning step that works out which project paths a tool call will read or write.
 * plan_tool_io takes the registry, the context, a tool name and JSON arguments, and gives an
 * IoPlan or an error; the fixture turns either into one string that tables can compare. Further
 * tests cover the guard on AGENTS.md, the reuse of a plan's resolutions through ToolContext, and
 * scratch folders that depend on the turn. The last two suites work without the fixture: one asks
 * for a rule for each registered tool, the other checks what a turn scope takes over from its
 * context.
 */
#include "tools/io_plan.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/scratch.h"
#include "support/temp_dir.h"
#include "tools/catalog.h"

using namespace pennorak;
using namespace pennorak::tools;
using core::IoAccess;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Holds a project with one file and one folder. Most paths named in the tables do not exist on
// disk, since a plan can be made for a file that is not there.
class IoPlanTest : public ::testing::Test {
 protected:
  IoPlanTest() {
    root_ = fs::canonical(dir_.path());
    fs::create_directories(root_ / "docs");
    std::ofstream(root_ / "notes.txt") << "n";
    // The project and session ids differ on purpose: planned paths are owned by "sess-1", while
    // scratch folder names are made from "scratch-1". A mix-up of the two would show in the
    // expected values.
    ctx_.project_id = "sess-1";
    ctx_.session_id = "scratch-1";
    ctx_.turn_id = "turn-1";
    ctx_.project_root = root_;
  }

  // "R a | W b | T c" for Read, Write (one file) and WriteTree.
  static std::string describe(const IoPlan& plan) {
    // Entries keep the order of the plan, so the expected strings pin that order too. An empty
    // plan gives an empty string.
    std::string out;
    for (const auto& p : plan.paths) {
      if (!out.empty()) out += " | ";
      out += p.access == IoAccess::Read ? "R " : p.access == IoAccess::Write ? "W " : "T ";
      out += p.path;
    }
    return out;
  }

  // A refusal comes back as its error text and a plan as its description, so one expected string
  // covers both. `args` must be valid JSON, or the parse throws and the test fails there.
  std::string plan_text(std::string_view name, std::string_view args) {
    auto plan = plan_tool_io(*registry_, ctx_, name, json::parse(args));
    if (!plan) return plan.error().text();
    return describe(*plan);
  }

  pennorak::testing::TempDir dir_;
  fs::path root_;
  ToolContext ctx_;
  std::shared_ptr<const ToolRegistry> registry_ = build_tool_registry();
};

// The pointers refer to string literals, so rows need no ownership; text known only at run time is
// compared outside the tables.
struct PlanCase {
  const char* name;
  const char* args;
  const char* expected;
};

TEST_F(IoPlanTest, PlansOfEveryRule) {
  const std::string skill = core::skill_run_scratch_dir("scratch-1");
  // Some rows rest on small rules. For office_convert, a/b.Ppt has an old ending in any case, so
  // its stem gains "-converted" and the new ending: a/b-converted.pptx; .doc has no stem and plans
  // only the read. For markdown_to_html, "site" has no HTML ending and is taken as a folder,
  // giving site/index.html and site/assets, while report.HTML is the page itself and its assets
  // folder lies beside it. Array items of the wrong type are skipped, as the 1 in pdf_merge and
  // the bare "b.csv" in data_query are.
  const PlanCase cases[] = {
      // Tools that touch no path, whatever their arguments.
      {"fs_list", R"({"path":"../../etc"})", ""},
      {"fs_search", R"({"query":"x"})", ""},
      {"clarify_ask", "{}", ""},
      {"skill_read", R"({"path":"/etc/passwd"})", ""},
      {"web_search", "{}", ""},
      {"web_extract", "{}", ""},
      {"typst_list_templates", "{}", ""},
      {"typst_read_template", "{}", ""},
      {"markdown_list_templates", "{}", ""},
      {"markdown_read_template", "{}", ""},
      // Path normalisation into lock keys.
      {"fs_read", R"({"path":"  notes.txt  "})", "R notes.txt"},
      {"fs_read", R"({"path":"docs\\a.md"})", "R docs/a.md"},
      {"fs_read", R"({"path":"."})", "R ."},
      {"fs_write", R"({"path":"new/dir/file.txt"})", "W new/dir/file.txt"},
      {"fs_patch", R"({"path":"./notes.txt"})", "W notes.txt"},
      {"office_read_to_markdown", R"({"path":"a.docx"})", "R a.docx"},
      {"excel_read", R"({"path":"a.xlsx"})", "R a.xlsx"},
      {"excel_write", R"({"path":"a.xlsx"})", "W a.xlsx"},
      {"excel_describe", R"({"path":"a.xlsx"})", "R a.xlsx"},
      {"excel_normalize", R"({"path":"a.xlsx","out_path":"b.xlsx"})", "R a.xlsx | W b.xlsx"},
      {"xlsx_recalc", R"({"path":"a.xlsx"})", "R a.xlsx"},
      {"pdf_render_pages", R"({"path":"a.pdf"})", "R a.pdf"},
      {"pdf_read", R"({"path":"a.pdf"})", "R a.pdf"},
      {"pdf_rotate", R"({"path":"a.pdf","out_path":"b.pdf"})", "R a.pdf | W b.pdf"},
      {"pdf_delete_pages", R"({"path":"a.pdf","out_path":"b.pdf"})", "R a.pdf | W b.pdf"},
      {"html_to_pdf", R"({"path":"a.html","out_path":"b.pdf"})", "R a.html | W b.pdf"},
      {"typst_to_pdf", R"({"path":"a.typ","out_path":"b.pdf"})", "R a.typ | W b.pdf"},
      // Legacy conversion output.
      {"office_convert", R"({"path":"report.doc"})", "R report.doc | W report-converted.docx"},
      {"office_convert", R"({"path":"a/b.Ppt"})", "R a/b.Ppt | W a/b-converted.pptx"},
      {"office_convert", R"({"path":"docs\\old.XLS"})", "R docs/old.XLS | W docs/old-converted.xlsx"},
      {"office_convert", R"({"path":"a.docx"})", "R a.docx"},
      {"office_convert", R"({"path":".doc"})", "R .doc"},
      {"office_convert", R"({"path":"a.doc","out_path":"x.pdf"})", "R a.doc | W x.pdf"},
      // Packages.
      {"ooxml_unpack", R"({"path":"a.docx","out_dir":"u"})", "R a.docx | T u"},
      {"ooxml_pack", R"({"dir":"d","out_path":"o.docx","original":"a.docx"})", "T d | W o.docx | R a.docx"},
      {"ooxml_pack", R"({"dir":"d","out_path":"o.docx","original":5})", "T d | W o.docx"},
      {"docx_comment", R"({"dir":"d"})", "T d"},
      {"docx_accept_changes", R"({"path":"a.docx"})", "R a.docx | W a.docx"},
      {"docx_accept_changes", R"({"path":"a.docx","out_path":"b.docx"})", "R a.docx | W b.docx"},
      {"docx_extract_table", R"({"path":"a.docx","out_dir":"t"})", "R a.docx | T t"},
      // Arrays of inputs.
      {"pdf_merge", R"({"inputs":[1,"a.pdf","b.pdf"],"out_path":"m.pdf"})", "R a.pdf | R b.pdf | W m.pdf"},
      {"image_read", R"({"paths":["a.png",null,"b.png"]})", "R a.png | R b.png"},
      {"image_info", R"({"paths":[]})", ""},
      {"data_query", R"({"sources":[{"path":"a.csv"},"b.csv"]})", "R a.csv | W query_result.csv"},
      {"data_query", R"({"sources":[],"out_path":"r/out.csv"})", "W r/out.csv"},
      // Split modes: exact "burst" only.
      {"pdf_split", R"({"path":"a.pdf","mode":"burst"})", "R a.pdf"},
      {"pdf_split", R"({"path":"a.pdf","mode":"burst","out_dir":"p"})", "R a.pdf | T p"},
      {"pdf_split", R"({"path":"a.pdf","mode":"Burst","out_dir":"p","out_path":"o.pdf"})", "R a.pdf | W o.pdf"},
      // Markdown export output and its assets folder.
      {"markdown_to_html", R"({"path":"a.md","out_path":"site"})", "R a.md | W site/index.html | T site/assets"},
      {"markdown_to_html", R"({"path":"a.md","out_path":"site/"})", "R a.md | W site/index.html | T site/assets"},
      {"markdown_to_html", R"({"path":"a.md","out_path":"report.HTML"})", "R a.md | W report.HTML | T assets"},
      // Download folder normalisation.
      {"image_download", "{}", "T images"},
      {"image_download", R"({"dir":null})", "T images"},
      {"image_download", R"({"dir":7})", "T images"},
      {"image_download", R"({"dir":"  "})", "T images"},
      {"image_download", R"({"dir":"./photos/"})", "T photos"},
      {"image_download", R"({"dir":"a\\b"})", "T a/b"},
      {"image_download", R"({"dir":"x/.cache"})", "T x/.cache"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plan_text(c.name, c.args), c.expected) << c.name << " " << c.args;
  }
  // The scratch folder is planned even without arguments, and it comes ahead of the script that is
  // read. Its name is computed at run time, which keeps these two out of the table.
  EXPECT_EQ(plan_text("skill_run", "{}"), "T " + skill);
  EXPECT_EQ(plan_text("skill_run", R"({"path":"s.js"})"), "T " + skill + " | R s.js");
}

TEST_F(IoPlanTest, RefusalsNameTheArgumentOrRule) {
  // A ".." is refused wherever it stands: a/../b.txt would stay inside the project and still
  // fails. The backslashes in the skill-run row show that the ban on that folder applies after
  // separators are normalised. For image_download only a leading .cache is refused, as x/.cache is
  // planned in the test above. Tool names must match exactly, so a capital letter or a trailing
  // space finds no rule.
  const PlanCase cases[] = {
      {"fs_read", "{}", "invalid args: path required"},
      {"fs_read", R"({"path":1})", "invalid args: path required"},
      {"fs_read", R"(["notes.txt"])", "invalid args: path required"},
      {"fs_read", R"({"path":"a/../b.txt"})", "sandbox error: invalid path"},
      {"fs_read", R"({"path":"   "})", "sandbox error: invalid path"},
      {"fs_read", R"({"path":"/etc/hosts"})", "sandbox error: path escapes project sandbox"},
      {"pdf_merge", R"({"inputs":"a.pdf","out_path":"m.pdf"})", "invalid args: inputs required"},
      {"pdf_merge", R"({"inputs":["a.pdf"]})", "invalid args: out_path required"},
      {"image_info", "{}", "invalid args: paths required"},
      {"data_query", R"({"sources":{"path":"a.csv"}})", "invalid args: sources required"},
      {"docx_extract_table", R"({"path":"a.docx"})", "invalid args: out_dir required"},
      {"docx_comment", "{}", "invalid args: dir required"},
      {"markdown_to_html", R"({"path":"a.md"})", "invalid args: out_path required"},
      {"markdown_to_html", R"({"path":"a.md","out_path":"x\\.cache\\skill-run\\o.html"})",
       "invalid args: 禁止写入 .cache/skill-run/，请使用项目目录内路径"},
      {"office_convert", "{}", "invalid args: path required"},
      {"image_download", R"({"dir":"."})",
       "invalid args: dir must not be the project root; use a subfolder (default 'images')"},
      {"image_download", R"({"dir":"./"})",
       "invalid args: dir must not be the project root; use a subfolder (default 'images')"},
      {"image_download", R"({"dir":"a/../b"})", "invalid args: dir must be a project-relative folder without '..'"},
      {"image_download", R"({"dir":"/tmp/x"})", "invalid args: dir must be a project-relative folder without '..'"},
      {"image_download", R"({"dir":".cache"})",
       "invalid args: dir must not be under .cache/ (those files are hidden from the workspace)"},
      {"image_download", R"({"dir":".cache/img"})",
       "invalid args: dir must not be under .cache/ (those files are hidden from the workspace)"},
      {"Fs_read", R"({"path":"a"})", "execution error: io_plan missing for tool: Fs_read"},
      {"pdf_read ", R"({"path":"a"})", "execution error: io_plan missing for tool: pdf_read "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plan_text(c.name, c.args), c.expected) << c.name << " " << c.args;
  }
}

TEST_F(IoPlanTest, LinkOutOfTheProjectIsRefused) {
  // The path text looks harmless here; only following the link shows that it leaves the project.
  fs::create_directory_symlink("/tmp", root_ / "out");
  EXPECT_EQ(plan_text("fs_read", R"({"path":"out/x"})"), "sandbox error: path escapes project sandbox");
  // The link itself is the target this time, and writing to it would act on the folder it points
  // to.
  EXPECT_EQ(plan_text("fs_write", R"({"path":"out"})"), "sandbox error: path escapes project sandbox");
}

TEST_F(IoPlanTest, NoToolWritesAgentsMdOutsideInit) {
  std::ofstream(root_ / "AGENTS.md") << "mine";
  // A link to "." leads back to the project root, so dotlink/AGENTS.md and
  // dotlink/dotlink/AGENTS.md are the same file as AGENTS.md. Comparing the argument's text alone
  // would miss them.
  fs::create_directory_symlink(".", root_ / "dotlink");
  fs::create_symlink("AGENTS.md", root_ / "alias.md");
  const std::string refused =
      "invalid args: AGENTS.md can only be written during /init; use /init or edit the file manually";
  // "%" marks where each target goes. The expected field stays empty because all rows are compared
  // with `refused`.
  const PlanCase writers[] = {
      {"data_query", R"({"sources":[],"sql":"select 1","out_path":"%"})", ""},
      {"excel_normalize", R"({"path":"a.xlsx","out_path":"%"})", ""},
      {"ooxml_pack", R"({"dir":"d","out_path":"%"})", ""},
      {"docx_accept_changes", R"({"path":"a.docx","out_path":"%"})", ""},
      {"docx_accept_changes", R"({"path":"%"})", ""},
      {"pdf_rotate", R"({"path":"a.pdf","out_path":"%"})", ""},
      {"pdf_merge", R"({"inputs":["a.pdf"],"out_path":"%"})", ""},
      {"pdf_split", R"({"path":"a.pdf","out_path":"%"})", ""},
      {"typst_to_pdf", R"({"path":"a.typ","out_path":"%"})", ""},
      {"fs_write", R"({"path":"%"})", ""},
  };
  // Covers the plain name, another letter case, a path through the folder link, a repeated one,
  // and a file link with an unrelated name.
  for (const char* target : {"AGENTS.md", "agents.MD", "dotlink/AGENTS.md", "./dotlink/dotlink/AGENTS.md", "alias.md"}) {
    for (const auto& c : writers) {
      std::string args = c.args;
      // Replaces the first "%" only, so a row holds exactly one. A row without it would make
      // replace() throw, as find() would give npos.
      args.replace(args.find('%'), 1, target);
      EXPECT_EQ(plan_text(c.name, args), refused) << c.name << " " << args;
    }
  }
  // Reading it stays allowed; at /init with approval the write is planned.
  EXPECT_EQ(plan_text("pdf_rotate", R"({"path":"dotlink/AGENTS.md","out_path":"b.pdf"})"), "R AGENTS.md | W b.pdf");
  // An init turn alone is not enough: the message changes from "only during /init" to a request
  // for approval. Only with both flags set is the write planned, under the resolved key AGENTS.md
  // and not the dotlink spelling.
  ctx_.is_init_turn = true;
  EXPECT_EQ(plan_text("data_query", R"({"sources":[],"sql":"x","out_path":"dotlink/AGENTS.md"})"),
            "invalid args: AGENTS.md write requires confirm_agents_md approval in this /init turn");
  ctx_.agents_md_approved = true;
  EXPECT_EQ(plan_text("fs_write", R"({"path":"dotlink/AGENTS.md"})"), "W AGENTS.md");
}

// A folder named AGENTS.md, made by a write below it, would block the
// instruction file: writes there are guarded as the file is.
TEST_F(IoPlanTest, NoToolMakesAFolderNamedAgentsMd) {
  fs::create_directory_symlink(".", root_ / "dotlink");
  std::ofstream(root_ / "a.md") << "# a";
  const std::string refused =
      "invalid args: AGENTS.md can only be written during /init; use /init or edit the file manually";
  // Given to markdown_to_html, "AGENTS.md" has no HTML ending and would mean AGENTS.md/index.html,
  // so a folder of that name would be made. The other spellings add a trailing slash, a link,
  // another case, a backslash and a deeper page.
  for (const char* out : {"AGENTS.md", "./AGENTS.md", "agents.md", "AGENTS.md/", "dotlink/AGENTS.md",
                          "Agents.MD\\x", "AGENTS.md/sub/page.html"}) {
    SCOPED_TRACE(out);
    // Building the arguments as JSON and dumping them escapes the backslash in "Agents.MD\\x",
    // which pasting into a literal would not do.
    json args = {{"path", "a.md"}, {"out_path", out}, {"profile", "report"}};
    EXPECT_EQ(plan_text("markdown_to_html", args.dump()), refused);
    EXPECT_EQ(plan_text("fs_write", json{{"path", std::string(out) + "/x.txt"}}.dump()), refused);
  }
  // The guard covers the name at the project root only, so the same folder below sub is planned as
  // usual.
  EXPECT_EQ(plan_text("fs_write", R"({"path":"sub/AGENTS.md/x.txt"})"), "W sub/AGENTS.md/x.txt");
  // The whole path component has to match; a longer name that merely begins with AGENTS.md is
  // free.
  EXPECT_EQ(plan_text("fs_write", R"({"path":"AGENTS.md.d/x.txt"})"), "W AGENTS.md.d/x.txt");
  EXPECT_FALSE(fs::exists(root_ / "AGENTS.md"));
}

TEST_F(IoPlanTest, FailureDropsEarlierEntriesAndOwnerIsTheSession) {
  // The input a.pdf is acceptable and comes first, then out_path fails. The result holds the error
  // alone, so no caller can take locks for half a plan.
  auto bad = plan_tool_io(*registry_, ctx_, "pdf_merge", json::parse(R"({"inputs":["a.pdf"],"out_path":"../x.pdf"})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "sandbox error: invalid path");

  auto good = plan_tool_io(*registry_, ctx_, "fs_read", json::parse(R"({"path":"notes.txt"})"));
  ASSERT_TRUE(good);
  // The owner in the entry is project_id, "sess-1", and not session_id.
  EXPECT_EQ(good->paths, (std::vector<core::PlannedPath>{{"sess-1", "notes.txt", IoAccess::Read}}));
  EXPECT_FALSE(good->needs_turn_scope);
}

// The handler's resolution of a planned text is the plan's; any other text,
// or the same text by the other resolver, is resolved as before.
TEST_F(IoPlanTest, HandlersReuseThePlansResolution) {
  auto read = plan_tool_io(*registry_, ctx_, "fs_read", json::parse(R"({"path":"notes.txt"})"));
  ASSERT_TRUE(read);
  ToolContext call = ctx_;
  // The context keeps a plain pointer to the plan, so the plan has to outlive the calls made
  // through it.
  call.plan = &*read;
  EXPECT_EQ(call.read_path("notes.txt"), core::resolve_read_path(root_, "notes.txt"));
  EXPECT_EQ(call.project_key("notes.txt"), core::resolve_project_path(root_, "notes.txt"));
  auto write = plan_tool_io(*registry_, ctx_, "fs_write", json::parse(R"({"path":"docs/new.txt"})"));
  ASSERT_TRUE(write);
  call.plan = &*write;
  EXPECT_EQ(call.write_path("docs/new.txt"), core::resolve_write_path(root_, "docs/new.txt"));

  // With real plans, reuse and a fresh resolution give the same answer. These made-up targets
  // could come from no resolver, so seeing them proves the plan was used.
  IoPlan planted;
  // The flag tells which resolver made the entry: true answers read_path and false answers
  // write_path.
  planted.resolutions.push_back({"notes.txt", true, "/planned"});
  planted.resolutions.push_back({"gone.txt", false, "/planned-new"});
  call.plan = &planted;
  // Paths pair with resolutions in order, so gone.txt, the second resolution, gets the second key.
  // Filling them in after call.plan was set works because the context points at `planted`.
  planted.paths = {{"sess-1", "planned-key", IoAccess::Read}, {"sess-1", "planned-new-key", IoAccess::Write}};
  EXPECT_EQ(call.project_key("gone.txt"), "planned-new-key");
  EXPECT_EQ(call.project_key("docs/other.txt"), core::resolve_project_path(root_, "docs/other.txt"));
  EXPECT_EQ(call.read_path("notes.txt"), fs::path("/planned"));
  EXPECT_EQ(call.write_path("gone.txt"), fs::path("/planned-new"));
  // notes.txt is planted for reading only, so asking for a write path resolves it again.
  EXPECT_EQ(call.write_path("notes.txt"), core::resolve_write_path(root_, "notes.txt"));
  // The text must match to the letter; one leading space is enough to pass the plan by.
  EXPECT_EQ(call.read_path(" notes.txt"), core::resolve_read_path(root_, " notes.txt"));
  EXPECT_EQ(call.read_path("gone.txt"), core::resolve_read_path(root_, "gone.txt"));
}

TEST_F(IoPlanTest, ScratchFoldersNeedTurnContext) {
  auto skill = plan_tool_io(*registry_, ctx_, "skill_run", json::object());
  ASSERT_TRUE(skill);
  EXPECT_TRUE(skill->needs_turn_scope);

  // A copy without a turn id, so the fixture's context stays usable.
  ToolContext bare = ctx_;
  bare.turn_id.clear();
  // Refused before the path is even looked at.
  auto refused = plan_tool_io(*registry_, bare, "skill_run", json::parse(R"({"path":"../x"})"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "execution error: skill_run requires turn context for scratch workspace");
  // The folder is normally derived from the turn when out_dir is absent, so without a turn there
  // is nothing to derive it from.
  auto unpack = plan_tool_io(*registry_, bare, "ooxml_unpack", json::parse(R"({"path":"a.docx"})"));
  ASSERT_FALSE(unpack);
  EXPECT_EQ(unpack.error().text(), "execution error: ooxml_unpack without out_dir requires turn context");
}

TEST_F(IoPlanTest, UnpackFolderFollowsTurnAndSourceTextAsWritten) {
  // Plans an unpack without out_dir and returns the folder chosen for it. It changes the turn id
  // in the fixture's context, so each call states its own turn.
  auto folder = [&](std::string_view turn, std::string_view source) {
    ctx_.turn_id = std::string(turn);
    auto plan = plan_tool_io(*registry_, ctx_, "ooxml_unpack", json{{"path", source}});
    EXPECT_TRUE(plan);
    EXPECT_EQ(plan->paths.size(), 2u);
    // Holds for " a.docx" as well: the planned read is trimmed to a.docx.
    EXPECT_EQ(plan->paths[0].path, "a.docx");
    EXPECT_EQ(plan->paths[1].access, IoAccess::WriteTree);
    return plan->paths[1].path;
  };
  std::string first = folder("t1", "a.docx");
  EXPECT_EQ(first, core::ooxml_work_dir("scratch-1", "t1", "a.docx"));
  EXPECT_TRUE(first.starts_with(".cache/ooxml/"));
  // Repeating a call in the same turn must lead to the same folder, while another turn gets a
  // separate one.
  EXPECT_EQ(folder("t1", "a.docx"), first);
  EXPECT_NE(folder("t2", "a.docx"), first);
  // The folder comes from the source text before trimming, so the extra space gives another folder
  // although the file read is the same.
  EXPECT_NE(folder("t1", " a.docx"), first);
}

TEST(IoPlanCoverage, EveryRegistryToolHasARule) {
  ToolContext ctx;
  ctx.project_root = std::filesystem::temp_directory_path();
  auto registry = build_tool_registry();
  // A fixed count makes a change to the registry visible here; adding or removing a tool means
  // updating it.
  ASSERT_EQ(registry->specs.size(), 39u);
  for (const auto& spec : registry->specs) {
    // Empty arguments make many tools refuse, which is fine: only the "io_plan missing" text shows
    // that a tool has no rule. A successful plan gives an empty text and passes as well.
    auto plan = plan_tool_io(*registry, ctx, spec.name, json::object());
    std::string text = plan ? "" : plan.error().text();
    EXPECT_EQ(text.find("io_plan missing"), std::string::npos) << spec.name;
  }
}

TEST(TurnScopeTest, NewScopeCarriesTheTurnAndAnEmptyLockSet) {
  auto registry = core::new_file_lock_registry();
  auto held = core::new_held_file_locks();
  ToolContext turn;
  turn.project_root = "/p";
  turn.project_id = "s";
  turn.session_id = "sc";
  turn.turn_id = "t";
  turn.session_label = "label";
  turn.lock_registry = registry;
  turn.is_init_turn = true;
  // Every field checked below was given a distinct value on the turn, so a swapped pair, such as
  // project_id and session_id, would be noticed.
  auto scope = new_turn_scope(turn, held);
  EXPECT_EQ(scope->project_root, std::filesystem::path("/p"));
  EXPECT_EQ(scope->project_id, "s");
  EXPECT_EQ(scope->session_id, "sc");
  EXPECT_EQ(scope->turn_id, "t");
  EXPECT_EQ(scope->session_label, "label");
  EXPECT_EQ(scope->lock_registry, registry);
  EXPECT_EQ(scope->held_locks, held);
  EXPECT_TRUE(scope->is_init_turn);
  // Approval was not set on the turn, and being in an init turn must not imply it.
  EXPECT_FALSE(scope->agents_md_approved);
  // The set is reached through lock(), and the insert made this way is then read back from the
  // same set.
  auto set = scope->script_locked_paths.lock();
  ASSERT_TRUE(set);
  EXPECT_TRUE((*set)->empty());
  (*set)->insert("a.txt");
  EXPECT_EQ((*set)->count("a.txt"), 1u);

  ToolContext ctx;
  ctx.session_id = "s";
  // The returned context must carry this very scope, not a fresh one with its own lock set.
  EXPECT_EQ(with_turn_scope(ctx, scope).turn_scope, scope);
}

}  // namespace
