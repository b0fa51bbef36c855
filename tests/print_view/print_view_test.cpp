#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "print_view/pdf_probe.h"
#include "print_view/print_project.h"
#include "shell/invoke_carrier.h"
#include "shell/print_style.h"
#include "support/temp_dir.h"
#include "tools/html_export/print.h"

using namespace pennorak;
using namespace pennorak::tools;
using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using pennorak::testing::pdfinfo_line;

TEST(PrintStyle, PaperAndMarginAsTheLastPageRule) {
  struct Case {
    bool letter, landscape;
    double margin;
    std::string rule;
  };
  std::vector<Case> cases = {{false, false, 15, "@page { size: A4; margin: 15mm; }"},
                             {false, true, 0, "@page { size: A4 landscape; margin: 0mm; }"},
                             {true, false, 12.5, "@page { size: letter; margin: 12.5mm; }"},
                             {true, true, 100, "@page { size: letter landscape; margin: 100mm; }"},
                             {false, false, 0.1, "@page { size: A4; margin: 0.1mm; }"}};
  for (const auto& c : cases)
    EXPECT_EQ(shell::print_page_style(c.letter, c.landscape, c.margin),
              c.rule + "\n@media print { body { -webkit-print-color-adjust: exact; print-color-adjust: exact; } }");
}

// The real print view, through the same handle `pennorak tool` uses.
class PrintView : public pennorak::testing::PrintProject {
 protected:
  void SetUp() override {
    PrintProject::SetUp();
    fs::create_directories(root / "img");
    put("img/dot.svg",
        "<svg xmlns='http://www.w3.org/2000/svg' width='80' height='80'><circle cx='40' cy='40' r='30' "
        "fill='red'/></svg>");
    std::string rows;
    for (int i = 0; i < 60; ++i) rows += "<tr><td>第 " + std::to_string(i) + " 行</td><td>数值 " + std::to_string(i * 7) + "</td></tr>";
    put("report/index.html",
        "<!doctype html><html><head><meta charset='utf-8'><style>td{border:1px solid #444;background:#fde}"
        "</style></head><body><h1>季度报告</h1><p>这是一段中文正文，用来检查字体。</p><img src='../img/dot.svg'>"
        "<table>" + rows + "</table></body></html>");
  }
};

TEST_F(PrintView, ChineseTableAndImageOnBothPapersInBothOrientations) {
  struct Case {
    std::string size;
    bool landscape;
    std::string page;
  };
  std::vector<Case> cases = {{"A4", false, "595 x 842 pts (A4)"},
                             {"A4", true, "842 x 595 pts (A4)"},
                             {"Letter", false, "612 x 792 pts (letter)"},
                             {"Letter", true, "792 x 612 pts (letter)"}};
  for (const auto& c : cases) {
    std::string out = "out/" + c.size + (c.landscape ? "-wide" : "") + ".pdf";
    auto done = export_html_to_pdf(ctx, {{"path", "report"}, {"out_path", out}, {"page_size", c.size},
                                         {"landscape", c.landscape}});
    ASSERT_TRUE(done) << done.error().text();
    fs::path pdf = root / out;
    EXPECT_EQ(pdfinfo_line(pdf, "Page size"), c.page) << out;
    std::string pages = pdfinfo_line(pdf, "Pages");
    EXPECT_EQ((*done)["pages"].get<int>(), std::stoi(pages));
    EXPECT_GE(std::stoi(pages), 2) << "60 rows do not fit one page";
    std::string text = pennorak::testing::pdf_text(pdf);
    EXPECT_NE(text.find("季度报告"), std::string::npos);
    EXPECT_NE(text.find(" 413"), std::string::npos) << "the last row";
  }
}

