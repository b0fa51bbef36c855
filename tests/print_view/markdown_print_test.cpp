// Markdown pages as the print view prints them: decks, reports and every
// built-in theme's sample. The pictures of the pages are kept in the test
// artifacts for a person to look at.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "print_view/pdf_probe.h"
#include "print_view/print_project.h"
#include "shell/invoke_carrier.h"
#include "support/temp_dir.h"
#include "tools/export/html_export/print.h"
#include "tools/export/markdown_html/mod.h"
#include "tools/export/markdown_html/themes.h"

// JavaScriptCore keeps per-thread allocations for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libjavascriptcoregtk\n"; }

using namespace pennorak;
using namespace pennorak::tools;
using nlohmann::json;
namespace fs = std::filesystem;
using pennorak::testing::grey_page;
using pennorak::testing::pdf_text;
using pennorak::testing::pdfinfo_line;

namespace {

// test-artifacts inside the test build, unless the run names one.
fs::path artifacts_dir() {
  if (const char* named = std::getenv("PENNORAK_TEST_ARTIFACTS"); named && *named) return named;
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).parent_path() / "test-artifacts";
}

bool has(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

struct Box {
  int left = -1, top = -1, right = -1, bottom = -1;
};

Box dark_box(const pennorak::testing::GreyPage& g) {
  Box b;
  for (int y = 0; y < g.height; ++y)
    for (int x = 0; x < g.width; ++x) {
      if (g.at(x, y) >= 100) continue;
      if (b.left < 0 || x < b.left) b.left = x;
      if (x > b.right) b.right = x;
      if (b.top < 0) b.top = y;
      b.bottom = y;
    }
  return b;
}

// Sharp light-dark steps along the rows: what text leaves on a page. A page
// whose text has the colour of its ground has next to none.
int ink_edges(const pennorak::testing::GreyPage& g) {
  int n = 0;
  for (int y = 0; y < g.height; ++y)
    for (int x = 0; x + 2 < g.width; ++x)
      if (std::abs(int(g.at(x, y)) - int(g.at(x + 2, y))) > 96) ++n;
  return n;
}

class PrintedMarkdown : public pennorak::testing::PrintProject {
 protected:
  // Markdown to a page, the page to a PDF; the PDF's page count.
  int print_markdown(const json& page_args, const json& print_args) {
    auto page = markdown_to_html_spec().handler(ctx, page_args);
    EXPECT_TRUE(page) << (page ? "" : page.error().text());
    if (!page) return 0;
    json args = print_args;
    args["path"] = page->at("path");
    auto pdf = print(args);
    EXPECT_TRUE(pdf) << (pdf ? "" : pdf.error().text());
    return pdf ? pdf->at("pages").get<int>() : 0;
  }

  // The theme's sample as a page in a folder of its own; the folder's name.
  std::string sample_page(const markdown::MarkdownTheme& theme) {
    std::string id(theme.id);
    auto sample = markdown::read_template(ctx, {{"template", id}});
    if (!sample) return "";
    std::string slug = id;
    std::replace(slug.begin(), slug.end(), '/', '-');
    put(slug + ".md", sample->at("content").get<std::string>());
    auto page = markdown_to_html_spec().handler(
        ctx, {{"path", slug + ".md"}, {"out_path", slug + "/index.html"},
              {"profile", std::string(markdown::profile_name(theme.profile))}, {"template", id}});
    return page ? slug : "";
  }
  static const char* heading_of(const markdown::MarkdownTheme& theme) {
    switch (theme.profile) {
      case markdown::MarkdownProfile::Slide: return "Pennorak";
      case markdown::MarkdownProfile::Report: return "季度运营报告";
      default: return "张三";
    }
  }

};

TEST_F(PrintedMarkdown, ASlideDeckPrintsOneWholeSlidePerSheet) {
  put("deck.md",
      "---\nmarp: true\npaginate: true\n---\n# 第一页 Alpha\n\n副标题\n\n---\n\n## 第二页 Beta\n\n- 一\n- 二\n\n---\n\n"
      "## 第三页 Gamma\n\n最后一页\n");
  // A dark theme, so the slide shows against the paper around it.
  json deck{{"path", "deck.md"}, {"out_path", "deck/index.html"}, {"profile", "slide"}, {"template", "slide/uncover"}};
  struct Case {
    json print;
    std::string size;
    double paper_w, paper_h, margin;
  };
  std::vector<Case> cases = {
      {{{"out_path", "wide.pdf"}, {"landscape", true}, {"margin_mm", 0}}, "842 x 595 pts (A4)", 842, 595, 0},
      {{{"out_path", "tall.pdf"}}, "595 x 842 pts (A4)", 595, 842, 15 * 72 / 25.4},
      {{{"out_path", "letter.pdf"}, {"page_size", "Letter"}, {"landscape", true}, {"margin_mm", 10}},
       "792 x 612 pts (letter)", 792, 612, 10 * 72 / 25.4},
  };
  for (const auto& c : cases) {
    std::string out = c.print["out_path"];
    ASSERT_EQ(print_markdown(deck, c.print), 3) << out;
    fs::path pdf = root / out;
    EXPECT_PRED2(pennorak::testing::same_paper, pdfinfo_line(pdf, "Page size"), c.size) << out;
    // Each sheet holds its whole slide, 16:9, as large as the page area
    // allows and centred in it.
    double area_w = c.paper_w - 2 * c.margin, area_h = c.paper_h - 2 * c.margin;
    double w = std::min(area_w, area_h * 16 / 9), h = w * 9 / 16;
    double left = c.margin + (area_w - w) / 2, top = c.margin + (area_h - h) / 2;
    const char* headings[] = {"Alpha", "Beta", "Gamma"};
    for (int page = 1; page <= 3; ++page) {
      auto g = grey_page(pdf, page, root);
      ASSERT_GT(g.width, 0);
      Box b = dark_box(g);
      EXPECT_NEAR(b.left, left, 3) << out << " page " << page;
      EXPECT_NEAR(b.right, left + w, 3) << out << " page " << page;
      EXPECT_NEAR(b.top, top, 3) << out << " page " << page;
      EXPECT_NEAR(b.bottom, top + h, 3) << out << " page " << page;
      std::string text = pdf_text(pdf, page);
      for (int other = 0; other < 3; ++other)
        EXPECT_EQ(has(text, headings[other]), other == page - 1) << out << " page " << page;
    }
  }
  pennorak::testing::save_pictures(root / "wide.pdf", artifacts_dir() / "markdown-print", "deck-landscape");
}

TEST_F(PrintedMarkdown, AReportPrintsItsFormulaDiagramCodeAndTable) {
  std::string rows;
  for (int i = 1; i <= 40; ++i) rows += "| 区域 " + std::to_string(i) + " | " + std::to_string(i * 13) + " |\n";
  put("docs/report.md",
      "---\ntitle: 年度报告\nauthor: 分析组\ndate: \"2026-02-01\"\n---\n# 年度报告\n\n## 摘要\n\n"
      "质能关系 $E = mc^2$ 出现在正文里。\n\n$$\\sum_{i=1}^{n} i = \\frac{n(n+1)}{2}$$\n\n## 流程\n\n"
      "```mermaid\ngraph LR\n  Start[开始] --> Finish[完成]\n```\n\n## 代码\n\n```python\ndef total(xs):\n    return sum(xs)\n```\n\n"
      "## 数据\n\n| 区域 | 数值 |\n|---|---:|\n" + rows);
  int pages = print_markdown({{"path", "docs/report.md"}, {"out_path", "out/report.html"}, {"profile", "report"}},
                             {{"out_path", "report.pdf"}});
  ASSERT_GE(pages, 2);
  fs::path pdf = root / "report.pdf";
  pennorak::testing::save_pictures(pdf, artifacts_dir() / "markdown-print", "report");
  EXPECT_PRED2(pennorak::testing::same_paper, pdfinfo_line(pdf, "Page size"), "595 x 842 pts (A4)");
  std::string text = pdf_text(pdf);
  EXPECT_TRUE(has(text, "年度报告"));
  EXPECT_TRUE(has(text, "分析组 · 2026-02-01"));
  EXPECT_FALSE(has(text, "目录")) << "the table of contents is for the screen";
  EXPECT_FALSE(has(text, "-->")) << "the diagram is drawn, not left as code";
  EXPECT_FALSE(has(text, "$E")) << "the formula is typeset";
  EXPECT_TRUE(has(text, "def total(xs):"));
  EXPECT_TRUE(has(text, "区域 40"));
  EXPECT_GT(ink_edges(grey_page(pdf, 1, root)), 1500);
}

// A table longer than a page breaks between rows, never inside one, and
// its header row comes again at the top of every page it runs on.
TEST_F(PrintedMarkdown, ALongTableRepeatsItsHeaderAndSplitsNoRow) {
  std::string rows;
  std::string filler;
  for (int i = 0; i < 24; ++i) filler += "说明文字";
  for (int i = 1; i <= 90; ++i) {
    char id[8];
    std::snprintf(id, sizeof id, "%03d", i);
    rows += std::string("| ") + id + " | 行" + id + "甲 " + filler + " 行" + id + "乙 |\n";
  }
  put("long.md", "# 长表格\n\n| 编号 | 内容说明 |\n|---|---|\n" + rows);
  int pages = print_markdown({{"path", "long.md"}, {"out_path", "long/index.html"}, {"profile", "report"}},
                             {{"out_path", "long.pdf"}});
  ASSERT_GE(pages, 3);
  auto texts = pennorak::testing::page_texts(root / "long.pdf");
  std::set<int> with_rows;
  for (int i = 1; i <= 90; ++i) {
    char id[8];
    std::snprintf(id, sizeof id, "%03d", i);
    int first = pennorak::testing::page_of(texts, std::string("行") + id + "甲");
    int last = pennorak::testing::page_of(texts, std::string("行") + id + "乙");
    ASSERT_GE(first, 0) << id;
    EXPECT_EQ(first, last) << "row " << id << " split across pages";
    with_rows.insert(first);
  }
  EXPECT_GE(with_rows.size(), 3u);
  for (int page : with_rows) EXPECT_TRUE(has(texts[page], "内容说明")) << "no header row on page " << page + 1;
  pennorak::testing::save_pictures(root / "long.pdf", artifacts_dir() / "markdown-print", "long-table");
}

// Every theme's own sample, printed as its profile is meant to be: decks on
// landscape sheets without margins, reports and résumés on A4.
TEST_F(PrintedMarkdown, EveryThemePrintsItsSampleReadably) {
  for (const auto& theme : markdown::markdown_themes()) {
    std::string id(theme.id);
    SCOPED_TRACE(id);
    std::string slug = sample_page(theme);
    ASSERT_FALSE(slug.empty());
    bool slide = theme.profile == markdown::MarkdownProfile::Slide;
    json ask{{"path", slug}, {"out_path", slug + ".pdf"}};
    if (slide) ask.update({{"landscape", true}, {"margin_mm", 0}});
    auto printed = print(ask);
    ASSERT_TRUE(printed) << printed.error().text();
    int pages = printed->at("pages").get<int>();
    EXPECT_EQ(pages, slide ? 3 : 1);
    fs::path pdf = root / (slug + ".pdf");
    EXPECT_TRUE(has(pdf_text(pdf, 1), heading_of(theme)));
    for (int page = 1; page <= pages; ++page) EXPECT_GT(ink_edges(grey_page(pdf, page, root)), 400) << "page " << page;
    pennorak::testing::save_pictures(pdf, artifacts_dir() / "markdown-themes", slug);
  }
}

// The same pages on screen, as a browser shows them.
TEST_F(PrintedMarkdown, EveryThemeShowsItsSampleReadablyOnScreen) {
  if (pennorak::testing::run_command("command -v chromium").empty()) GTEST_SKIP() << "no chromium";
  fs::path shots = artifacts_dir() / "markdown-themes";
  fs::create_directories(shots);
  for (const auto& theme : markdown::markdown_themes()) {
    std::string id(theme.id);
    SCOPED_TRACE(id);
    std::string slug = sample_page(theme);
    ASSERT_FALSE(slug.empty());
    fs::path png = shots / (slug + "-screen.png");
    fs::remove(png);
    pennorak::testing::run_command(
        "chromium --headless --no-sandbox --disable-gpu --hide-scrollbars --window-size=1280,900 --user-data-dir=" +
        pennorak::testing::quoted(root / ".chromium") + " --screenshot=" + pennorak::testing::quoted(png) +
        " 'file://" + (root / slug / "index.html").string() + "' 2>/dev/null");
    auto g = pennorak::testing::grey_picture(png, root);
    ASSERT_EQ(g.width, 1280);
    EXPECT_GT(ink_edges(g), 1500);
  }
}

}  // namespace
