/*
 * Drives pdf_render_pages end to end on PDFs made on the spot, and checks the answer's JSON as
 * well as the page images and manifest it leaves on disk. A RenderPages test has its own temporary
 * folder as project root; the cache_key in an answer leads to the folder under .cache/pdf where
 * the files lie. Sizes and pixels are checked against worked numbers or against what pdftoppm
 * draws from the same file, so the pdftoppm and qpdf programs must be installed. The last test
 * needs no project root and calls the text extraction directly.
 */
#include <gtest/gtest.h>

#include <png.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "support/bounded_child.h"
#include "support/command_output.h"
#include "support/temp_dir.h"
#include "tools/pdf/pdf_ops/ops.h"
#include "tools/pdf/pdf_render_cache.h"
#include "tools/pdf/pdf_render_pages.h"
#include "tools_pdf/pdf_fixtures.h"
#include "tools_pdf/pdf_inspect.h"

namespace pennorak::tools {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Rows are packed from the top with no padding, so pixel (x, y) starts at byte (y * width + x) *
// 3. A width of 0 means the file could not be read.
struct Png {
  png_uint_32 width = 0, height = 0;
  std::vector<unsigned char> rgb;  // 3 bytes a pixel
  // The plain mean of the three channels, 0 for black to 255 for white. Nothing checks the range:
  // x must be below width and y below height. The cast makes the index arithmetic run in size_t.
  int luma(png_uint_32 x, png_uint_32 y) const {
    const unsigned char* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
    return (p[0] + p[1] + p[2]) / 3;
  }
};

// Uses libpng's simplified reader. The format has to be set between the two calls, because
// PNG_IMAGE_SIZE and the final read both go by it; whatever the file holds is converted to RGB.
// Either step failing gives an empty Png rather than a test failure, so callers must check the
// size.
Png read_png(const fs::path& path) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  Png out;
  if (!png_image_begin_read_from_file(&img, path.c_str())) return out;
  img.format = PNG_FORMAT_RGB;
  out.width = img.width;
  out.height = img.height;
  out.rgb.resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, out.rgb.data(), 0, nullptr)) out = {};
  return out;
}

class RenderPages : public ::testing::Test {
 protected:
  // canonical resolves links in the temporary path, so root() and dir.path() may be spelled
  // differently while naming the same folder.
  void SetUp() override { ctx.project_root = fs::canonical(dir.path()); }
  fs::path root() const { return ctx.project_root; }
  ToolResult render(nlohmann::json args) { return pdf_render_pages(ctx, std::move(args)); }
  // Takes the JSON of a successful render; an answer without a cache_key string makes get throw.
  fs::path cache_dir(const nlohmann::json& result) {
    return root() / ".cache/pdf" / result["cache_key"].get<std::string>();
  }
  TempDir dir;
  ToolContext ctx;
};

TEST_F(RenderPages, RendersAtTheAskedSizeAndAnswersTheSecondCallFromTheCache) {
  testing::write_numbered_pdf(dir.path() / "doc.pdf", 3);
  auto first = render({{"path", "doc.pdf"}, {"pages", "2-3"}});
  ASSERT_TRUE(first) << first.error().text();
  const std::string key = (*first)["cache_key"];
  // Compares the whole object, so an added or missing field fails too. page_count is the number of
  // pages rendered, 2, not the document's 3, and dpi shows the default of 150.
  EXPECT_EQ(*first, (nlohmann::json{{"cache_hit", false},
                                    {"cache_key", key},
                                    {"dpi", 150},
                                    {"manifest_path", ".cache/pdf/" + key + "/manifest.json"},
                                    {"page_count", 2},
                                    {"pages", {render_page_path(key, 2), render_page_path(key, 3)}},
                                    {"pages_spec", "2-3"}}));
  // A Letter page is 612 x 792 points: 612 * 150 / 72 = 1275 and 792 * 150 / 72 = 1650.
  Png page = read_png(root() / render_page_path(key, 2));
  EXPECT_EQ(page.width, 1275u);
  EXPECT_EQ(page.height, 1650u);
  // The fixture's black box spans 36..236 x 100..200 points.
  EXPECT_LT(page.luma(300, 300), 40);
  // Pixel 300 is point 144, inside the box both ways; pixel (1200, 1600) is point (576, 768), on
  // bare paper.
  EXPECT_GT(page.luma(1200, 1600), 215);

  auto mtime = fs::last_write_time(root() / render_page_path(key, 2));
  // The blanks around the range must not reach the key. The unchanged file time below shows that
  // the image was not written again.
  auto second = render({{"path", "doc.pdf"}, {"pages", " 2-3 "}});
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["cache_hit"], true);
  EXPECT_EQ((*second)["cache_key"], key);
  EXPECT_EQ(fs::last_write_time(root() / render_page_path(key, 2)), mtime);

  auto at72 = render({{"path", "doc.pdf"}, {"pages", "1"}, {"dpi", 72}});
  ASSERT_TRUE(at72);
  Png small = read_png(root() / (*at72)["pages"][0].get<std::string>());
  EXPECT_EQ(small.width, 612u);
  EXPECT_EQ(small.height, 792u);
}