TEST_F(PrintView, TheMarginComesFromThePageSetup) {
  put("box.html", "<!doctype html><body style='margin:0'><div style='height:50px;background:#000'></div></body>");
  for (double margin : {0.0, 40.0}) {
    std::string out = "m" + std::to_string(static_cast<int>(margin)) + ".pdf";
    ASSERT_TRUE(export_html_to_pdf(ctx, {{"path", "box.html"}, {"out_path", out}, {"margin_mm", margin}}));
    // The black bar starts at the margin: 40 mm is about 113 px at 72 dpi.
    auto g = pennorak::testing::grey_page(root / out, 1, root);
    ASSERT_GT(g.width, 0);
    int top = -1, left = -1;
    for (int y = 0; y < g.height && top < 0; ++y)
      for (int x = 0; x < g.width; ++x)
        if (g.at(x, y) < 60) {
          top = y;
          left = x;
          break;
        }
    if (margin == 0) {
      EXPECT_LE(top, 2);
      EXPECT_LE(left, 2);
    } else {
      EXPECT_NEAR(top, 113, 3);
      EXPECT_NEAR(left, 113, 3);
    }
  }
}

TEST_F(PrintView, APageIsPrintedOnceItsScriptsHaveDrawnIt) {
  // Drawn a little after the load, and a page that never stops changing:
  // both print, the first with its late text.
  put("late.html",
      "<!doctype html><body><p>early</p><script>addEventListener('load', () => setTimeout(() => {"
      "const p = document.createElement('p'); p.textContent = 'drawn late'; document.body.append(p); }, 60));"
      "</script></body>");
  put("busy.html",
      "<!doctype html><body><p id=n>busy</p><script>let i = 0; setInterval(() => { n.dataset.i = i++; }, 5);"
      "</script></body>");
  ASSERT_TRUE(export_html_to_pdf(ctx, {{"path", "late.html"}, {"out_path", "late.pdf"}}));
  EXPECT_NE(pennorak::testing::pdf_text(root / "late.pdf").find("drawn late"), std::string::npos);
  ASSERT_TRUE(export_html_to_pdf(ctx, {{"path", "busy.html"}, {"out_path", "busy.pdf"}}));
  EXPECT_NE(pennorak::testing::pdf_text(root / "busy.pdf").find("busy"), std::string::npos);
}

TEST_F(PrintView, APageThatNeverFinishesLoadingIsStoppedAndLeavesNoFile) {
  put("stuck.html", "<!doctype html><body><p>never</p><script>for(;;){}</script></body>");
  // The limit's own text shows that the limit, not the page, ended it.
  auto r = export_html_to_pdf(ctx, {{"path", "stuck.html"}, {"out_path", "stuck.pdf"}}, {.limit = 3s});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "execution error: html_to_pdf 超时（3s）");
  for (const auto& e : fs::directory_iterator(root)) EXPECT_NE(e.path().extension(), ".part");
  EXPECT_FALSE(fs::exists(root / "stuck.pdf"));
  // The view still serves the next print.
  EXPECT_TRUE(export_html_to_pdf(ctx, {{"path", "report"}, {"out_path", "after.pdf"}}));
}

TEST_F(PrintView, ACancelStopsThePrint) {
  put("stuck.html", "<!doctype html><body><script>for(;;){}</script></body>");
  ctx.cancel = util::new_cancel_flag();
  std::thread canceller([flag = ctx.cancel] {
    std::this_thread::sleep_for(1s);
    flag->cancel();
  });
  auto r = export_html_to_pdf(ctx, {{"path", "stuck.html"}, {"out_path", "stuck.pdf"}});
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "execution error: html_to_pdf 已取消");
  EXPECT_FALSE(fs::exists(root / "stuck.pdf"));
}

TEST_F(PrintView, ThePageReadsNothingOutsideTheProject) {
  fs::path outside = project.path().parent_path() / ("outside-" + root.filename().string() + ".txt");
  std::ofstream(outside) << "SECRET-OUTSIDE";
  put("peek.html",
      "<!doctype html><body><p>inside</p><iframe src='file://" + outside.string() + "'></iframe>"
      "<iframe src='../" + outside.filename().string() + "'></iframe>"
      "<object data='/" + outside.filename().string() + "'></object></body>");
  auto r = export_html_to_pdf(ctx, {{"path", "peek.html"}, {"out_path", "peek.pdf"}});
  fs::remove(outside);
  ASSERT_TRUE(r) << r.error().text();
  std::string text = pennorak::testing::pdf_text(root / "peek.pdf");
  EXPECT_NE(text.find("inside"), std::string::npos);
  EXPECT_EQ(text.find("SECRET-OUTSIDE"), std::string::npos);
}

}  // namespace
