/*
 * Checks the export of an HTML page to PDF with a fake in place of the application's print view,
 * so no browser is needed. The fixture hands the fake to the tool through ctx.app; the tool checks
 * its arguments, asks the fake to print into a temporary file, inspects that file and only then
 * puts it at the requested path. Each test sets on_print to play a good, failing or misleading
 * printer, then looks at the returned error, the recorded requests and the files left in the
 * project.
 */
#include <gtest/gtest.h>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/project_test.h"
#include "tools/export/html_export/mod.h"
#include "tools/export/html_export/print.h"

using namespace pennorak::tools;
using namespace pennorak;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// A print view that does what the test tells it, and remembers the ask.
class FakePrinter : public core::AppHandle {
 public:
  // Left unset, it makes the print report success without writing a file.
  std::function<core::HtmlPrintResult(const core::HtmlPrintRequest&)> on_print;
  // Keeps a copy of each request in call order, so a test can examine it after the export has
  // returned. An empty list proves that printing was not reached.
  std::vector<core::HtmlPrintRequest> asks;
  void emit(std::string_view, const std::string&) override {}
  core::HtmlPrintResult print_html_to_pdf(const core::HtmlPrintRequest& r) override {
    asks.push_back(r);
    return on_print ? on_print(r) : core::HtmlPrintResult{};
  }
};

// Writes a real PDF with the given number of blank pages. With pages 0 the file is still well
// formed but has no page, which is the case the export has to tell apart from a damaged file.
void write_pdf(const fs::path& path, int pages) {
  QPDF pdf;
  pdf.emptyPDF();
  for (int i = 0; i < pages; ++i) {
    auto page = pdf.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 595 842] >>"));
    pdf.addPage(page, false);
  }
  QPDFWriter w(pdf, path.c_str());
  w.write();
}

class HtmlToPdf : public pennorak::testing::ProjectTest {
 protected:
  void SetUp() override {
    ProjectTest::SetUp();
    // ctx keeps only a pointer, so the printer is a member of the fixture and lives as long as the
    // test body.
    ctx.app = &printer;
    put("page.html", "<p>hi</p>");
  }
  // Folds both outcomes into one string, "ok" or the error text, so a table of cases can compare
  // them directly.
  std::string error_of(const json& args) {
    auto r = export_html_to_pdf(ctx, args);
    return r ? std::string("ok") : r.error().text();
  }

  FakePrinter printer;
};

TEST_F(HtmlToPdf, ArgumentChecksInTheirOrder) {
  fs::create_directories(root / "empty");
  // A directory named index.html: the path exists but is not a file, so it must be reported like a
  // missing index.
  fs::create_directories(root / "dirindex/index.html");
  put("old.htm", "x");
  put("UP.HTML", "x");
  struct Case {
    json args;
    std::string error;
  };
  // Some messages show the resolved absolute path, hence the root in the expected text, while the
  // one for a missing path repeats the argument as it was given.
  std::string r = root.string();
  // The margins 100.5 and -1 lie just outside the range 0 to 100. UP.HTML shows that the input's
  // ending is matched by letter case, and "a4" that the page size is too.
  std::vector<Case> cases = {
      {{{"out_path", "a.pdf"}}, "invalid args: path required"},
      {{{"path", "page.html"}}, "invalid args: out_path required"},
      {{{"path", "page.html"}, {"out_path", "a.pdf.txt"}}, "invalid args: out_path must end with .pdf"},
      {{{"path", "missing.html"}, {"out_path", "a.pdf"}}, "execution error: 路径不存在: missing.html"},
      {{{"path", ".."}, {"out_path", "a.pdf"}}, "sandbox error: path escapes project sandbox"},
      {{{"path", "empty"}, {"out_path", "a.pdf"}}, "execution error: 目录 " + r + "/empty 下未找到 index.html"},
      {{{"path", "dirindex"}, {"out_path", "a.pdf"}}, "execution error: 目录 " + r + "/dirindex 下未找到 index.html"},
      {{{"path", "old.htm"}, {"out_path", "a.pdf"}},
       "execution error: 不支持的输入类型: " + r + "/old.htm（需要 .html 文件或含 index.html 的目录）"},
      {{{"path", "UP.HTML"}, {"out_path", "a.pdf"}},
       "execution error: 不支持的输入类型: " + r + "/UP.HTML（需要 .html 文件或含 index.html 的目录）"},
      {{{"path", "page.html"}, {"out_path", "../a.pdf"}}, "sandbox error: path escapes project sandbox"},
      {{{"path", "page.html"}, {"out_path", "a.pdf"}, {"page_size", "a4"}},
       "invalid args: page_size must be A4 or Letter"},
      {{{"path", "page.html"}, {"out_path", "a.pdf"}, {"margin_mm", 100.5}},
       "invalid args: margin_mm must be between 0 and 100"},
      {{{"path", "page.html"}, {"out_path", "a.pdf"}, {"margin_mm", -1}},
       "invalid args: margin_mm must be between 0 and 100"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.args), c.error) << c.args.dump();
  // All of these refusals must come before the print is asked for.
  EXPECT_TRUE(printer.asks.empty());
}

