#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/command_output.h"
#include "support/project_test.h"
#include "tools/typst_export/compile.h"
#include "tools/typst_export/mod.h"
#include "tools/typst_export/templates.h"

using namespace pennorak::tools;
using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using pennorak::testing::command_output;

class TypstToPdf : public pennorak::testing::ProjectTest {
 protected:
  ToolResult compile(const std::string& path, const std::string& out, std::chrono::milliseconds limit = 60s) {
    return export_typst_to_pdf(ctx, {{"path", path}, {"out_path", out}}, limit);
  }
};

json structured(const ToolResult& r) {
  if (r) return json{{"unexpected", "success"}, {"value", *r}};
  return structured_tool_error(r.error());
}

TEST_F(TypstToPdf, EverySceneTemplateCompilesWithItsLanguageVisibleInRealFonts) {
  for (const auto& t : typst_templates()) {
    if (t.category == "syntax") continue;
    std::string id(t.id);
    std::string file = "scenes/" + std::string(t.category) + "-" + std::string(t.lang) + ".typ";
    put(file, *typst_template_source(id));
    std::string out = "out/" + std::string(t.category) + "-" + std::string(t.lang) + ".pdf";
    auto r = compile(file, out);
    ASSERT_TRUE(r) << id << ": " << structured(r).dump();
    EXPECT_GE(r->at("pages").get<int>(), 1) << id;
    EXPECT_EQ(r->at("path"), out);
    fs::path pdf = root / out;
    ASSERT_TRUE(fs::is_regular_file(pdf)) << id;

    std::string fonts = command_output("pdffonts '" + pdf.string() + "'");
    std::string text = command_output("pdftotext -l 1 '" + pdf.string() + "' -");
    if (t.lang == "zh") {
      EXPECT_NE(fonts.find("CJK"), std::string::npos) << id << "\n" << fonts;
      EXPECT_TRUE(text.find("的") != std::string::npos || text.find("题") != std::string::npos) << id << text;
    } else {
      EXPECT_NE(text.find(" the "), std::string::npos) << id << text;
    }
  }
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(TypstToPdf, ProjectDocumentImportsBuiltinModulesOverProjectCopies) {
  put("pennorak/typst/common/exam.typ", "#let fill-blank = 1 + \"broken\"\n");
  put("chapters/intro.typ", "#let intro = [导言 Intro]\n");
  put("doc/main.typ",
      "#import \"/pennorak/typst/common/exam.typ\": *\n"
      "#import \"../chapters/intro.typ\": intro\n"
      "#intro\n\n答案：#fill-blank(width: 2cm) #calc-item(score: 5)[证明。]\n");
  auto r = compile("doc", "Exam.PDF");
  ASSERT_TRUE(r) << structured(r).dump();
  EXPECT_EQ(*r, (json{{"pages", 1}, {"path", "Exam.PDF"}}));
  EXPECT_TRUE(fs::is_regular_file(root / "Exam.PDF"));

  // A package import is not served.
  put("pkg.typ", "#import \"@preview/cetz:0.3.0\": *\nx\n");
  auto pkg = structured(compile("pkg.typ", "pkg.pdf"));
  EXPECT_EQ(pkg["error"], "typst 编译失败") << pkg.dump();
  EXPECT_FALSE(fs::exists(root / "pkg.pdf"));
}

TEST_F(TypstToPdf, SyntaxErrorAnswersPlacedDiagnosticsAndWritesNothing) {
  put("main.typ", "= 标题\nHello #foo world\n");
  auto r = compile("main.typ", "out.pdf");
  ASSERT_FALSE(r);
  json answer = structured(r);
  EXPECT_EQ(answer.dump(),
            R"({"diagnostics":[{"column":8,"error_type":"unknown-variable","file":"main.typ","fix_guidance":)"
            R"("检查函数/变量名拼写；内置函数多用连字符，如 fill-blank、calc-item。用 fs_patch 只改出错行。",)"
            R"("hints":[],"line":2,"message":"unknown variable: foo","snippet":"Hello #foo world\n       ^^^"}],)"
            R"("error":"typst 编译失败","warnings":[]})");

  // An error inside an imported project file points at that file.
  put("chapters/intro.typ", "#let intro = [a\n");
  put("book.typ", "#import \"chapters/intro.typ\": intro\n#intro\n");
  json nested = structured(compile("book.typ", "book.pdf"));
  ASSERT_EQ(nested["diagnostics"].size(), 1u) << nested.dump();
  EXPECT_EQ(nested["diagnostics"][0]["file"], "chapters/intro.typ");
  EXPECT_EQ(nested["diagnostics"][0]["line"], 1);
  EXPECT_FALSE(fs::exists(root / "out.pdf"));
  EXPECT_FALSE(fs::exists(root / "book.pdf"));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(TypstToPdf, WarningsAreKeptUpToTenAndLeftOutWhenThereAreNone) {
  std::string doc;
  for (int i = 0; i < 12; ++i) doc += "#text(font: \"No Such Font " + std::to_string(i) + "\")[x]\n";
  put("warn.typ", doc);
  auto r = compile("warn.typ", "warn.pdf");
  ASSERT_TRUE(r) << structured(r).dump();
  ASSERT_EQ(r->at("warnings").size(), 10u);
  EXPECT_EQ(r->at("warnings")[0].dump(), R"({"file":"warn.typ","line":1,"message":"unknown font family: no such font 0"})");

  put("plain.typ", "Plain text.\n");
  auto plain = compile("plain.typ", "plain.pdf");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->contains("warnings"));
}

TEST_F(TypstToPdf, ExistingOutputIsReplacedAndThePathEchoedAsWritten) {
  put("a.typ", "#pagebreak()\n#pagebreak()\nthird\n");
  put("out/a.pdf", "old content");
  auto r = compile("a.typ", "out/./a.pdf");
  ASSERT_TRUE(r) << structured(r).dump();
  EXPECT_EQ(r->at("path"), "out/./a.pdf");
  EXPECT_EQ(r->at("pages"), 3);
  EXPECT_EQ(*count_written_pdf_pages(root / "out/a.pdf"), 3u);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(TypstToPdf, CompilePastTheTimeLimitOrCancelledIsStoppedAndLeavesNothing) {
  put("slow.typ", "#let n = 0\n#for i in range(200000000) { n += 1 }\n#n\n");
  auto r = compile("slow.typ", "slow.pdf", 1s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "execution error: typst_to_pdf 超时（1s）");
  EXPECT_FALSE(fs::exists(root / "slow.pdf"));
  EXPECT_TRUE(leftovers().empty());

  ctx.cancel = pennorak::util::new_cancel_flag();
  std::jthread canceller([flag = ctx.cancel] {
    std::this_thread::sleep_for(300ms);
    flag->cancel();
  });
  auto cancelled = compile("slow.typ", "slow.pdf");
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().text(), "execution error: typst 编译线程失败: cancelled");
  EXPECT_TRUE(leftovers().empty());

  // The next call starts a fresh compiler.
  ctx.cancel = nullptr;
  put("quick.typ", "quick\n");
  EXPECT_TRUE(compile("quick.typ", "quick.pdf"));
}

TEST_F(TypstToPdf, RegistryEntryRunsTheCompileAndTheStubStillRefuses) {
  put("r.typ", "registry\n");
  auto r = typst_to_pdf_spec().handler(ctx, {{"path", "r.typ"}, {"out_path", "r.pdf"}});
  ASSERT_TRUE(r) << structured(r).dump();
  EXPECT_EQ(r->at("pages"), 1);
  EXPECT_EQ(typst_to_pdf_stub(ctx, {{"path", "r.typ"}, {"out_path", "r.pdf"}}).error().text(),
            "execution error: typst_to_pdf requires async registry path");
  EXPECT_EQ(export_typst_to_pdf(ctx, {{"path", "r.typ"}, {"out_path", "r.pdf.bak"}}).error().text(),
            "invalid args: out_path must end with .pdf");
}

TEST(TypstPublish, StagingNameAndFallbackKeepTheResult) {
  pennorak::testing::TempDir dir;
  EXPECT_EQ(typst_staging_path(dir.path() / "report.pdf"), dir.path() / ".report.pdf.staging");
  EXPECT_EQ(typst_staging_path(dir.path() / "\xff.pdf"), dir.path() / ".output.pdf.staging");
  auto temp = typst_temp_pdf_path(dir.path() / "x.pdf");
  EXPECT_EQ(temp.parent_path(), dir.path());
  EXPECT_EQ(temp.filename().string().size(), std::string(".typst-export-.part").size() + 32);

  std::ofstream(temp) << "pdf";
  ASSERT_TRUE(publish_export_pdf(temp, dir.path() / "x.pdf"));
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_FALSE(fs::exists(typst_staging_path(dir.path() / "x.pdf")));

  // The rename onto a folder fails, and so does the copy: the message says so.
  std::ofstream(temp) << "pdf";
  fs::create_directories(dir.path() / "taken.pdf" / "inner");
  auto failed = publish_export_pdf(temp, dir.path() / "taken.pdf");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("无法写入最终 PDF: ")) << failed.error();
  EXPECT_FALSE(fs::exists(temp));
}

}  // namespace