// Sides that are no whole number of pixels are rounded as pdftoppm rounds
// them: an A4 page at 96 dpi is 793.28 px wide and comes out 794.
TEST_F(RenderPages, PagesComeOutTheSizePdftoppmGives) {
  testing::write_cairo_pdf(root() / "a4.pdf", {{594.96, 841.92, "A4"}, {612, 792, "Letter"}});
  // Letter gives whole pixels at these resolutions except at 75 dpi, where 612 points are 637.5
  // px; the A4 page gives fractions such as 908.97 px at 110 dpi.
  for (int dpi : {96, 110, 150, 75}) {
    for (int page : {1, 2}) {
      SCOPED_TRACE(std::to_string(dpi) + " dpi, page " + std::to_string(page));
      auto r = render({{"path", "a4.pdf"}, {"pages", std::to_string(page)}, {"dpi", dpi}});
      ASSERT_TRUE(r) << r.error().text();
      Png ours = read_png(root() / (*r)["pages"][0].get<std::string>());
      const fs::path ref_base = dir.path() / ("ref-" + std::to_string(dpi) + "-" + std::to_string(page));
      // With -singlefile pdftoppm adds no page number to the name, so the output is ref_base plus
      // ".png".
      testing::command_output("pdftoppm -png -singlefile -r " + std::to_string(dpi) + " -f " + std::to_string(page) +
                              " -l " + std::to_string(page) + " '" + (root() / "a4.pdf").string() + "' '" +
                              ref_base.string() + "'");
      Png ref = read_png(ref_base.string() + ".png");
      // Stops here if pdftoppm produced nothing: two unreadable images would both be 0 wide and
      // compare equal.
      ASSERT_GT(ref.width, 0u);
      EXPECT_EQ(ours.width, ref.width);
      EXPECT_EQ(ours.height, ref.height);
    }
  }
}

TEST_F(RenderPages, ManifestIsWrittenInItsFieldOrder) {
  testing::write_numbered_pdf(dir.path() / "doc.pdf", 1);
  auto r = render({{"path", "doc.pdf"}});
  ASSERT_TRUE(r);
  std::ifstream in(cache_dir(*r) / "manifest.json");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto m = read_render_manifest(cache_dir(*r));
  ASSERT_TRUE(m) << m.error();
  // Parsing the file and writing it again must give the same bytes. Comparing parsed JSON would
  // let a changed field order or spacing through.
  EXPECT_EQ(text, render_manifest_json(*m));
  EXPECT_TRUE(text.starts_with("{\n  \"version\": 1,\n  \"source_path\": \"doc.pdf\",\n  \"source_size\": "));
  EXPECT_NE(text.find("\"pages_spec\": \"all\",\n  \"page_count\": 1,\n  \"pages\": [\n    {\n      \"index\": 1,\n"),
            std::string::npos);
  // The closing field is a time written with a zero UTC offset.
  EXPECT_NE(text.find("+00:00\"\n}"), std::string::npos);
}

