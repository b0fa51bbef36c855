/*
 * Covers the way from image paths to a vision model's answer: how a path's type is judged, how
 * files become data URLs, and which replies count as answers. A fake model in the tool context
 * logs each call and returns a reply the test can swap, so both ends of the exchange can be
 * checked. The fixture's helpers turn success and failure alike into one string, which lets the
 * tables compare plain text. Many cases break two rules at once to pin down which check runs
 * first.
 */
#include <gtest/gtest.h>

#include "tools/web/image_read.h"
#include "tools/vision.h"
#include "tools/vision_subcall.h"
#include "tools_web/support.h"
#include "util/base64.h"

using namespace pennorak;
using namespace pennorak::tools;
using nlohmann::json;

namespace {

class FakeVision final : public VisionModel {
 public:
  // The spaces around the text make any trimming on the way back visible.
  std::expected<VisionReply, std::string> next = VisionReply{"stop", "  a cat  ", false};
  std::vector<std::string> prompts;
  std::vector<std::vector<std::string>> images;

  // The call is logged before the reply is returned, even when next holds an error, so the size of
  // prompts counts every request and prompts[i] belongs to images[i].
  std::expected<VisionReply, std::string> ask(std::string_view prompt, const std::vector<std::string>& urls) override {
    prompts.emplace_back(prompt);
    images.push_back(urls);
    return next;
  }
};

// Takes the first catalog entry with the wanted flag, so the tests depend on no particular model
// name. It throws if the catalog has none.
core::ModelId model_with_vision(bool vision) {
  for (const auto& e : core::model_catalog())
    if (e.supports_vision == vision) return e.model;
  throw std::runtime_error("no such model");
}

struct VisionFixture : ::testing::Test {
  pennorak::testing::ToolProject p;
  // Shared with the context: the test keeps its own pointer to read the log and change the reply.
  std::shared_ptr<FakeVision> vision = std::make_shared<FakeVision>();

