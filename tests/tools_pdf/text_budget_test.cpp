// A page's text is measured before the engine reads it: a page that would
// show more text than the budget fails naming it, in little memory, while
// the other pages read; forms count as often as they are drawn.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <optional>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include "support/bounded_child.h"
#include "support/temp_dir.h"
#include "tools/pdf/pdf_engine.h"
#include "tools_pdf/raw_pdf.h"

namespace pennorak::tools {
namespace {

namespace fs = std::filesystem;
using testing::one_page;
using testing::RawObject;
using testing::write_raw_pdf;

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
       {"/Span << /Alt (not shown) >> BDC BT /F1 12 Tf 72 700 Td (a\\)b\\051\\\ncd) Tj <48 65 6C6C6F> Tj "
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

// A character map giving code <41> the text of `units` letters.
std::string to_unicode_map(int units) {
  std::string text;
  for (int i = 0; i < units; ++i) text += "0041";
  return "/CIDInit /ProcSet findresource begin 12 dict begin begincmap /CIDSystemInfo << /Registry (Adobe) "
         "/Ordering (UCS) /Supplement 0 >> def /CMapName /Wide def\n"
         "1 begincodespacerange <00> <FF> endcodespacerange\n1 beginbfchar\n<41> <" +
         text + ">\nendbfchar\nendcmap CMapName currentdict /CMap defineresource pop end end\n";
}

// Text is counted as the text the engine makes of it: a code its font's
// map or glyph names give many letters counts as those letters.
TEST(PdfTextBudget, ShownTextCountsTheLettersEachCodeBecomes) {
  testing::TempDir dir;
  const std::string show = "BT /F1 12 Tf 72 700 Td (" + std::string(1000, 'A') + ") Tj ET";
  struct Case {
    const char* name;
    std::vector<RawObject> objects;
    std::uint64_t shown;  // what the page counts
  };
  const std::string font = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica";
  const std::vector<Case> cases = {
      {"plain", one_page("<< /Font << /F1 " + font + " >> >> >>", show), 1000},
      {"a map of one letter a code",
       one_page("<< /Font << /F1 5 0 R >> >>", show, {{font + " /ToUnicode 6 0 R >>"}, {"<< >>", to_unicode_map(1)}}),
       1000},
      {"a map of 60 letters a code",
       one_page("<< /Font << /F1 5 0 R >> >>", show, {{font + " /ToUnicode 6 0 R >>"}, {"<< >>", to_unicode_map(60)}}),
       60'000},
      {"glyph names of several letters",
       one_page("<< /Font << /F1 " + font +
                    " /Encoding << /Differences [65 /uni00410042004300440045 66 /f_f_i] >> >> >> >>",
                show),
       5000},
      // A form draws with a font it inherits: it counts as the widest one.
      {"a form in an inherited font",
       one_page("<< /Font << /F1 " + font + " >> /F2 5 0 R >> /XObject << /Fm0 7 0 R >> >>",
                "BT /F1 12 Tf ET /Fm0 Do",
                {{font + " /ToUnicode 6 0 R >>"}, {"<< >>", to_unicode_map(7)},
                 {"<< /Type /XObject /Subtype /Form /BBox [0 0 612 792] >>", "BT 72 700 Td (AA) Tj ET"}}),
       14},
      // A span's replacement text is the text the engine keeps.
      {"replacement text",
       one_page("<< /Font << /F1 " + font + " >> >> >>",
                "/Span << /ActualText (" + std::string(500, 'x') + ") >> BDC BT /F1 12 Tf (A) Tj ET EMC"),
       501},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const fs::path pdf = dir.path() / (std::to_string(i) + ".pdf");
    write_raw_pdf(pdf, cases[i].objects);
    const std::uint64_t shown = cases[i].shown;
    EXPECT_FALSE(read_text(pdf, "1", TextBudget{.shown_bytes = shown}).starts_with("PDF "));
    EXPECT_EQ(read_text(pdf, "1", TextBudget{.shown_bytes = shown - 1}),
              "PDF 第 1 页文本提取失败: the page shows more than " + std::to_string(shown - 1) +
                  " bytes of text; select the other pages with pages");
  }

  // The bomb in small: a million codes of 60 letters each, from 3 KB.
  const fs::path bomb = dir.path() / "wide.pdf";
  write_raw_pdf(bomb, one_page("<< /Font << /F1 5 0 R >> >>",
                               "BT /F1 12 Tf 72 700 Td (" + std::string(1'000'000, 'A') + ") Tj ET",
                               {{font + " /ToUnicode 6 0 R >>"}, {"<< >>", to_unicode_map(60)}}));
  ASSERT_LT(fs::file_size(bomb), 8u << 10);
  const std::string seen = testing::run_bounded([&] { return read_text(bomb, "all"); },
                                                testing::kAddressSanitizer ? 384ull << 20 : 192ull << 20, 60);
  EXPECT_EQ(seen, "PDF 第 1 页文本提取失败: the page shows more than 8 MiB of text; select the other pages with pages");
}

// Drawing runs a Type 3 glyph's procedure for each code shown and a
// tiling pattern's cell for each area painted with it: both count, as
// often as they run, and a page past the budget is refused before it is
// drawn.
TEST(PdfTextBudget, Type3GlyphsAndTilingPatternsCountAsOftenAsTheyAreDrawn) {
  testing::TempDir dir;
  const std::string paths = repeat("0 0 m 1 1 l S\n", 100);  // 1400 bytes
  const std::string type3 =
      "<< /Type /Font /Subtype /Type3 /FontBBox [0 0 1 1] /FontMatrix [0.001 0 0 0.001 0 0] /CharProcs << /g 6 0 R "
      ">> /Encoding << /Differences [65 /g] >> /FirstChar 65 /LastChar 65 /Widths [1000] >>";
  const std::string pattern =
      "<< /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 10 10] /XStep 10 /YStep 10 /Resources << >> >>";
  struct Case {
    const char* name;
    std::vector<RawObject> objects;
    std::uint64_t content;  // what drawing the page parses, about
  };
  const std::vector<Case> cases = {
      {"glyphs", one_page("<< /Font << /T3 5 0 R >> >>", "BT /T3 12 Tf 72 700 Td (" + std::string(1000, 'A') + ") Tj ET",
                          {{type3}, {"<< >>", "1000 0 0 0 1 1 d1\n" + paths}}),
       1000 * 1400},
      {"a pattern painted a thousand times",
       one_page("<< /Pattern << /P0 5 0 R >> >>", "/Pattern cs /P0 scn " + repeat("0 0 100 100 re f\n", 1000),
                {{pattern, paths}}),
       1000 * (1400 + 100 * 32)},  // its content, and each of the hundred cells it paints
      // Each cell is drawn: 1 pt cells over 100 x 100 pt, painted twice,
      // the second time scaled up tenfold and cut to the page.
      {"a pattern of small cells",
       one_page("<< /Pattern << /P0 5 0 R >> >>",
                "/Pattern cs /P0 scn 0 0 100 100 re f q 10 0 0 10 0 0 cm 0 0 100 100 re f Q",
                {{"<< /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 1 1] /XStep 1 /YStep 1 /Resources << >> >>",
                  "0 0 m 0.1 0.1 l S"}}),
       (10'000 + 612 * 792) * 32},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const fs::path pdf = dir.path() / (std::to_string(i) + ".pdf");
    write_raw_pdf(pdf, cases[i].objects);
    auto render = [&](const TextBudget& budget) {
      auto r = render_pdf_pages_locked(pdf, {1}, 72, nullptr,
                                       [&](std::uint32_t, const PageBitmap&) { return TextResult<void>{}; }, budget);
      return r ? std::string("drawn") : r.error();
    };
    EXPECT_EQ(render(TextBudget{.content_bytes = cases[i].content * 2}), "drawn");
    EXPECT_EQ(render(TextBudget{.content_bytes = cases[i].content / 2}),
              "PDF 第 1 页渲染失败: the page's content is more than " + std::to_string(cases[i].content / 2) +
                  " bytes; select the other pages with pages");
  }

  // The bombs in small: glyphs drawing patterns, each many times, and a
  // page of cells a hundredth of a point wide, from files of a few
  // kilobytes; refused within seconds.
  const fs::path fine = dir.path() / "fine.pdf";
  write_raw_pdf(fine, one_page("<< /Pattern << /P0 5 0 R >> >>", "/Pattern cs /P0 scn 0 0 612 792 re f",
                               {{"<< /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 0.01 0.01] /XStep 0.01 "
                                 "/YStep 0.01 /Resources << >> >>",
                                 "0 0 m 0.001 0.001 l S"}}));
  const fs::path bomb = dir.path() / "nested.pdf";
  write_raw_pdf(bomb, one_page("<< /Font << /T3 5 0 R >> >>",
                               "BT /T3 12 Tf 72 700 Td (" + std::string(10'000, 'A') + ") Tj ET",
                               {{"<< /Type /Font /Subtype /Type3 /FontBBox [0 0 1 1] /FontMatrix [0.001 0 0 0.001 0 0] "
                                 "/CharProcs << /g 6 0 R >> /Encoding << /Differences [65 /g] >> /FirstChar 65 "
                                 "/LastChar 65 /Widths [1000] /Resources << /Pattern << /P0 7 0 R >> >> >>"},
                                {"<< >>", "1000 0 0 0 1 1 d0\n/Pattern cs /P0 scn " + repeat("0 0 1 1 re f\n", 1000)},
                                {pattern, paths}}));
  ASSERT_LT(fs::file_size(bomb), 8u << 10);
  for (const fs::path& pdf : {fine, bomb}) {
    SCOPED_TRACE(pdf.filename().string());
    const std::string seen = testing::run_bounded(
        [&]() -> std::string {
          auto r = render_pdf_pages_locked(pdf, {1}, 150, nullptr,
                                           [&](std::uint32_t, const PageBitmap&) { return TextResult<void>{}; });
          return r ? std::string("drawn") : r.error();
        },
        testing::kAddressSanitizer ? 384ull << 20 : 192ull << 20, 60);
    EXPECT_EQ(seen, "PDF 第 1 页渲染失败: the page's content is more than 4096 MiB; select the other pages with pages");
  }
}

// Where the page tree is damaged the engine numbers pages otherwise than
// qpdf: the page measured is the one the engine reads, wherever it puts
// it, and a page it cannot find is read by nobody.
TEST(PdfTextBudget, DamagedPageTreesAreMeasuredAsTheEngineNumbersThePages) {
  testing::TempDir dir;
  const std::string heavy = std::string(2000, 'H');
  auto tree = [&](const std::string& kids, int count) {
    std::vector<RawObject> objects = {{"<< /Type /Catalog /Pages 2 0 R >>"},
                                      {"<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(count) + " >>"}};
    // Pages A, H (heavy) and C are objects 3, 5 and 7.
    for (const std::string& text : {std::string("Alpha"), heavy, std::string("Gamma")}) {
      objects.push_back({"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 << /Type "
                         "/Font /Subtype /Type1 /BaseFont /Helvetica >> >> >> /Contents " +
                         std::to_string(objects.size() + 2) + " 0 R >>"});
      objects.push_back({"<< >>", "BT /F1 1 Tf 10 700 Td (" + text + ") Tj ET"});
    }
    return objects;
  };
  struct Case {
    const char* name;
    std::string kids;
    int count;
    std::vector<std::string> pages;  // what each page reads as; "refused" for the heavy page
  };
  const std::vector<Case> cases = {
      {"sound", "3 0 R 5 0 R 7 0 R", 3, {"Alpha", "refused", "Gamma"}},
      {"a missing kid", "3 0 R 99 0 R 5 0 R 7 0 R", 3, {"Alpha", "refused", "Gamma"}},
      {"a missing kid first", "99 0 R 5 0 R 3 0 R 7 0 R", 3, {"refused", "Alpha", "Gamma"}},
      {"a count too small", "5 0 R 3 0 R 7 0 R", 2, {"refused", "Alpha"}},
      {"a count too large", "3 0 R 5 0 R 7 0 R", 5, {"Alpha", "refused", "Gamma", "failed", "failed"}},
      {"a number as a kid", "3 0 R 4 5 0 R 7 0 R", 3, {"Alpha", "failed", "failed"}},
      {"a page twice", "5 0 R 5 0 R 3 0 R", 3, {"refused", "refused", "Alpha"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const fs::path pdf = dir.path() / (std::to_string(i) + ".pdf");
    write_raw_pdf(pdf, tree(cases[i].kids, cases[i].count), false);
    for (std::size_t p = 0; p < cases[i].pages.size(); ++p) {
      SCOPED_TRACE(p + 1);
      const std::string page = std::to_string(p + 1);
      const std::string got = read_text(pdf, page, TextBudget{.shown_bytes = 1000});
      const std::string& want = cases[i].pages[p];
      EXPECT_NE(got.find(heavy), 0u) << "the heavy page was read whole";
      if (want == "refused")
        EXPECT_EQ(got, "PDF 第 " + page + " 页文本提取失败: the page shows more than 1000 bytes of text; select the "
                       "other pages with pages");
      else if (want == "failed")
        EXPECT_TRUE(got.starts_with("PDF 第 " + page + " 页")) << got;
      else
        EXPECT_EQ(got, want);
    }
  }
}

}  // namespace
}  // namespace pennorak::tools