TEST_F(RenderPages, BrokenOrChangedCacheFoldersAreRenderedAgain) {
  testing::write_numbered_pdf(dir.path() / "doc.pdf", 2);
  auto first = render({{"path", "doc.pdf"}});
  ASSERT_TRUE(first);
  fs::path folder = cache_dir(*first);
  fs::path manifest = folder / "manifest.json";
  std::string good;
  {
    std::ifstream in(manifest);
    good.assign(std::istreambuf_iterator<char>(in), {});
  }
  auto write_manifest = [&](const std::string& text) { std::ofstream(manifest, std::ios::trunc) << text; };
  // Works on a copy and changes the first match only. If `from` is absent, find gives npos and
  // replace throws, so a changed manifest layout can't quietly turn a case into a no-op.
  auto replace = [&](std::string text, const std::string& from, const std::string& to) {
    return text.replace(text.find(from), from.size(), to);
  };
  struct Case {
    std::string what;
    std::function<void()> spoil;
    bool hit;
  };
  // The cases share one folder and run in order, each starting from what the render before it
  // left. The lambdas capture by reference, so they edit `good` as it stands when they run, not as
  // it was when the table was built.
  const std::vector<Case> cases = {
      {"extra key", [&] { write_manifest(replace(good, "{", "{\"extra\": 1,")); }, true},
      {"version 2", [&] { write_manifest(replace(good, "\"version\": 1", "\"version\": 2")); }, false},
      {"dpi twice", [&] { write_manifest(replace(good, "\"dpi\": 150,", "\"dpi\": 150, \"dpi\": 150,")); }, false},
      {"no created_at", [&] { write_manifest(good.substr(0, good.rfind(",\n  \"created_at\"")) + "\n}"); }, false},
      {"no pages", [&] {
         // `from` is the comma before "pages" and `to` the closing bracket of its array. Resuming
         // at to + 1 keeps the comma before "created_at", so the JSON stays valid and lacks just
         // that field.
         auto from = good.find(",\n  \"pages\": [");
         auto to = good.find("],\n  \"created_at\"");
         write_manifest(good.substr(0, from) + good.substr(to + 1));
       }, false},
      {"dpi as text", [&] { write_manifest(replace(good, "\"dpi\": 150", "\"dpi\": \"150\"")); }, false},
      {"page image deleted", [&] { fs::remove(folder / "page_002.png"); }, false},
      {"page image is a folder", [&] {
         // The name still exists, so a check for existence alone would call this a hit; the
         // rebuild also has to get the folder out of the way.
         fs::remove(folder / "page_001.png");
         fs::create_directory(folder / "page_001.png");
       }, false},
      {"manifest missing", [&] { fs::remove(manifest); }, false},
  };
  for (const auto& c : cases) {
    c.spoil();
    auto again = render({{"path", "doc.pdf"}});
    ASSERT_TRUE(again) << c.what << ": " << again.error().text();
    EXPECT_EQ((*again)["cache_hit"], c.hit) << c.what;
    // A miss rebuilds the whole folder; the manifest is whole again.
    EXPECT_TRUE(fs::is_regular_file(folder / "page_001.png")) << c.what;
    // The key is built from 150 dpi and "all", the defaults that the call without those arguments
    // falls back to.
    EXPECT_TRUE(lookup_render_cache(root(), build_render_key("doc.pdf", root() / "doc.pdf", 150, "all").value(), 2))
        << c.what;
    // A rebuild writes a new manifest, so the next case must start from the text now on disk.
    std::ifstream in(manifest);
    good.assign(std::istreambuf_iterator<char>(in), {});
  }
}

