// A page's text is measured before the engine reads it: a page that would
// show more text than the budget fails naming it, in little memory, while
// the other pages read; forms count as often as they are drawn.
#include <gtest/gtest.h>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include "support/bounded_child.h"
#include "support/temp_dir.h"
#include "tools/pdf/pdf_engine.h"

namespace pennorak::tools {
namespace {

namespace fs = std::filesystem;

struct FixturePage {
  std::string content;
  std::vector<int> annotations = {};  // forms shown as annotation appearances
};

// Letter pages of the given content streams, compressed. Form i is /Fm<i>;
// pages and forms share one set of resources, so each may draw any form,
// and /F1 is Helvetica. A form whose content starts "%bare" has empty
// resources of its own.
void write_content_pdf(const fs::path& path, const std::vector<std::string>& forms,
                       const std::vector<FixturePage>& pages) {
  QPDF q;
  q.emptyPDF();
  QPDFObjectHandle resources = q.makeIndirectObject(QPDFObjectHandle::parse(
      "<< /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> /XObject << >> >>"));
  std::vector<QPDFObjectHandle> made;
  for (std::size_t i = 0; i < forms.size(); ++i) {
    QPDFObjectHandle form = QPDFObjectHandle::newStream(&q, forms[i]);
    form.getDict().replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
    form.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/Form"));
    form.getDict().replaceKey("/BBox", QPDFObjectHandle::parse("[0 0 612 792]"));
    form.getDict().replaceKey("/Resources",
                              forms[i].starts_with("%bare") ? QPDFObjectHandle::newDictionary() : resources);
    resources.getKey("/XObject").replaceKey("/Fm" + std::to_string(i), form);
    made.push_back(form);
  }
  QPDFPageDocumentHelper doc(q);
  for (const auto& p : pages) {
    QPDFObjectHandle page = QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 612 792] >>");
    page.replaceKey("/Resources", resources);
    page.replaceKey("/Contents", QPDFObjectHandle::newStream(&q, p.content));
    if (!p.annotations.empty()) {
      QPDFObjectHandle annots = QPDFObjectHandle::newArray();
      for (int f : p.annotations) {
        QPDFObjectHandle annot = QPDFObjectHandle::parse("<< /Type /Annot /Subtype /FreeText /Rect [0 0 612 792] >>");
        QPDFObjectHandle ap = QPDFObjectHandle::newDictionary();
        ap.replaceKey("/N", made[static_cast<std::size_t>(f)]);
        annot.replaceKey("/AP", ap);
        annots.appendItem(q.makeIndirectObject(annot));
      }
      page.replaceKey("/Annots", annots);
    }
    doc.addPage(QPDFPageObjectHelper(q.makeIndirectObject(page)), false);
  }
  QPDFWriter writer(q, path.c_str());
  writer.setCompressStreams(true);
  writer.write();
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string read_text(const fs::path& pdf, const std::string& pages, const TextBudget& budget = {},
                      const util::CancelFlag& cancel = nullptr, const BeforePage& before = nullptr) {
  auto r = extract_pdf_text(pdf, pages, cancel, before, budget);
  if (!r) return r.error();
  std::string out;
  for (const auto& p : *r) out += p.text;
  return out;
}

// The bomb of the fault in small: 9 MiB of text drawn in one place, from a
// stream of some 30 KB. The engine would keep some 80 bytes for each shown.
TEST(PdfTextBudget, APageShowingTooMuchTextFailsNamingItWhileTheOtherPagesRead) {
  testing::TempDir dir;
  const fs::path pdf = dir.path() / "bomb.pdf";
  const std::string line = "BT /F1 12 Tf 10 10 Td (" + std::string(63, 'A') + ") Tj ET\n";
  write_content_pdf(pdf, {}, {{"BT /F1 24 Tf 72 700 Td (Hello) Tj ET"}, {repeat(line, 150'000)}});
  ASSERT_LT(fs::file_size(pdf), 256u << 10);

  const std::string seen = testing::run_bounded([&] { return read_text(pdf, "all"); },
                                                testing::kAddressSanitizer ? 384ull << 20 : 192ull << 20, 120);
  EXPECT_EQ(seen, "PDF 第 2 页文本提取失败: the page shows more than 8 MiB of text; select the other pages with pages");
  EXPECT_EQ(read_text(pdf, "1"), "Hello");

  // Drawing keeps no glyph but cannot be stopped within a page, and takes
  // minutes over these: the page is refused before it is drawn.
  auto render = [&](std::uint32_t page) {
    return testing::run_bounded(
        [&]() -> std::string {
          int drawn = 0;
          auto r = render_pdf_pages_locked(pdf, {page}, 72, nullptr, [&](std::uint32_t, const PageBitmap&) {
            ++drawn;
            return TextResult<void>{};
          });
          return r ? std::to_string(drawn) + " drawn" : r.error();
        },
        testing::kAddressSanitizer ? 384ull << 20 : 192ull << 20, 60);
  };
  EXPECT_EQ(render(2), "PDF 第 2 页渲染失败: the page shows more than 8 MiB of text; select the other pages with pages");
  EXPECT_EQ(render(1), "1 drawn");
}

// Each page shows `shown` string bytes: it reads within that budget and
// fails a byte below it.
TEST(PdfTextBudget, ShownBytesAreCountedAsTheTextOperatorsShowThem) {
  testing::TempDir dir;
  const fs::path pdf = dir.path() / "counted.pdf";
  const std::vector<std::string> forms = {
      "BT /F1 12 Tf 72 700 Td (0123456789) Tj ET",
      repeat("/Fm0 Do ", 10),
      "BT /F1 12 Tf 72 600 Td (abcd) Tj ET /Fm2 Do",  // draws itself, which the engine refuses
      "%bare\n/Fm0 Do /Fm0 Do",                        // finds /Fm0 in its caller's resources
      "BT /F1 12 Tf 72 400 Td (ab) Tj ET " + repeat("/Fm5 Do ", 10),
      "BT /F1 12 Tf 72 300 Td (cd) Tj ET " + repeat("/Fm4 Do ", 10),
  };
  struct Case {
    const char* name;
    FixturePage page;
    std::uint64_t shown;
  };
  const std::vector<Case> cases = {
      {"each text operator", {"BT /F1 12 Tf 72 700 Td (Hello) Tj [(ab) -20 (cd)] TJ (x) ' 1 2 (yz) \" ET"}, 12},
      {"escapes, hex and strings nothing shows",
       {"/Span << /ActualText (not shown) >> BDC BT /F1 12 Tf 72 700 Td (a\\)b\\051\\\ncd) Tj <48 65 6C6C6F> Tj "
        "<414> Tj ET EMC"},
       13},
      {"comments and inline images",
       {"% (commented) Tj\nq 4 0 0 1 72 650 cm BI /W 4 /H 1 /BPC 8 /CS /G ID (((( EI Q "
        "BT /F1 12 Tf 72 700 Td (abc) Tj ET"},
       3},
      {"a form drawn a hundred times", {repeat("/Fm0 Do ", 100)}, 1000},
      {"a form drawing a form, ten times each", {repeat("/Fm1 Do ", 10)}, 1000},
      {"a form drawing itself", {"/Fm2 Do /Fm2 Do"}, 8},
      {"a form using its caller's names", {"/Fm3 Do"}, 20},
      // Each draws the other ten times, which draws the first no more.
      {"two forms drawing each other", {"/Fm4 Do /Fm5 Do"}, 44},
      {"an annotation's appearance", {"BT /F1 12 Tf 72 500 Td (xy) Tj ET", {0}}, 12},
  };
  std::vector<FixturePage> pages;
  for (const auto& c : cases) pages.push_back(c.page);
  write_content_pdf(pdf, forms, pages);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string page = std::to_string(i + 1);
    const std::string within = read_text(pdf, page, TextBudget{.shown_bytes = cases[i].shown});
    EXPECT_FALSE(within.starts_with("PDF ")) << within;
    EXPECT_EQ(read_text(pdf, page, TextBudget{.shown_bytes = cases[i].shown - 1}),
              "PDF 第 " + page + " 页文本提取失败: the page shows more than " + std::to_string(cases[i].shown - 1) +
                  " bytes of text; select the other pages with pages");
  }
}

// Content is counted as the engine would parse it, forms as often as they
// are drawn; the measure stops once a cancel is set.
TEST(PdfTextBudget, ContentPastItsBudgetOrACancelStopsTheMeasure) {
  testing::TempDir dir;
  const fs::path pdf = dir.path() / "content.pdf";
  const std::string paths = repeat("0 0 m 10 10 l S\n", 100);  // 1600 bytes
  write_content_pdf(pdf, {paths}, {{paths}, {repeat("/Fm0 Do ", 1000)}});
  const TextBudget small{.content_bytes = 1u << 20};
  EXPECT_EQ(read_text(pdf, "1", small), "");
  EXPECT_EQ(read_text(pdf, "2", small),
            "PDF 第 2 页文本提取失败: the page's content is more than 1 MiB; select the other pages with pages");
  EXPECT_EQ(read_text(pdf, "1", TextBudget{.content_bytes = 1000}),
            "PDF 第 1 页文本提取失败: the page's content is more than 1000 bytes; select the other pages with pages");

  // Cancelled once the page is under way: its measure stops.
  auto cancel = util::new_cancel_flag();
  EXPECT_EQ(read_text(pdf, "1", {}, cancel, [&](std::uint32_t) {
              cancel->cancel();
              return TextResult<void>{};
            }),
            "cancelled");
}

}  // namespace
}  // namespace pennorak::tools
