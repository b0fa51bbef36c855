/*
 * Pins the template catalogue, the two tools that answer from it and the table of files that
 * documents can import. The tools are called directly with a default context, and their answers
 * are compared with fixed text or with the template source. The mount table is checked against
 * that same source, which ties what a tool shows to what an import loads.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tools/export/typst_export/mod.h"
#include "tools/export/typst_export/templates.h"

using namespace pennorak::tools;
using nlohmann::json;

namespace {

std::string error_text(const ToolResult& r) { return r ? "ok" : r.error().text(); }

TEST(TypstTemplates, ListAnswersTheNineEntriesGuideFirstWhateverTheArguments) {
  ToolContext ctx;
  // An empty object, an unknown key and an array must all give the same answer, so the arguments
  // may not influence the list.
  for (const json& args : {json::object(), json{{"x", 1}}, json::array()}) {
    auto r = typst_list_templates(ctx, args);
    ASSERT_TRUE(r);
    const auto& list = r->at("templates");
    ASSERT_EQ(list.size(), 9u);
    EXPECT_EQ(list[0].dump(),
              R"({"category":"syntax","description":"通用 Typst 0.13 语法参考；调用 Typst 能力前必读",)"
              R"("id":"syntax/typst-guide","import_path":"/pennorak/typst/syntax/typst-guide.md","lang":"zh",)"
              R"("title":"Typst 语法手册"})");
    EXPECT_EQ(list[8]["id"], "lecture/lecture-en");
    EXPECT_EQ(list[3]["import_path"], "/pennorak/typst/exam/exam-zh.typ");
  }
  EXPECT_EQ(typst_list_templates_spec().handler, &typst_list_templates);
  EXPECT_EQ(typst_read_template_spec().handler, &typst_read_template);
}

TEST(TypstTemplates, ReadAnswersTheSourceOrRefusesIdsNotInTheCatalogue) {
  ToolContext ctx;
  auto guide = typst_read_template(ctx, {{"template", "syntax/typst-guide"}});
  ASSERT_TRUE(guide);
  EXPECT_EQ(guide->at("import_path"), "/pennorak/typst/syntax/typst-guide.md");
  EXPECT_NE(guide->at("content").get<std::string>().find("#import"), std::string::npos);

  auto report = typst_read_template(ctx, {{"template", "report/report-zh"}});
  ASSERT_TRUE(report);
  EXPECT_EQ(report->at("id"), "report/report-zh");
  EXPECT_EQ(report->at("content"), *typst_template_source("report/report-zh"));

  EXPECT_EQ(error_text(typst_read_template(ctx, json::object())), "invalid args: template required");
  EXPECT_EQ(error_text(typst_read_template(ctx, {{"template", 3}})), "invalid args: template required");
  // Ids are matched exactly: a module path, other letter case, a leading space and an empty id are
  // all refused, and the message repeats the id unchanged.
  for (std::string id : {"common/exam.typ", "Report/Report-ZH", " report/report-zh", ""}) {
    EXPECT_EQ(error_text(typst_read_template(ctx, {{"template", id}})),
              "invalid args: unknown template: " + id + ". Use typst_list_templates for valid ids.");
  }
}

TEST(TypstTemplates, MountTableHoldsTheModulesAndScenesButNotTheGuide) {
  auto files = typst_virtual_files();
  ASSERT_EQ(files.size(), 14u);
  EXPECT_EQ(files.front().first, "/pennorak/typst/common/fonts-stack.typ");
  EXPECT_EQ(files.back().first, "/pennorak/typst/lecture/lecture-en.typ");
  // A set drops duplicates, so its size after the loop shows that no path is mounted twice.
  std::set<std::string_view> paths;
  for (const auto& [path, text] : files) {
    paths.insert(path);
    EXPECT_FALSE(text.empty()) << path;
    EXPECT_EQ(path.find(".md"), std::string_view::npos);
  }
  EXPECT_EQ(paths.size(), 14u);
  // The template tools read the same texts that documents import.
  for (const auto& t : typst_templates()) {
    // The guide is in the syntax category and isn't mounted, so looking it up would fail.
    if (t.category == "syntax") continue;
    auto mounted = std::find_if(files.begin(), files.end(), [&](const auto& f) {
      return f.first == std::string(kTypstMountPrefix) + std::string(t.file);
    });
    ASSERT_NE(mounted, files.end()) << t.id;
    EXPECT_EQ(mounted->second, *typst_template_source(t.id));
  }
}

}  // namespace