TEST_F(RenderPages, AChangedFileGetsANewKeyAndTheOldFolderStays) {
  testing::write_numbered_pdf(dir.path() / "doc.pdf", 1);
  auto first = render({{"path", "doc.pdf"}});
  ASSERT_TRUE(first);
  testing::write_numbered_pdf(dir.path() / "doc.pdf", 2);
  // Two quick writes can fall within one tick of the file system's clock; moving the time 5 s
  // ahead makes sure that it differs.
  fs::last_write_time(dir.path() / "doc.pdf", fs::last_write_time(dir.path() / "doc.pdf") + std::chrono::seconds(5));
  auto second = render({{"path", "doc.pdf"}});
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["cache_hit"], false);
  EXPECT_NE((*second)["cache_key"], (*first)["cache_key"]);
  EXPECT_EQ((*second)["page_count"], 2);
  EXPECT_TRUE(fs::exists(cache_dir(*first) / "manifest.json"));
  // The path enters the key as it was spelled, so "./doc.pdf" gets its own folder though it is the
  // same file.
  auto other_spelling = render({{"path", "./doc.pdf"}});
  ASSERT_TRUE(other_spelling);
  EXPECT_NE((*other_spelling)["cache_key"], (*second)["cache_key"]);
}

TEST_F(RenderPages, ArgumentAndFileFailures) {
  testing::write_numbered_pdf(dir.path() / "doc.pdf", 3);
  testing::write_numbered_pdf(dir.path() / "upper.PDF", 1);
  std::ofstream(dir.path() / "doc.pdf.txt") << "x";
  std::ofstream(dir.path() / "noext") << "x";
  std::ofstream(dir.path() / "fake.pdf") << "not a pdf";
  // "secret" is the user password, so the file can't be opened without it. The exit status is
  // dropped; the existence check after it catches a qpdf that failed.
  std::system(("qpdf --encrypt secret owner 256 -- " + (dir.path() / "doc.pdf").string() + " " +
               (dir.path() / "locked.pdf").string())
                  .c_str());
  ASSERT_TRUE(fs::exists(dir.path() / "locked.pdf"));
  // An empty error means that only the kind of failure, SandboxFailure, is checked and its wording
  // is left open.
  struct Case {
    nlohmann::json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"pages", "1"}}, "invalid args: path required"},
      {{{"path", "../outside.pdf"}}, ""},
      {{{"path", "doc.pdf.txt"}}, "invalid args: path must be a .pdf file"},
      {{{"path", "noext"}}, "invalid args: path must be a .pdf file"},
      {{{"path", "doc.pdf"}, {"dpi", 71}}, "invalid args: dpi must be between 72 and 300"},
      {{{"path", "doc.pdf"}, {"dpi", 301}}, "invalid args: dpi must be between 72 and 300"},
      {{{"path", "doc.pdf"}, {"dpi", 99999999999}}, "invalid args: dpi must be between 72 and 300"},
      {{{"path", "doc.pdf"}, {"pages", nlohmann::json::array({0})}}, "invalid args: page numbers are 1-based"},
      {{{"path", "doc.pdf"}, {"pages", "5"}}, "execution error: page 5 out of range (total 3)"},
      {{{"path", "fake.pdf"}}, "execution error: PDF 打开失败: PDF document is damaged"},
      {{{"path", "locked.pdf"}}, "execution error: PDF 打开失败: Document is encrypted"},
  };
  for (const auto& c : cases) {
    auto r = render(c.args);
    ASSERT_FALSE(r) << c.args.dump();
    if (c.error.empty())
      EXPECT_TRUE(std::holds_alternative<SandboxFailure>(r.error().v)) << r.error().text();
    else
      EXPECT_EQ(r.error().text(), c.error) << c.args.dump();
  }
  // A dpi that is not a non-negative integer counts as absent.
  for (nlohmann::json dpi : {nlohmann::json(150.0), nlohmann::json("300"), nlohmann::json(-5)}) {
    // Reading "300" as a number would answer 300, and taking -5 as given would be a range error;
    // both must end at the default 150. The upper-case extension is accepted as well.
    auto r = render({{"path", "upper.PDF"}, {"dpi", dpi}});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ((*r)["dpi"], 150);
  }
}

