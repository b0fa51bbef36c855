/*
 * Runs the skill tools through their spec handlers, as a tool call with JSON arguments would. The
 * script examples in the skill documents are executed for real in the fixture's project, then one
 * session's script is followed through failure, repair, success and removal of its scratch folder.
 * The reading tool needs no project, so its tests use a bare context and check name lookup,
 * refusals and the size of the catalog.
 */
#include <regex>

#include "runtime_fixture.h"
#include "tools/runtime/assets.h"
#include "tools/runtime/skills.h"

namespace pennorak::tools::runtime {
namespace {

using nlohmann::json;

ToolResult call(const ToolSpec& spec, const ToolContext& ctx, const std::string& args) {
  return spec.handler(ctx, json::parse(args));
}

// Every ```js block of the script skills runs through skill_run and succeeds,
// and every Word document one writes passes the style lint.
TEST_F(RuntimeTest, CodeExamplesOfTheSkillDocumentsRun) {
  auto spec = skill_run_spec();
  int examples = 0;
  for (const auto& t : script_runtime_texts()) {
    bool script_skill = false;
    for (auto s : {"runtime/", "docx/", "xlsx/", "pptx/", "pdf/"})
      if (t.name.starts_with(std::string("skills/") + s)) script_skill = true;
    if (!script_skill) continue;
    std::string text(t.text);
    // The lazy group ends at the first closing fence, so two blocks in one document stay two
    // matches; [\s\S] is used because a dot does not match a newline.
    std::regex block("```js\\n([\\s\\S]*?)```");
    for (std::sregex_iterator it(text.begin(), text.end(), block), end; it != end; ++it) {
      ++examples;
      // Building the arguments as JSON and dumping them escapes the quotes and newlines of the
      // example.
      auto r = call(spec, ctx_, json{{"code", (*it)[1].str()}}.dump());
      EXPECT_TRUE(r.has_value()) << t.name << "\n" << (*it)[1].str() << "\n" << (r ? "" : structured_tool_error(r.error()).dump());
      // What the documents teach is what our own style lint accepts.
      if (r) {
        EXPECT_FALSE(r->contains("style_warnings")) << t.name << "\n" << (*it)[1].str() << "\n" << r->dump();
      }
    }
  }
  // A floor on the count, since a pattern or name prefix that matched nothing would otherwise pass
  // with no example run.
  EXPECT_GE(examples, 12);
  // An xlsx file is a zip archive, which starts with PK; one of the examples has to write this
  // file.
  EXPECT_EQ(get("out/min.xlsx").substr(0, 2), "PK");
}

TEST_F(RuntimeTest, SkillRunKeepsTheScriptAndReportsFailures) {
  auto spec = skill_run_spec();
  // The folder name derives from the session id alone, so a later call in the same session finds
  // the same script.
  const std::string script = ".cache/skill-run/" + core::scratch_key({"session-1"}) + "/script.js";
  // Two things are provoked at once: a ReferenceError on the script's second line, and a timeout
  // of 500 seconds that is cut to 120 and reported as such.
  auto bad = call(spec, ctx_, R"({"code":"function main() {\n  return nope;\n}","timeout_secs":500})");
  ASSERT_FALSE(bad);
  json e = structured_tool_error(bad.error());
  EXPECT_EQ(e["script_path"], script);
  EXPECT_EQ(e["timeout_clamped"], json::parse(R"({"applied":120,"requested":500})"));
  EXPECT_EQ(e["source"], "  return nope;");
  // Dropping the 9 characters of script.js leaves the folder with its slash; error.json there
  // holds the same report the caller got.
  EXPECT_EQ(json::parse(get(script.substr(0, script.size() - 9) + "error.json")), e);

  // Replaces the kept script in place and runs it by path, as a repair would. The upper-case
  // extension still counts as a deliverable, which brings the hint and the retained path into the
  // answer.
  put(script, "function main() { return pnk_write('a.XLSX', btoa('x')) === undefined; }");
  auto good = call(spec, ctx_, json{{"path", script}}.dump());
  ASSERT_TRUE(good) << structured_tool_error(good.error()).dump();
  EXPECT_EQ(good->dump(),
            R"({"repair_hint":"To fix the deliverable, use fs_read + fs_patch on script_path, then skill_run with path. )"
            R"(script.js is retained across turns; new inline code overwrites it.","result":true,"script_path":")" +
                script + R"(","script_retain_reason":"deliverable_pending_review","written_paths":["a.XLSX"]})");
  // A successful run removes the error report of the failed one before it.
  EXPECT_FALSE(std::filesystem::exists(root_ / (script.substr(0, script.size() - 9) + "error.json")));