namespace {

// The ```typst blocks of the guide, in order; a fence may be longer than
// three backticks to hold a shorter one.
std::vector<std::string> guide_examples(std::string_view guide) {
  std::vector<std::string> blocks;
  std::size_t at = 0;
  while ((at = guide.find("```", at)) != std::string_view::npos) {
    std::size_t ticks = guide.find_first_not_of('`', at) - at;
    std::size_t eol = guide.find('\n', at);
    bool typst = guide.substr(at + ticks, eol - at - ticks) == "typst";
    std::string fence(ticks, '`');
    std::size_t close = guide.find("\n" + fence + "\n", eol);
    if (close == std::string_view::npos) break;
    if (typst) blocks.emplace_back(guide.substr(eol + 1, close - eol));
    at = close + ticks + 2;
  }
  return blocks;
}

TEST_F(TypstToPdf, EveryExampleOfTheGuideCompiles) {
  // A 1x1 PNG for the image example.
  const unsigned char png[] = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
                               0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
                               0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00, 0x0b, 0x49, 0x44, 0x41, 0x54, 0x78,
                               0x9c, 0x63, 0xf8, 0x0f, 0x04, 0x00, 0x09, 0xfb, 0x03, 0xfd, 0xfb, 0x5e, 0x6b, 0x2b,
                               0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  put("guide/images/chart.png", std::string_view(reinterpret_cast<const char*>(png), sizeof png));
  auto examples = guide_examples(*typst_template_source("syntax/typst-guide"));
  ASSERT_GE(examples.size(), 15u);
  for (std::size_t i = 0; i < examples.size(); ++i) {
    std::string file = "guide/example-" + std::to_string(i) + ".typ";
    put(file, examples[i]);
    auto r = compile(file, "guide/example.pdf");
    EXPECT_TRUE(r) << examples[i] << "\n" << structured(r).dump();
  }
}

}  // namespace
