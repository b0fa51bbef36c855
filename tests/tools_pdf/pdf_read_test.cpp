/*
 * Drives pdf_read through its outcomes: the text layer alone, a model's verdict on one sample
 * page, a full read of page images, and refusals. Tests write PDFs into a temporary project, call
 * the tool through the fixture's read, which folds success and failure into one json, and compare
 * exact strings. With a model that sees images the page count steers the path: 4 pages go straight
 * to images, 5 or 6 reach the hard rules and the judge, 21 get text or a refusal. The scripted
 * model sits in ctx.vision and keeps its questions in order, so a test can also tell which
 * requests were made and which were not. A test that wants another model or script sets it before
 * the read.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "support/run_tool.h"
#include "support/temp_dir.h"
#include "tools/pdf/pdf_engine.h"
#include "tools/pdf/pdf_judge.h"
#include "tools/pdf/pdf_read.h"
#include "tools/pdf/pdf_vision.h"
#include "tools/vision.h"
#include "tools_pdf/read_fixtures.h"

namespace pennorak::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::PdfKind;
using testing::write_reading_pdf;

// The session's model as the tools see it: answers by a script, records
// every question. Safe to ask from several threads.
class FakeVision final : public VisionModel {
 public:
  // What one call to ask carried, copied so that it outlives the caller's arguments.
  struct Asked {
    std::string prompt;
    std::vector<std::string> images;
  };
  // nth counts from zero over the questions this object has been asked. The default script reports
  // how many images it got, so a batch of four pages shows up in the markdown as "read 4".
  std::function<std::expected<VisionReply, std::string>(const Asked&, std::size_t nth)> answer =
      [](const Asked& a, std::size_t) {
        return VisionReply{"stop", "read " + std::to_string(a.images.size()), false};
      };

  // Records the question before answering, so one whose script returns an error is counted too.
  // The script runs after the lock is released: parallel reads do not wait for each other's
  // answers, but a script that changes captured state needs a lock of its own.
  std::expected<VisionReply, std::string> ask(std::string_view prompt, const std::vector<std::string>& urls) override {
    Asked a{std::string(prompt), urls};
    std::size_t nth;
    {
      // The append and the index are taken under one lock; read apart, two threads could both see
      // the later size and share an nth.
      std::lock_guard<std::mutex> l(m_);
      asked_.push_back(a);
      nth = asked_.size() - 1;
    }
    return answer(a, nth);
  }
  // Returns a copy, so a test can walk the questions without holding the lock.
  std::vector<Asked> asked() {
    std::lock_guard<std::mutex> l(m_);
    return asked_;
  }

 private:
  // Guards asked_ and not answer, which must therefore be set before the reads start.
  std::mutex m_;
  std::vector<Asked> asked_;
};

// Takes the first catalog entry whose vision flag matches, passing over Mock; Mock comes back when
// no other entry fits.
core::ModelId model_with_vision(bool vision) {
  for (const auto& e : core::model_catalog())
    if (e.supports_vision == vision && e.model != core::ModelId::Mock) return e.model;
  return core::ModelId::Mock;
}

// A reply that ended normally. Tests build one with "length" in its place for an answer that was
// cut off.
VisionReply stop(std::string text) { return VisionReply{"stop", std::move(text), false}; }

class PdfRead : public ::testing::Test {
 protected:
  void SetUp() override {
    // Canonical, so that paths built from root() hold no symlink from the temporary directory's
    // own location.
    ctx.project_root = fs::canonical(dir.path());
    ctx.model = model_with_vision(true);
    // Both pointers share one object. A test that replaces the vision member must assign
    // ctx.vision again, or the tool goes on asking the old one.
    ctx.vision = vision;
  }
  fs::path root() const { return ctx.project_root; }
  void pdf(const std::string& name, int pages, PdfKind kind, int lines = 3) {
    write_reading_pdf(root() / name, pages, kind, lines);
  }
  // Turns a failure into {"error": text}, so success and refusal can be checked with the same json
  // comparisons. The text includes its prefix, such as "execution error: ".
  json read(json args) {
    auto r = pdf_read(ctx, std::move(args));
    return r ? *r : json{{"error", r.error().text()}};
  }
  // The judge's prompts start with its role line; page reads do not.
  static bool is_judge(const FakeVision::Asked& a) { return a.prompt.starts_with("你是 PDF 文本提取质量裁判"); }

  // Declared first and so destroyed last, after the context that refers to its path.
  testing::TempDir dir;
  ToolContext ctx;
  std::shared_ptr<FakeVision> vision = std::make_shared<FakeVision>();
};

TEST_F(PdfRead, ArgumentChecks) {
  pdf("doc.pdf", 1, PdfKind::Text);
  // All four copies hold the same valid PDF, so a refusal can only come from the name:
  // "Report.PDF" passes whatever its case, while ".pdf", a bare dot name, does not.
  fs::copy_file(root() / "doc.pdf", root() / "Report.PDF");
  fs::copy_file(root() / "doc.pdf", root() / "report.pdf.txt");
  fs::copy_file(root() / "doc.pdf", root() / "report");
  fs::copy_file(root() / "doc.pdf", root() / ".pdf");
  // Without vision a one-page file resolves to "text"; with it, so short a file would go to the
  // model's images.
  ctx.model = model_with_vision(false);
  struct Case {
    json args;
    std::string error;  // empty: read
  };
  // A whole number such as 71 or 301 is refused, yet -5 and "200" are read, as they fall back to
  // the default dpi. Likewise pages given as null is an error, while an empty string is not.
  const Case cases[] = {
      {{{"path", "Report.PDF"}}, ""},
      {{{"path", "report.pdf.txt"}}, "invalid args: path must be a .pdf file"},
      {{{"path", "report"}}, "invalid args: path must be a .pdf file"},
      {{{"path", ".pdf"}}, "invalid args: path must be a .pdf file"},
      {json::object(), "invalid args: path required"},
      {{{"path", 3}}, "invalid args: path required"},
      {{{"path", "nowhere/x.pdf"}}, "sandbox error: path does not exist"},
      {{{"path", "doc.pdf"}, {"dpi", 71}}, "invalid args: dpi must be between 72 and 300"},
      {{{"path", "doc.pdf"}, {"dpi", 301}}, "invalid args: dpi must be between 72 and 300"},
      {{{"path", "doc.pdf"}, {"dpi", 72}}, ""},
      {{{"path", "doc.pdf"}, {"dpi", -5}}, ""},
      {{{"path", "doc.pdf"}, {"dpi", "200"}}, ""},
      {{{"path", "doc.pdf"}, {"pages", nullptr}},
       "invalid args: pages must be a string (e.g. \"1-4\") or array of page numbers"},
      {{{"path", "doc.pdf"}, {"pages", "2"}}, "execution error: page 2 out of range (total 1)"},
      {{{"path", "doc.pdf"}, {"pages", ""}}, ""},
  };
  for (const auto& c : cases) {
    json r = read(c.args);
    if (c.error.empty())
      EXPECT_EQ(r.value("resolved", ""), "text") << c.args.dump() << r.dump();
    else
      EXPECT_EQ(r.value("error", ""), c.error) << c.args.dump();
  }
  struct Dpi {
    json value;
    std::uint32_t dpi;
  };
  // Only a non-negative json integer counts as a dpi; the rest become 150. Even 200.0 gives 150
  // and not 200, because it is stored as a floating-point number.
  for (const Dpi& d : {Dpi{72, 72}, Dpi{300, 300}, Dpi{-5, 150}, Dpi{150.5, 150}, Dpi{"200", 150}, Dpi{nullptr, 150},
                       Dpi{200.0, 150}}) {
    auto got = pdf_dpi_arg({{"dpi", d.value}});
    ASSERT_TRUE(got) << d.value.dump();
    EXPECT_EQ(*got, d.dpi) << d.value.dump();
  }
}

TEST_F(PdfRead, ModelWithoutVisionGetsTheTextLayerOnly) {
  ctx.model = model_with_vision(false);
  ctx.vision = nullptr;
  pdf("long.pdf", 25, PdfKind::Text, 1);
  json r = read({{"path", "long.pdf"}});
  // Exactly resolved, page_count and markdown: no judge record or note, although 25 pages is past
  // the count at which a model with vision gets both.
  EXPECT_EQ(r.size(), 3u) << r.dump();
  EXPECT_EQ(r["resolved"], "text");
  EXPECT_EQ(r["page_count"], 25);
  std::string md = r["markdown"];
  EXPECT_TRUE(md.starts_with(testing::text_page_line(1, 1) + "\n\n" + testing::text_page_line(2, 1))) << md;

  // The refusal names a model the user can pick.
  pdf("scan.pdf", 2, PdfKind::Scanned);
  const std::string refused = read({{"path", "scan.pdf"}})["error"];
  const std::string head = "execution error: PDF 未提取到文本（可能为扫描件）；请切换至支持 vision 的模型（如 ";
  ASSERT_TRUE(refused.starts_with(head) && refused.ends_with("）后重试 pdf_read")) << refused;
  // Cuts out the label between the fixed head and the closing words; find counts from the start of
  // the string, so the head's length is taken off.
  const std::string named = refused.substr(head.size(), refused.find("）后重试") - head.size());
  const core::ModelCatalogEntry* entry = nullptr;
  for (const auto& e : core::listed_models())
    if (e.label == named) entry = &e;
  ASSERT_NE(entry, nullptr) << named;
  EXPECT_TRUE(entry->selectable && entry->supports_vision && entry->availability == core::ModelAvailability::Available)
      << named;
}

// The program starts a read's page worker ahead of the call, on the file
// the arguments name; the answers are the tool's own, refusals included.
TEST_F(PdfRead, TheProgramAnswersAsTheToolItself) {
  ctx.model = core::ModelId::Mock;
  ctx.vision = nullptr;
  pdf("long.pdf", 25, PdfKind::Text, 2);
  pdf("other.pdf", 3, PdfKind::Text, 1);
  testing::TempDir outside, data;
  write_reading_pdf(outside.path() / "away.pdf", 2, PdfKind::Text, 1);
  // One link leads out of the project and the other stays inside it. The test does not fix either
  // outcome, only that the program and the direct call agree.
  fs::create_symlink(outside.path() / "away.pdf", root() / "away.pdf");
  fs::create_symlink(root() / "other.pdf", root() / "link.pdf");
  for (const json& args : {json{{"path", "long.pdf"}}, json{{"path", "long.pdf"}, {"pages", "24-25,2"}},
                           json{{"path", "./link.pdf"}}, json{{"path", "away.pdf"}}, json{{"path", "none.pdf"}},
                           json{{"path", "long.pdf"}, {"pages", "26"}}}) {
    SCOPED_TRACE(args.dump());
    // The direct call supplies the expected answer, so no message needs to be repeated here.
    const json own = read(args);
    auto ran = testing::run_tool_program({"tool", "pdf_read", args.dump(), "--project", root().string()},
                                         testing::environment_with_data(data.path()), nullptr);
    if (own.contains("error")) {
      EXPECT_EQ(ran.out, own["error"].get<std::string>() + "\n");
      EXPECT_EQ(ran.status, 1);
    } else {
      // With exceptions off, output that is not json parses to a discarded value, which fails the
      // comparison instead of throwing out of the test.
      EXPECT_EQ(json::parse(ran.out, nullptr, false), own);
      EXPECT_EQ(ran.status, 0);
    }
  }
}

// A scanned page among text pages gives no text: the answer says which
// pages those are and how to read them.
TEST_F(PdfRead, PagesThatGaveNoTextAreNamedInTheAnswer) {
  ctx.model = model_with_vision(false);
  ctx.vision = nullptr;
  // The note is expected to name the first catalog model with vision, so the label is looked up
  // and not written out.
  const std::string named(core::model_entry(model_with_vision(true)).label);
  struct Case {
    std::vector<PdfKind> kinds;
    std::string note;  // empty: none
  };
  // Neighbouring pages are folded into ranges: scans at 1, 3 and 4 give "1,3-4", and the same
  // string is offered as the pages argument for the retry.
  const Case cases[] = {
      {{PdfKind::Text, PdfKind::Scanned}, "第 2 页未提取到文本（可能为扫描件），上文不含这些页的内容；如需读取，请切换至支持 vision "
                                          "的模型（如 " + named + "）后以 pages \"2\" 重试 pdf_read"},
      {{PdfKind::Scanned, PdfKind::Text, PdfKind::Scanned, PdfKind::Scanned},
       "第 1,3-4 页未提取到文本（可能为扫描件），上文不含这些页的内容；如需读取，请切换至支持 vision 的模型（如 " + named +
           "）后以 pages \"1,3-4\" 重试 pdf_read"},
      {{PdfKind::Text, PdfKind::Text}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kinds.size());
    // One kind per page. The file is overwritten in each round.
    write_reading_pdf(root() / "mixed.pdf", c.kinds, 1);
    json r = read({{"path", "mixed.pdf"}});
    EXPECT_EQ(r["resolved"], "text") << r.dump();
    // Pages that gave no text are counted as well.
    EXPECT_EQ(r["page_count"], c.kinds.size());
    for (std::size_t p = 0; p < c.kinds.size(); ++p) {
      if (c.kinds[p] != PdfKind::Text) continue;
      EXPECT_NE(r["markdown"].get<std::string>().find(testing::text_page_line(static_cast<int>(p + 1), 1)),
                std::string::npos);
    }
    EXPECT_EQ(r.value("note", ""), c.note);
  }
}

TEST_F(PdfRead, ACancelledReadStopsBetweenPages) {
  ctx.model = model_with_vision(false);
  pdf("long.pdf", 25, PdfKind::Text, 1);
  ctx.cancel = util::new_cancel_flag();
  // A flag that exists but is not raised changes nothing: all 25 pages come back.
  auto whole = extract_pdf_text(root() / "long.pdf", std::nullopt, ctx.cancel);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->size(), 25u);
  ctx.cancel->cancel();
  // The flag stays raised, so this call and the next both end as cancelled. The engine says plain
  // "cancelled"; the tool adds the prefix.
  EXPECT_EQ(read({{"path", "long.pdf"}}), (json{{"error", "execution error: cancelled"}}));
  auto cancelled = extract_pdf_text(root() / "long.pdf", "2-3", ctx.cancel);
  EXPECT_EQ(cancelled ? std::string("read") : cancelled.error(), "cancelled");
}

TEST_F(PdfRead, OverTwentyPagesAnswersTextOrRefusesAScan) {
  // 21 is the first count past the limit of twenty.
  pdf("long.pdf", 21, PdfKind::Text, 1);
  json r = read({{"path", "long.pdf"}});
  EXPECT_EQ(r["resolved"], "text");
  EXPECT_EQ(r["judge"], (json{{"hard_rule", nullptr}, {"method", "page_count_threshold"}, {"sample_page", nullptr},
                              {"skipped", true}}));
  EXPECT_EQ(r["note"], "超过 20 页已返回 PDFium 文本；如需 vision 请用 pages 分段（如 \"1-20\"）。");
  EXPECT_EQ(r.dump().find("\"judge\""), 1u);  // keys in byte order: judge, markdown, note, page_count, resolved
  EXPECT_LT(r.dump().find("\"note\""), r.dump().find("\"page_count\""));
  // No question is asked, though the model could see images.
  EXPECT_TRUE(vision->asked().empty());

  // Scanned pages among them are named.
  std::vector<PdfKind> kinds(21, PdfKind::Text);
  // Indexes count from zero: 3, 19 and 20 are pages 4, 20 and 21, which the note folds to
  // "4,20-21".
  kinds[3] = kinds[19] = kinds[20] = PdfKind::Scanned;
  write_reading_pdf(root() / "mixed.pdf", kinds, 1);
  EXPECT_EQ(read({{"path", "mixed.pdf"}})["note"],
            "超过 20 页已返回 PDFium 文本；如需 vision 请用 pages 分段（如 \"1-20\"）。第 4,20-21 "
            "页未提取到文本（可能为扫描件），上文不含这些页的内容；请用 pages 分段以 vision 读取（每次不超过 20 页）。");

  pdf("scan.pdf", 21, PdfKind::Scanned);
  EXPECT_EQ(read({{"path", "scan.pdf"}})["error"],
            "execution error: PDF 共 21 页且未提取到文本（可能为扫描件）；超过 20 页时已跳过全量 vision 以节省 "
            "token。请通过 pages 参数分段读取（如 \"1-20\"），或缩小范围后重试");
  // Twenty of them are read by vision, four pages a request.
  json part = read({{"path", "scan.pdf"}, {"pages", "1-20"}, {"dpi", 72}});
  EXPECT_EQ(part["resolved"], "vision") << part.dump();
  EXPECT_EQ(part["judge"]["method"], "no_text_layer");
  EXPECT_EQ(part["page_count"], 20);
  EXPECT_FALSE(part.contains("text_layer"));
  // Twenty pages in fours make five requests; a judge's question would have made six.
  EXPECT_EQ(vision->asked().size(), 5u);
}

TEST_F(PdfRead, FewPagesGoStraightToVisionInBatchesOfFour) {
  // Four pages are few enough to skip the judge, so the single question below is the page read
  // itself.
  pdf("short.pdf", 4, PdfKind::Text);
  json r = read({{"path", "short.pdf"}, {"dpi", 72}});
  ASSERT_EQ(r["resolved"], "vision") << r.dump();
  EXPECT_EQ(r["judge"]["method"], "page_count_short");
  EXPECT_EQ(r["text_layer"].get<std::string>().substr(0, 10), "Page 1 lin");
  EXPECT_EQ(r["markdown"], "## Pages 1-4\n\nread 4");
  EXPECT_EQ(r["cache_hit"], false);
  EXPECT_EQ(r["cache_key"].get<std::string>().size(), 16u);
  auto asked = vision->asked();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].prompt,
            "按图片顺序逐页提取全部可见文字、公式与题号，保留数学符号，用 Markdown 输出。\n本批为第 1-4 页，共 4 张图。");
  for (const auto& url : asked[0].images) EXPECT_TRUE(url.starts_with("data:image/png;base64,iVBORw0KGgo"));

  // Again: the pages come from the cache and the model is asked again.
  json again = read({{"path", "short.pdf"}, {"dpi", 72}});
  EXPECT_EQ(again["cache_hit"], true);
  EXPECT_EQ(again["cache_key"], r["cache_key"]);
  EXPECT_EQ(vision->asked().size(), 2u);

  pdf("scan.pdf", 3, PdfKind::Scanned);
  // Pages may also come as an array. The label and page_count follow the selection, so pages 1 and
  // 3 give "1,3" and 2.
  json scan = read({{"path", "scan.pdf"}, {"pages", json::array({1, 3})}, {"dpi", 72}});
  EXPECT_FALSE(scan.contains("text_layer"));
  EXPECT_EQ(scan["markdown"], "## Pages 1,3\n\nread 2");
  EXPECT_EQ(scan["page_count"], 2);
}

TEST_F(PdfRead, BrokenEncodingSkipsTheJudge) {
  // Six pages are too many for the short path, so the hard rule is what decides here.
  pdf("garbled.pdf", 6, PdfKind::Garbled);
  json r = read({{"path", "garbled.pdf"}, {"dpi", 72}});
  ASSERT_EQ(r["resolved"], "vision") << r.dump();
  EXPECT_EQ(r["judge"], (json{{"hard_rule", "replacement_chars"}, {"method", "hard_rule"}, {"sample_page", nullptr},
                              {"skipped", true}}));
  // The bytes are U+FFFD in UTF-8: the broken text is still returned beside the model's reading.
  EXPECT_NE(r["text_layer"].get<std::string>().find("\xEF\xBF\xBD"), std::string::npos);
  EXPECT_EQ(r["markdown"], "## Pages 1-4\n\nread 4\n\n## Pages 5-6\n\nread 2");
  for (const auto& a : vision->asked()) EXPECT_FALSE(is_judge(a));
}

TEST_F(PdfRead, JudgeKeepsSoundTextOrSendsThePagesToVision) {
  pdf("doc.pdf", 6, PdfKind::Text);
  struct Case {
    std::function<std::expected<VisionReply, std::string>(const FakeVision::Asked&, std::size_t)> judge;
    json record;
    const char* resolved;
  };
  // One script plays both parts: a prompt that opens with the judge's role line gets the given
  // reply, and others get page text. The reply is captured by value, as the lambda outlives this
  // call.
  auto judge_says = [](std::expected<VisionReply, std::string> said) {
    return [said](const FakeVision::Asked& a, std::size_t) -> std::expected<VisionReply, std::string> {
      if (a.prompt.starts_with("你是")) return said;
      return stop("page text");
    };
  };
  // The record expected after a comparison of page 1.
  auto compare = [](const char* verdict, bool followed) {
    return json{{"followed_by_full_vision", followed}, {"method", "page_compare"}, {"sample_page", 1},
                {"sample_reason", "default_first"}, {"skipped", false}, {"verdict", verdict}};
  };
  // Approval is read loosely: lower case, a trailing full stop and "TEXT SUFFICIENT" all pass.
  // Doubt goes to vision: NEED_VISION wins when both words appear, and an unknown answer counts as
  // it. A cut, blank or failed reply is JUDGE_FAILED, even when the cut one says TEXT_OK.
  const Case cases[] = {
      {judge_says(stop("text_ok\xE3\x80\x82")), compare("TEXT_OK", false), "text"},
      {judge_says(stop("TEXT SUFFICIENT")), compare("TEXT_OK", false), "text"},
      {judge_says(stop("TEXT_OK\nNEED_VISION")), compare("NEED_VISION", true), "vision"},
      {judge_says(stop("I think it is fine")), compare("NEED_VISION", true), "vision"},
      {judge_says(VisionReply{"length", "TEXT_OK", false}), compare("JUDGE_FAILED", true), "vision"},
      {judge_says(stop("  ")), compare("JUDGE_FAILED", true), "vision"},
      {judge_says(std::unexpected(std::string("provider down"))), compare("JUDGE_FAILED", true), "vision"},
  };
  for (const auto& c : cases) {
    // A fresh model for each case, so that the questions counted below are this case's own.
    vision = std::make_shared<FakeVision>();
    vision->answer = c.judge;
    ctx.vision = vision;
    json r = read({{"path", "doc.pdf"}, {"dpi", 72}});
    EXPECT_EQ(r["resolved"], c.resolved) << r.dump();
    EXPECT_EQ(r["judge"], c.record);
    auto asked = vision->asked();
    ASSERT_FALSE(asked.empty());
    ASSERT_TRUE(is_judge(asked[0]));
    EXPECT_EQ(asked[0].images.size(), 1u);
    EXPECT_NE(asked[0].prompt.find("--- PDFium 文本（第 1 页）---\n" + testing::text_page_line(1, 1)), std::string::npos);
    if (std::string(c.resolved) == "text") {
      // The judge's question was the only one; no page read followed.
      EXPECT_EQ(asked.size(), 1u);
      EXPECT_FALSE(r.contains("note"));
      EXPECT_EQ(r["page_count"], 6);
    } else {
      EXPECT_EQ(asked.size(), 3u);  // the judge, then pages 1-4 and 5-6
      EXPECT_EQ(r["markdown"], "## Pages 1-4\n\npage text\n\n## Pages 5-6\n\npage text");
      EXPECT_TRUE(r.contains("text_layer"));
    }
  }
}

TEST_F(PdfRead, ShortTextLayerOverFivePagesBreaksTheHardRule) {
  // One short line on page 1, the rest scanned: under 50 characters in all.
  cairo_surface_t* surface = cairo_pdf_surface_create((root() / "thin.pdf").c_str(), 612, 792);
  cairo_t* cr = cairo_create(surface);
  // Five pages, since four would skip the hard rules and go straight to vision.
  for (int p = 1; p <= 5; ++p) {
    if (p == 1) {
      cairo_move_to(cr, 36, 60);
      cairo_show_text(cr, "Title only");
    }
    // Emits the page and clears it, so pages 2 to 5 are left blank.
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  // Finishing writes out the rest of the PDF, so it must come before the read.
  cairo_surface_finish(surface);
  cairo_surface_destroy(surface);
  json r = read({{"path", "thin.pdf"}, {"dpi", 72}});
  EXPECT_EQ(r["judge"]["method"], "hard_rule") << r.dump();
  EXPECT_EQ(r["judge"]["hard_rule"], "suspiciously_short");
  // The blank pages add no separators to the text.
  EXPECT_EQ(r["text_layer"], "Title only");
}

TEST_F(PdfRead, AFailingBatchFailsTheWholeRead) {
  // Nine pages make batches of 4, 4 and 1. Scans get no judge question, so nth 1 is the second
  // batch.
  pdf("scan.pdf", 9, PdfKind::Scanned);
  vision->answer = [](const FakeVision::Asked&, std::size_t nth) -> std::expected<VisionReply, std::string> {
    if (nth == 1) return VisionReply{"length", "cut", false};
    return stop("ok");
  };
  // The first batch succeeded, yet the answer holds nothing but the error: no partial markdown is
  // returned.
  EXPECT_EQ(read({{"path", "scan.pdf"}, {"dpi", 72}}),
            (json{{"error", "execution error: 视觉子调用输出不完整，请重试或减少输入"}}));
  EXPECT_EQ(vision->asked().size(), 2u);  // the third batch is never sent

  // Without a model that sees images the judge's question fails like any other.
  ctx.vision = nullptr;
  EXPECT_EQ(read({{"path", "scan.pdf"}, {"dpi", 72}}), (json{{"error", "execution error: missing api key"}}));
}

TEST_F(PdfRead, VisionReadLabelsAndEmptySelection) {
  // Entries with an empty second field, as a label depends on the page numbers alone.
  auto entries = [](std::vector<std::uint32_t> pages) {
    std::vector<PageEntry> out;
    for (auto p : pages) out.push_back({p, ""});
    return out;
  };
  // A label becomes a range only when the whole batch is one unbroken run: 3,4 gives "3-4", but
  // 2,3,4,6 is listed in full, unlike the ranges in the notes.
  EXPECT_EQ(page_batch_label(entries({1, 3, 5, 6})), "1,3,5,6");
  EXPECT_EQ(page_batch_label(entries({3, 4})), "3-4");
  EXPECT_EQ(page_batch_label(entries({7})), "7");
  EXPECT_EQ(page_batch_label(entries({2, 3, 4, 6})), "2,3,4,6");
  // The given order is kept, not sorted.
  EXPECT_EQ(page_numbers_to_strings({10, 2}), (std::vector<std::string>{"10", "2"}));

  // A document without pages renders nothing and asks nothing.
  std::ofstream(root() / "empty.pdf") << "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
                                         "2 0 obj<</Type/Pages/Kids[]/Count 0>>endobj\n"
                                         "trailer<</Root 1 0 R>>\n%%EOF\n";
  VisionReadRequest request{"empty.pdf", root() / "empty.pdf", 72, std::nullopt};
  // Called directly, past pdf_read's own checks and choice of path. Whether the engine opens a
  // file without pages is left open: a refusal skips the test.
  auto r = read_pdf_pages_by_vision(ctx, ctx.model, request, json{{"skipped", true}}, std::nullopt);
  if (r) {
    EXPECT_EQ((*r)["markdown"], "");
    EXPECT_EQ((*r)["page_count"], 0);
    EXPECT_FALSE(r->contains("text_layer"));
    EXPECT_TRUE(vision->asked().empty());
  } else {
    GTEST_SKIP() << "the engine refuses a page-less file: " << r.error().text();
  }
}

TEST_F(PdfRead, JudgeShowsAtMostFourThousandCharactersOfTheRawPage) {
  pdf("doc.pdf", 5, PdfKind::Text);
  // Characters outside the BMP count as one each.
  std::string raw;
  // Each of these characters is four bytes, so 3999 of them and the Z make 4000 characters in
  // 15,997 bytes. A cut at 4000 bytes would keep just 1000 of them.
  for (int i = 0; i < 3999; ++i) raw += "\xF0\x9F\x98\x80";
  raw += "Z  tail beyond the cut";
  // These texts differ from what the file holds, so the prompt check shows that the judge quotes
  // the text it is handed; the file supplies the image.
  std::vector<PageText> pages{{raw, 1}, {"b", 2}, {"c", 3}, {"d", 4}, {"e", 5}};
  vision->answer = [](const FakeVision::Asked&, std::size_t) { return stop("TEXT_OK"); };
  auto outcome = run_pdf_judge(ctx, ctx.model, pages, "doc.pdf", root() / "doc.pdf", 72);
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ(outcome->pick.page, 1u);
  EXPECT_EQ(outcome->verdict, JudgeVerdict::TextOk);
  // Z is the 4000th character and the last one kept.
  std::string expected = judge_prompt(1, raw.substr(0, 3999 * 4) + "Z");
  EXPECT_EQ(vision->asked().at(0).prompt, expected);

  // A sample page without text is still judged, with an empty block.
  EXPECT_NE(judge_prompt(7, "").find("--- PDFium 文本（第 7 页）---\n\n---\n"), std::string::npos);
  EXPECT_EQ(judge_prompt(2, "x"),
            "你是 PDF 文本提取质量裁判。附件为 PDF 第 2 页渲染图；下方是同页 PDFium 提取文本。\n"
            "请对比：文本是否忠实反映图中全部可见内容（公式、上下标、分式、表格版式）？\n\n"
            "--- PDFium 文本（第 2 页）---\nx\n---\n\n"
            "若图文一致且为普通叙述/说明，回复 TEXT_OK。\n"
            "若公式/符号/版式明显丢失、错位、乱码，或图中有大量文本未出现在提取里，回复 NEED_VISION。\n"
            "不确定时回复 NEED_VISION。\n只输出 TEXT_OK 或 NEED_VISION。");

  // The sample page must render: a page the file lacks fails before any question.
  std::vector<PageText> beyond{{"", 9}};
  auto missing = run_pdf_judge(ctx, ctx.model, beyond, "doc.pdf", root() / "doc.pdf", 72);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "execution error: page 9 out of range (total 5)");
  // An empty list leaves no page to pick.
  EXPECT_EQ(run_pdf_judge(ctx, ctx.model, {}, "doc.pdf", root() / "doc.pdf", 72).error().text(),
            "execution error: failed to pick sample page for judge");
}

TEST_F(PdfRead, ThreeReadsAtOnceShareTheEngineAndTheCache) {
  pdf("a.pdf", 6, PdfKind::Scanned);
  pdf("b.pdf", 6, PdfKind::Text);
  // Keeps no state, so several threads can run it at once. Only the text file b.pdf gets the
  // judge's question, and the verdict sends it to vision like the scans.
  vision->answer = [](const FakeVision::Asked& a, std::size_t) {
    return stop(a.prompt.starts_with("你是") ? "NEED_VISION" : "seen");
  };
  // Sized before the threads start, so each writes its own element and nothing is moved meanwhile.
  std::vector<json> results(6);
  {
    // Six threads, three for each file. The jthreads join as this scope closes, so the results are
    // complete before they are checked.
    std::vector<std::jthread> workers;
    for (int i = 0; i < 6; ++i)
      workers.emplace_back([&, i] { results[i] = read({{"path", i % 2 ? "b.pdf" : "a.pdf"}, {"dpi", 72}}); });
  }
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(results[i]["resolved"], "vision") << results[i].dump();
    EXPECT_EQ(results[i]["markdown"], "## Pages 1-4\n\nseen\n\n## Pages 5-6\n\nseen");
    // Compares with the first read of the same file: result 4 with 0, result 5 with 1.
    EXPECT_EQ(results[i]["cache_key"], results[i % 2]["cache_key"]);
  }
}

}  // namespace
}  // namespace pennorak::tools