  // Presence decides here, not content: two empty strings are still both arguments, while a null
  // code below counts as not given.
  EXPECT_EQ(call(spec, ctx_, R"({"code":"","path":""})").error().text(),
            "invalid args: skill_run accepts either code or path, not both");
  EXPECT_EQ(call(spec, ctx_, R"({"code":null})").error().text(), "invalid args: code or path required");
  // Zero seconds is raised to 1. A csv file is no deliverable that keeps its script, so the answer
  // has no script_path or hint.
  auto csv = call(spec, ctx_, R"({"code":"fs.writeFileSync('a.csv', 'x'); return 1;","timeout_secs":0})");
  ASSERT_TRUE(csv);
  EXPECT_EQ(*csv, json::parse(R"({"result":1,"timeout_clamped":{"applied":1,"requested":0},"written_paths":["a.csv"]})"));

  // Only this session's folder goes; the parent shared by the sessions stays.
  remove_skill_run_scratch(ctx_);
  EXPECT_FALSE(std::filesystem::exists((root_ / script).parent_path()));
  EXPECT_TRUE(std::filesystem::exists(root_ / ".cache/skill-run"));
}

TEST(SkillRead, ResolvesShortNamesAndRefusesUnknownOnes) {
  auto spec = skill_read_spec();
  ToolContext ctx;
  auto read = [&](const std::string& args) { return spec.handler(ctx, json::parse(args)); };
  // Without its extension, editing resolves to the docx document, while editing.md further down is
  // refused because docx and pptx both have one.
  auto editing = read(R"({"skill":"editing"})");
  ASSERT_TRUE(editing);
  EXPECT_EQ((*editing)["skill"], "docx");
  EXPECT_EQ((*editing)["doc"], "editing.md");
  EXPECT_EQ((*read(R"({"skill":"pptxgenjs.md"})"))["skill"], "pptx");
  // A doc that is not a string is treated as absent and falls back to SKILL.md.
  EXPECT_EQ((*read(R"({"skill":"profile","doc":3})"))["doc"], "SKILL.md");
  EXPECT_EQ(read(R"({"skill":"editing.md"})").error().text(),
            "execution error: 文档 'editing.md' 同时属于 skill: docx, pptx。请显式指定 skill 参数");
  EXPECT_EQ(read(R"({"skill":"math","doc":"SKILL.md"})").error().text(),
            "execution error: 未知 skill 'math'，可用: docx, pdf, pptx, xlsx, html-report, markdown, clarify, runtime, profile");
  // Document names are case-sensitive: Math.md is refused although math.md is listed.
  EXPECT_EQ(read(R"({"skill":"docx","doc":"Math.md"})").error().text(),
            "execution error: skill 'docx' 无文档 'Math.md'，可用: SKILL.md, editing.md, math.md");
  EXPECT_EQ(read(R"({"skill":"x.md"})").error().text(),
            "execution error: 未找到文档 'x.md'。请使用 {\"skill\":\"docx\",\"doc\":\"x.md\"} 形式");
  EXPECT_EQ(read("{}").error().text(), "invalid args: skill required");
  int docs = 0;
  for (const auto& s : skill_catalog())
    for (auto d : s.documents) {
      auto r = read(json{{"skill", s.name}, {"doc", d}}.dump());
      ASSERT_TRUE(r) << s.name << "/" << d;
      EXPECT_GT((*r)["content"].get<std::string>().size(), 500u) << s.name << "/" << d;
      ++docs;
    }
  // An exact count, so adding or removing a document means changing this number too.
  EXPECT_EQ(docs, 15);
  EXPECT_TRUE(skills_prompt_section().starts_with("可用 Document Skills（处理复杂文档前先 skill_read 获取全文）：\n- **docx**: "));
}

}  // namespace
}  // namespace pennorak::tools::runtime
