/*
 * Checks two readers of image headers: run_image_info, called on files in a temporary project, and
 * sniff_image_format, called on bytes in memory. The two accept different sets: BMP and TIFF are
 * refused by the first and recognised by the second. Results and errors are compared as exact
 * text, so a change of wording or key order breaks these tests.
 */
#include <gtest/gtest.h>

#include "tools/web/image_info.h"
#include "tools/web/image_probe.h"
#include "tools_web/support.h"

using namespace pennorak;
using namespace pennorak::tools;
using nlohmann::json;

namespace {

struct ImageInfoFixture : ::testing::Test {
  pennorak::testing::ToolProject p;

  void put(const std::string& path, const std::string& bytes) { pennorak::testing::write_file(p.root / path, bytes); }
  // Gives the result as JSON text or, on failure, the error text, so both outcomes can be compared
  // as plain strings.
  std::string info(json args) {
    auto r = run_image_info(p.ctx, std::move(args));
    return r ? r->dump() : r.error().text();
  }
};

// One call covers several rules: spaces around a path are trimmed, the unknown key "other" is
// ignored, a path given twice is reported twice, and a PNG named .jpg is reported as image/png.
TEST_F(ImageInfoFixture, HeadersOfTheFourFormats) {
  put("a.png", pennorak::testing::make_image("png", 64, 48));
  put("b.jpg", pennorak::testing::make_image("jpg", 30, 20));
  put("c.gif", pennorak::testing::make_image("gif", 5, 7));
  put("d.webp", pennorak::testing::make_image("webp", 9, 3));
  put("png-named.jpg", pennorak::testing::make_image("png", 2, 3));
  // The encoders decide how long the files are, so the expected byte counts are read from disk.
  auto size = [&](const char* f) { return std::to_string(std::filesystem::file_size(p.root / f)); };
  EXPECT_EQ(info({{"paths", {" a.png ", "b.jpg", "c.gif", "d.webp", "png-named.jpg", "a.png"}}, {"other", 1}}),
            R"({"images":[)"
            R"({"bytes":)" + size("a.png") + R"(,"height":48,"mime":"image/png","path":"a.png","width":64},)"
            R"({"bytes":)" + size("b.jpg") + R"(,"height":20,"mime":"image/jpeg","path":"b.jpg","width":30},)"
            R"({"bytes":)" + size("c.gif") + R"(,"height":7,"mime":"image/gif","path":"c.gif","width":5},)"
            R"({"bytes":)" + size("d.webp") + R"(,"height":3,"mime":"image/webp","path":"d.webp","width":9},)"
            R"({"bytes":)" + size("png-named.jpg") + R"(,"height":3,"mime":"image/png","path":"png-named.jpg","width":2},)"
            R"({"bytes":)" + size("a.png") + R"(,"height":48,"mime":"image/png","path":"a.png","width":64}]})");
}

TEST_F(ImageInfoFixture, Refusals) {
  put("ok.png", pennorak::testing::make_image("png", 2, 2));
  // BMP and TIFF are recognised but refused, so their errors name the format, as in Some(Bmp);
  // plain text gives None.
  put("pic.bmp", pennorak::testing::make_bmp(3, 3));
  put("pic.tif", pennorak::testing::make_image("tiff", 3, 3));
  put("notes.txt", "just text");
  put("fake.png", "just text");
  std::filesystem::create_directories(p.root / "folder");
  // The file really exists next to the project folder, so "../x.png" can only fail for leaving the
  // sandbox and not for being absent.
  pennorak::testing::write_file(p.root.parent_path() / "x.png", pennorak::testing::make_image("png", 2, 2));
  json twenty_one = json::array();
  // One more than the allowed 20. All of them name a valid image, which leaves the count as the
  // only thing wrong.
  for (int i = 0; i < 21; ++i) twenty_one.push_back("ok.png");
  struct Case {
    json args;
    const char* error;
  };
  // In the case of "missing.png" with a blank path the blank one wins, although it comes second. A
  // missing file in an existing folder and a path whose folder is missing give different messages.
  const Case cases[] = {
      {json::object(), "invalid args: paths required"},
      {{{"paths", "ok.png"}}, "invalid args: paths required"},
      {{{"paths", json::array()}}, "invalid args: paths must contain 1..=20 items"},
      {{{"paths", twenty_one}}, "invalid args: paths must contain 1..=20 items"},
      // Every element is checked before any file is read.
      {{{"paths", {"ok.png", 3}}}, "invalid args: paths must be strings"},
      {{{"paths", {"missing.png", " "}}}, "invalid args: paths must be strings"},
      {{{"paths", {"ok.png", "pic.bmp"}}}, "execution error: unsupported image format: Some(Bmp)"},
      {{{"paths", {"pic.tif"}}}, "execution error: unsupported image format: Some(Tiff)"},
      {{{"paths", {"notes.txt"}}}, "execution error: unsupported image format: None"},
      {{{"paths", {"folder"}}}, "execution error: Is a directory (os error 21)"},
      {{{"paths", {"missing.png"}}}, "sandbox error: No such file or directory (os error 2)"},
      {{{"paths", {"nowhere/missing.png"}}}, "sandbox error: path does not exist"},
      {{{"paths", {"../x.png"}}}, "sandbox error: path escapes project sandbox"},
  };
  for (const auto& c : cases) EXPECT_EQ(info(c.args), c.error) << c.args.dump();
  // Text named .png is taken as PNG and fails in the codec.
  std::string fake = info({{"paths", {"fake.png"}}});
  EXPECT_TRUE(fake.starts_with("execution error: ")) << fake;
  EXPECT_EQ(fake, "execution error: Not a PNG file");
}

// A refused input yields no value at all; an accepted one yields its format name and both
// dimensions. Width and height differ in every accepted case, so swapping them would be noticed.
TEST(SniffImageFormat, OnlyTheSixFormatsWithSoundHeaders) {
  struct Case {
    std::string bytes;
    const char* format;  // null: refused
    std::uint32_t width, height;
  };
  // The broken PNG starts with the right signature, which must not be enough without a readable
  // header behind it. "BM" alone is too short to hold any dimensions.
  const Case cases[] = {
      {pennorak::testing::make_image("png", 3, 4), "png", 3, 4},
      {pennorak::testing::make_image("jpg", 5, 6), "jpg", 5, 6},
      {pennorak::testing::make_image("gif", 7, 8), "gif", 7, 8},
      {pennorak::testing::make_image("webp", 9, 10), "webp", 9, 10},
      {pennorak::testing::make_image("tiff", 11, 12), "tiff", 11, 12},
      {pennorak::testing::make_bmp(13, 14), "bmp", 13, 14},
      {"\x89PNG\r\n\x1a\nbroken", nullptr, 0, 0},
      {"BM", nullptr, 0, 0},
      {"P6\n2 2\n255\n............", nullptr, 0, 0},
      {"qoif\0\0\0\2\0\0\0\2\3\0", nullptr, 0, 0},
      {"<html></html>", nullptr, 0, 0},
  };
  for (const auto& c : cases) {
    auto s = sniff_image_format(c.bytes);
    if (!c.format) {
      EXPECT_FALSE(s) << c.bytes.substr(0, 8);
      continue;
    }
    // An ASSERT, because the lines below read through s.
    ASSERT_TRUE(s) << c.format;
    EXPECT_EQ(s->format, c.format);
    EXPECT_EQ(s->width, c.width);
    EXPECT_EQ(s->height, c.height);
  }
}

}  // namespace