TEST_F(RenderPages, RefusesACacheFolderThatIsALink) {
  testing::write_numbered_pdf(dir.path() / "doc.pdf", 1);
  TempDir elsewhere;
  for (const char* linked : {".cache", ".cache/pdf"}) {
    // remove_all on a link deletes the link and not its target, so the second round starts clean
    // with `elsewhere` still there.
    fs::remove_all(root() / ".cache");
    // The parent must be a real folder here, so that the link under test is .cache/pdf itself.
    if (std::string(linked) == ".cache/pdf") fs::create_directory(root() / ".cache");
    fs::create_directory_symlink(elsewhere.path(), root() / linked);
    auto r = render({{"path", "doc.pdf"}});
    ASSERT_FALSE(r) << linked;
    EXPECT_NE(r.error().text().find("is a link"), std::string::npos) << r.error().text();
    // The refusal has to come before anything is written through the link.
    EXPECT_TRUE(fs::is_empty(elsewhere.path())) << linked;
  }
}

TEST_F(RenderPages, RotatedPagesRenderTurnedAndCancelStopsBetweenPages) {
  testing::write_numbered_pdf(dir.path() / "flat.pdf", 3);
  testing::nest_pages_with_inherited_attributes(dir.path() / "flat.pdf", dir.path() / "nested.pdf");
  auto r = render({{"path", "nested.pdf"}, {"pages", "1,2"}});
  ASSERT_TRUE(r) << r.error().text();
  Png upright = read_png(root() / (*r)["pages"][0].get<std::string>());
  Png turned = read_png(root() / (*r)["pages"][1].get<std::string>());
  EXPECT_EQ(upright.width, 1275u);
  EXPECT_EQ(turned.width, 1650u);
  EXPECT_EQ(turned.height, 1275u);

  // The flag is already set when the call starts, and flat.pdf has not been rendered in this test,
  // so no cached answer can hide the cancellation.
  ctx.cancel = util::new_cancel_flag();
  ctx.cancel->cancel();
  auto cancelled = render({{"path", "flat.pdf"}});
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().text(), "execution error: cancelled");
}

// Images past cairo's 32,767 pixels a side, and a scan far larger than
// the page drawn from it: every page comes out as pdftoppm draws it, and
// the scan in memory that does not grow with it.
TEST_F(RenderPages, PagesOfHugeImagesComeOutAsPdftoppmDrawsThem) {
  struct Case {
    const char* name;
    int width, height;
  };
  // tall and wide each pass the limit on one side only. The scan stays within it, but 8000 * 8000
  // pixels at 4 bytes are 256 MB, well over either memory bound below.
  for (const Case& c : {Case{"tall", 100, 40000}, Case{"wide", 33000, 50}, Case{"scan", 8000, 8000}}) {
    SCOPED_TRACE(c.name);
    const std::string file = std::string(c.name) + ".pdf";
    testing::write_image_pdf(root() / file, c.width, c.height);
    // Room for the page's bitmap, not for the image decoded whole (a 256 MB
    // surface for the scan).
    std::string seen = testing::run_bounded(
        [&]() -> std::string {
          // Only a string comes back from the bounded run: the image's path or the error text. The
          // prefix check after it tells them apart, and the image is then read from disk outside
          // the bound.
          auto r = render({{"path", file}, {"dpi", 72}});
          return r ? (*r)["pages"][0].get<std::string>() : r.error().text();
        },
        testing::kAddressSanitizer ? 192ull << 20 : 96ull << 20, 120);
    ASSERT_TRUE(seen.starts_with(".cache/pdf/")) << seen;
    Png ours = read_png(root() / seen);
    const fs::path ref_base = dir.path() / (std::string("ref-") + c.name);
    testing::command_output("pdftoppm -png -singlefile -r 72 '" + (root() / file).string() + "' '" +
                            ref_base.string() + "'");
    Png ref = read_png(ref_base.string() + ".png");
    ASSERT_EQ(ours.width, 612u);
    ASSERT_EQ(ours.height, 792u);
    ASSERT_EQ(ref.width, ours.width);
    ASSERT_EQ(ref.height, ours.height);
    std::size_t dark = 0, differ = 0;
    for (png_uint_32 y = 0; y < ours.height; ++y)
      for (png_uint_32 x = 0; x < ours.width; ++x) {
        if (ours.luma(x, y) < 128) ++dark;
        if (std::abs(ours.luma(x, y) - ref.luma(x, y)) > 64) ++differ;
      }
    // 612 * 792 = 484,704 pixels, so over 161,568 must be dark and fewer than 4,847 may differ by
    // more than 64. The dark count matters because two blank pages would agree perfectly.
    const std::size_t all = static_cast<std::size_t>(ours.width) * ours.height;
    EXPECT_GT(dark, all / 3);  // half the stripes are black
    EXPECT_LT(differ, all / 100);  // anti-aliasing of the edges aside
  }
}