  VisionFixture() {
    p.ctx.model = model_with_vision(true);
    p.ctx.vision = vision;
    // The contents are not real images. The tests still expect image types, so the type must come
    // from the file name.
    pennorak::testing::write_file(p.root / "a.PNG", "png-bytes");
    pennorak::testing::write_file(p.root / "b.jpeg", "jpeg-bytes");
    pennorak::testing::write_file(p.root / "c.JPG", "jpg-bytes");
  }
  std::string subcall(std::vector<std::string> paths, std::string_view prompt = "what") {
    auto r = vision_subcall(p.ctx, p.ctx.model, paths, prompt);
    return r ? *r : r.error().text();
  }
  std::string read(json args) {
    auto r = run_image_read(p.ctx, std::move(args));
    return r ? r->dump() : r.error().text();
  }
};

TEST(ImagePaths, ExtensionsAndTypes) {
  struct Case {
    const char* path;
    bool image;
    const char* mime;
  };
  // Only the last extension counts, in either case: i.tar.png is an image, while .png is a bare
  // name without an extension. Every refused path still gets image/png as its type, so the type
  // alone does not show that a path is an image.
  const Case cases[] = {
      {"a.PNG", true, "image/png"},    {"b.jpeg", true, "image/jpeg"}, {"dir.x/c.JPG", true, "image/jpeg"},
      {"d.gif", true, "image/gif"},    {"e.WebP", true, "image/webp"}, {"f.bmp", false, "image/png"},
      {"g.pdf", false, "image/png"},   {".png", false, "image/png"},   {"noext", false, "image/png"},
      {"h.png/", false, "image/png"},  {"i.tar.png", true, "image/png"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_image_path(c.path), c.image) << c.path;
    EXPECT_EQ(image_mime_from_path(c.path), c.mime) << c.path;
  }
}

TEST_F(VisionFixture, SendsTheImagesAsDataUrlsAndKeepsTheAnswerUntrimmed) {
  EXPECT_EQ(subcall({"a.PNG", "b.jpeg", "c.JPG"}, ""), "  a cat  ");
  ASSERT_EQ(vision->images.size(), 1u);
  EXPECT_EQ(vision->prompts[0], "");
  EXPECT_EQ(vision->images[0],
            (std::vector<std::string>{"data:image/png;base64," + util::base64_encode("png-bytes"),
                                      "data:image/jpeg;base64," + util::base64_encode("jpeg-bytes"),
                                      "data:image/jpeg;base64," + util::base64_encode("jpg-bytes")}));
}

TEST_F(VisionFixture, ChecksInOrderBeforeAnythingIsSent) {
  // One more than the limit of four. Repeated paths are counted, not merged.
  std::vector<std::string> five(5, "a.PNG");
  struct Case {
    std::vector<std::string> paths;
    const char* error;
  };
  // d.bmp is never created, yet the error is about its type, so its name is checked before the
  // file is looked for.
  const Case cases[] = {
      {{}, "invalid args: paths must contain 1..=4 images"},
      {five, "invalid args: paths must contain 1..=4 images"},
      {{"a.PNG", "d.bmp"}, "execution error: not an image file: d.bmp"},
      {{"a.PNG", "missing.png"}, "execution error: attachment path error: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    std::string r = subcall(c.paths);
    // Only the prefix is compared here, because the rest is the system's own wording.
    if (std::string_view(c.error).starts_with("execution error: attachment")) {
      EXPECT_TRUE(r.starts_with("execution error: attachment path error: ")) << r;
    } else {
      EXPECT_EQ(r, c.error);
    }
  }
  // Even the cases whose first image was valid sent nothing.
  EXPECT_TRUE(vision->prompts.empty());

  // Five paths also break the count rule, so this message shows that the model is checked first.
  p.ctx.model = model_with_vision(false);
  EXPECT_EQ(subcall(five), "execution error: vision subcall requires a vision-capable model");
  // Without the session's model (no key to ask with), images are still read first.
  p.ctx.model = model_with_vision(true);
  p.ctx.vision.reset();
  EXPECT_TRUE(subcall({"missing.png"}).starts_with("execution error: attachment path error"));
  EXPECT_EQ(subcall({"a.PNG"}), "execution error: missing api key");
}

TEST_F(VisionFixture, OnlyAFinishedTextAnswerIsAccepted) {
  const std::string incomplete = "execution error: 视觉子调用输出不完整，请重试或减少输入";
  struct Case {
    std::expected<VisionReply, std::string> reply;
    std::string seen;
  };
  // The finish reason must be exactly "stop": another case, another reason or none is refused. So
  // is text made only of whitespace, including the wide space U+3000, or a reply whose last flag
  // is true. Accepted text keeps its leading newlines, and the model's own errors pass through
  // behind the prefix.
  const Case cases[] = {
      {VisionReply{"length", "partial", false}, incomplete},
      {VisionReply{std::nullopt, "text", false}, incomplete},
      {VisionReply{"STOP", "text", false}, incomplete},
      {VisionReply{"stop", " \n\t\u3000", false}, incomplete},
      {VisionReply{"stop", "text", true}, incomplete},
      {VisionReply{"stop", "\n\nline", false}, "\n\nline"},
      {std::unexpected("missing api key"), "execution error: missing api key"},
      {std::unexpected("cancelled"), "execution error: cancelled"},
  };
  for (const auto& c : cases) {
    vision->next = c.reply;
    EXPECT_EQ(subcall({"a.PNG"}), c.seen);
  }
}

TEST_F(VisionFixture, ImageRead) {
  // Paths are trimmed and keep their order, and mime describes the first one only: image/jpeg
  // here, although the second is a PNG.
  EXPECT_EQ(read({{"paths", {" c.JPG ", "a.PNG"}}, {"prompt", ""}}),
            R"({"count":2,"mime":"image/jpeg","paths":["c.JPG","a.PNG"],"text":"  a cat  "})");
  EXPECT_EQ(vision->prompts.back(), "");
  // A prompt that is not a string is no error; the default prompt replaces it. An empty string is
  // a real prompt and is sent as it is.
  read({{"paths", {"a.PNG"}}, {"prompt", 5}});
  EXPECT_EQ(vision->prompts.back(), "请详细描述图片内容");
  read({{"paths", {"a.PNG"}}, {"prompt", " look "}});
  EXPECT_EQ(vision->prompts.back(), " look ");
  // Taken before the refusals, so the comparison after the loop proves that none of them reached
  // the model.
  std::size_t asked = vision->prompts.size();

  struct Case {
    json args;
    const char* error;
  };
  const Case cases[] = {
      {json::object(), "invalid args: paths required"},
      {{{"paths", "a.PNG"}}, "invalid args: paths required"},
      {{{"paths", json::array()}}, "invalid args: paths must contain 1..=4 items"},
      {{{"paths", {"a.PNG", "a.PNG", "a.PNG", "a.PNG", "a.PNG"}}}, "invalid args: paths must contain 1..=4 items"},
      {{{"paths", {"a.PNG", 3}}}, "invalid args: paths must be strings"},
      {{{"paths", {"a.PNG", "scan.PDF"}}},
       "execution error: image_read only supports image files (.png, .jpg, .jpeg, .webp, .gif); use pdf_read for PDFs"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.args), c.error) << c.args.dump();
  EXPECT_EQ(vision->prompts.size(), asked);

  // The model is checked before the arguments.
  p.ctx.model = model_with_vision(false);
  // These paths break both the count and the type rule, so either of those messages would mean the
  // order of checks had changed.
  EXPECT_EQ(read({{"paths", {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"}}}),
            "execution error: image_read requires a vision-capable model");
}

}  // namespace