TEST_F(HtmlToPdf, LooseValuesFallBackToDefaults) {
  printer.on_print = [](const core::HtmlPrintRequest& r) {
    write_pdf(r.output, 1);
    return core::HtmlPrintResult{};
  };
  // The path given below is the directory site, which has to resolve to this index.html.
  put("site/index.html", "<p>x</p>");
  // A number as page_size prints on A4; margin as text gives 15; landscape as text is portrait.
  auto done = export_html_to_pdf(ctx, {{"path", "site"},
                                       {"out_path", "out/Report.PDF"},
                                       {"page_size", 3},
                                       {"margin_mm", "10"},
                                       {"landscape", "true"}});
  ASSERT_TRUE(done) << done.error().text();
  // The result repeats the output path as given, relative to the project, and the page count of
  // the file that was printed. The ending .PDF in capitals is accepted, unlike .HTML for the
  // input.
  EXPECT_EQ(*done, (json{{"path", "out/Report.PDF"}, {"pages", 1}}));
  ASSERT_EQ(printer.asks.size(), 1u);
  const auto& ask = printer.asks[0];
  EXPECT_FALSE(ask.letter);
  EXPECT_FALSE(ask.landscape);
  EXPECT_EQ(ask.margin_mm, 15);
  EXPECT_EQ(ask.root, root);
  EXPECT_EQ(ask.page, root / "site/index.html");
  // The print goes to a private temporary file outside the project, never
  // onto the output, and is gone afterwards.
  EXPECT_FALSE(core::lies_within(root, ask.output));
  EXPECT_FALSE(fs::exists(ask.output));
  EXPECT_TRUE(fs::exists(root / "out/Report.PDF"));
  EXPECT_TRUE(leftovers().empty());

  // Both ends of the margin range are allowed. Letter and landscape are set here as well, to show
  // that proper values do reach the printer.
  for (double m : {0.0, 100.0}) {
    EXPECT_EQ(error_of({{"path", "page.html"}, {"out_path", "m.pdf"}, {"margin_mm", m},
                        {"page_size", "Letter"}, {"landscape", true}}),
              "ok");
    EXPECT_EQ(printer.asks.back().margin_mm, m);
    EXPECT_TRUE(printer.asks.back().letter);
    EXPECT_TRUE(printer.asks.back().landscape);
  }
}

TEST_F(HtmlToPdf, AFailedPrintNeverLeavesAFileOrReportsSuccess) {
  // The output exists beforehand, so a failed export must also leave the earlier file's content
  // untouched.
  put("keep.pdf", "old");
  struct Case {
    std::function<core::HtmlPrintResult(const core::HtmlPrintRequest&)> print;
    std::string error;
  };
  using Kind = core::HtmlPrintFailure::Kind;
  // The first three printers claim success, so the export has to look at the file itself: missing,
  // without pages, or unreadable. The last two fail after writing part of a file. A timeout gets a
  // fixed message and drops the printer's text "stopped", while Failed passes its text on.
  std::vector<Case> cases = {
      // Reported done, but nothing written.
      {[](const core::HtmlPrintRequest&) { return core::HtmlPrintResult{}; }, "execution error: PDF 文件未生成"},
      {[](const core::HtmlPrintRequest& r) {
         write_pdf(r.output, 0);
         return core::HtmlPrintResult{};
       },
       "execution error: 导出的 PDF 无页面"},
      {[](const core::HtmlPrintRequest& r) {
         std::ofstream(r.output) << "%PDF-1.4 garbage";
         return core::HtmlPrintResult{};
       },
       "execution error: 读取 PDF 失败: "},
      {[](const core::HtmlPrintRequest& r) {
         std::ofstream(r.output) << "%PDF partial";
         return core::HtmlPrintResult(std::unexpected(core::HtmlPrintFailure{Kind::TimedOut, "stopped"}));
       },
       "execution error: html_to_pdf 超时（30s）"},
      {[](const core::HtmlPrintRequest& r) {
         std::ofstream(r.output) << "%PDF partial";
         return core::HtmlPrintResult(std::unexpected(core::HtmlPrintFailure{Kind::Failed, "PDF 生成失败: boom"}));
       },
       "execution error: PDF 生成失败: boom"},
  };
  for (const auto& c : cases) {
    printer.on_print = c.print;
    std::string error = error_of({{"path", "page.html"}, {"out_path", "keep.pdf"}});
    // Only the beginning is compared, because the message for an unreadable PDF goes on with
    // details that the case does not spell out.
    EXPECT_TRUE(error.starts_with(c.error)) << error;
    std::ifstream in(root / "keep.pdf");
    std::string kept((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(kept, "old");
    EXPECT_TRUE(leftovers().empty());
  }
}

TEST_F(HtmlToPdf, LinksPlantedBesideTheOutputAreNeverWrittenThrough) {
  pennorak::testing::TempDir outside;
  std::ofstream(outside.path() / "victim") << "keep";
  // The link has a name derived from the output's and leads to a file outside the project. Writing
  // through it would replace the word keep in victim.
  fs::create_symlink(outside.path() / "victim", root / ".out.pdf.staging");
  printer.on_print = [this](const core::HtmlPrintRequest& r) {
    // The print goes to a fresh regular file of our own, outside the project.
    EXPECT_FALSE(core::lies_within(root, r.output));
    // symlink_status does not follow links, so a link would be seen as one here. The check also
    // needs the file to exist before the printer writes to it.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(r.output)));
    write_pdf(r.output, 1);
    return core::HtmlPrintResult{};
  };
  ASSERT_EQ(error_of({{"path", "page.html"}, {"out_path", "out.pdf"}}), "ok");
  std::ifstream in(outside.path() / "victim");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "keep");
  EXPECT_FALSE(fs::is_symlink(root / "out.pdf"));
  // The planted link belongs to the test, so it is removed before leftovers() looks for what the
  // export itself left behind.
  fs::remove(root / ".out.pdf.staging");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(HtmlToPdf, WithoutTheShellTheCallIsRefused) {
  // The arguments are valid, so the refusal can come only from the missing application handle,
  // which must be reported as an error rather than dereferenced.
  ctx.app = nullptr;
  EXPECT_EQ(error_of({{"path", "page.html"}, {"out_path", "a.pdf"}}),
            "execution error: html_to_pdf requires AppHandle; use async registry path");
}

}  // namespace