// A page whose bitmap could not be held fails naming the page and why.
TEST_F(RenderPages, APageTooLargeToDrawFailsNamingIt) {
  // 14400 points at 300 dpi are 60000 px. Even at 72 dpi, one pixel a point, 14400 * 14400 is
  // about 207 million, so the message has no lower dpi to offer.
  testing::write_image_pdf(root() / "poster.pdf", 10, 10, 14400, 14400);
  auto r = render({{"path", "poster.pdf"}, {"dpi", 300}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "execution error: PDF 第 1 页渲染失败: page is 60000x60000 px at 300 dpi, more than 134 million px; too "
            "large to draw even at 72 dpi, the lowest");
  // A banner fits at a lower dpi.
  testing::write_image_pdf(root() / "banner.pdf", 10, 10, 14400, 1000);
  // 219 is the highest dpi that fits: 43800 x 3042 px is about 133.2 million, while 220 dpi gives
  // 44000 x 3056, about 134.5 million.
  r = render({{"path", "banner.pdf"}, {"dpi", 300}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "execution error: PDF 第 1 页渲染失败: page is 60000x4167 px at 300 dpi, more than 134 million px; use 219 "
            "dpi or lower");
  // Neither failure leaves a folder of pages behind.
  EXPECT_TRUE(fs::is_empty(root() / ".cache/pdf"));
}

TEST_F(RenderPages, SimultaneousCallsForOneKeyRenderOnce) {
  testing::write_numbered_pdf(dir.path() / "doc.pdf", 4);
  // Sized before the threads start, so each writes its own element and the vector never moves
  // under them.
  std::vector<ToolResult> results(4);
  {
    // The jthreads join when this block ends, so the results are complete before they are read.
    std::vector<std::jthread> threads;
    for (auto& slot : results) threads.emplace_back([&] { slot = render({{"path", "doc.pdf"}}); });
  }
  int rendered = 0;
  for (auto& r : results) {
    ASSERT_TRUE(r) << r.error().text();
    // One call may miss; the other three have to be answered from the folder it made, under the
    // same key.
    if (!(*r)["cache_hit"].get<bool>()) ++rendered;
    EXPECT_EQ((*r)["cache_key"], (*results[0])["cache_key"]);
  }
  EXPECT_EQ(rendered, 1);
}

TEST(PdfEngine, TextOfSelectedPagesInPageOrder) {
  TempDir dir;
  testing::write_numbered_pdf(dir.path() / "doc.pdf", 5);
  // The repeated 3 is dropped and the pages come back in ascending order, whatever order the
  // selection lists them in.
  auto pages = extract_pdf_text(dir.path() / "doc.pdf", "3,1,3");
  ASSERT_TRUE(pages) << pages.error();
  ASSERT_EQ(pages->size(), 2u);
  EXPECT_EQ((*pages)[0].page, 1u);
  EXPECT_NE((*pages)[0].text.find("Page 1"), std::string::npos);
  EXPECT_EQ((*pages)[1].page, 3u);
  EXPECT_NE((*pages)[1].text.find("Page 3"), std::string::npos);
  EXPECT_EQ(pdf_page_count_locked(dir.path() / "doc.pdf").value(), 5u);
  // The file can't be opened, and that is the error reported, not the page number 99.
  auto missing = extract_pdf_text(dir.path() / "none.pdf", "99");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("PDF 打开失败: ")) << missing.error();
}

}  // namespace
}  // namespace pennorak::tools
