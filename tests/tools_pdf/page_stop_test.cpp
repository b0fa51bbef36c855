// A page that passes the measure and still draws or reads for long is ended
// by a cancel or its time, and the engine it held serves the next call.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "tools/pdf/pdf_engine.h"
#include "tools_pdf/raw_pdf.h"

namespace pennorak::tools {
namespace {

namespace fs = std::filesystem;

// One letter page drawing a form a hundred times, the form filling a
// triangle over the whole page a hundred times: 3.8 KB, well within the
// measure, some ten seconds of antialiased fills.
void write_slow_pdf(const fs::path& path) {
  std::string form, page;
  for (int i = 0; i < 100; ++i) form += "0 0 m 612 0 l 0 792 l f\n";
  for (int i = 0; i < 100; ++i) page += "/Fm0 Do\n";
  auto stream = [](const std::string& dict, const std::string& data) {
    return fmt::format("<< {} /Length {} >>\nstream\n{}\nendstream", dict, data.size(), data);
  };
  const std::string objects[] = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /XObject << /Fm0 5 0 R >> >> "
      "/Contents 4 0 R >>",
      stream("", page),
      stream("/Type /XObject /Subtype /Form /BBox [0 0 612 792] /Resources << >>", form),
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < std::size(objects); ++i) {
    offsets.push_back(pdf.size());
    pdf += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  const std::size_t xref = pdf.size();
  pdf += fmt::format("xref\n0 {}\n0000000000 65535 f \n", offsets.size() + 1);
  for (std::size_t off : offsets) pdf += fmt::format("{:010} 00000 n \n", off);
  pdf += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", offsets.size() + 1, xref);
  std::ofstream(path, std::ios::binary) << pdf;
}

TextResult<void> discard(std::uint32_t, const PageBitmap&) { return {}; }

std::string outcome(const TextResult<void>& r) { return r ? std::string("drawn") : r.error(); }

TEST(PdfPageStop, ACancelEndsAPageBeingDrawnAndFreesTheEngine) {
  testing::TempDir dir;
  const fs::path pdf = dir.path() / "slow.pdf";
  write_slow_pdf(pdf);
  auto cancel = util::new_cancel_flag();
  std::atomic<bool> drawer_done{false};
  TextResult<void> drawn;
  std::jthread drawer([&] {
    drawn = render_pdf_pages_locked(pdf, {1}, 72, nullptr, discard, {}, cancel);
    drawer_done = true;
  });
  ASSERT_TRUE(testing::wait_until([] { return pdf_engine_activity().working == 1; })) << "the page is never drawn";
  // A call that does not give up waits for the engine the drawing holds.
  std::atomic<bool> counter_done{false};
  TextResult<std::uint32_t> counted;
  std::jthread counter([&] {
    counted = pdf_page_count_locked(pdf);
    counter_done = true;
  });
  ASSERT_TRUE(testing::wait_until([] { return pdf_engine_activity().waiting == 1; }));
  EXPECT_FALSE(drawer_done) << "the page drew whole before it was cancelled";
  EXPECT_FALSE(counter_done) << "the count did not wait for the engine";
  const auto cancelled_at = std::chrono::steady_clock::now();
  cancel->cancel();
  drawer.join();
  counter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, std::chrono::seconds(1));
  EXPECT_EQ(outcome(drawn), "cancelled");
  ASSERT_TRUE(counted) << counted.error();
  EXPECT_EQ(*counted, 1u);
}

TEST(PdfPageStop, APageStillDrawingAfterItsTimeFails) {
  testing::TempDir dir;
  const fs::path pdf = dir.path() / "slow.pdf";
  write_slow_pdf(pdf);
  EXPECT_EQ(outcome(render_pdf_pages_locked(pdf, {1}, 72, nullptr, discard, {}, nullptr,
                                            std::chrono::milliseconds(200))),
            "PDF 第 1 页渲染失败: drawing took longer than 0.2 s; select the other pages with pages");
}

TEST(PdfPageStop, APageStillReadAfterItsTimeFails) {
  testing::TempDir dir;
  const fs::path pdf = dir.path() / "slow.pdf";
  write_slow_pdf(pdf);
  auto read = [&](std::chrono::milliseconds limit) {
    auto r = extract_pdf_text(pdf, std::nullopt, nullptr, nullptr, {}, limit);
    return r ? std::string("read") : r.error();
  };
  // Its ten thousand fills show no text and take no time to read: only a
  // bound already past stops it.
  EXPECT_EQ(read(std::chrono::milliseconds(0)),
            "PDF 第 1 页文本提取失败: reading its text took longer than 0 s; select the other pages with pages");
  EXPECT_EQ(read(kPageTime), "read");
}

// The engine asks no stop check inside one operation: a page that is one
// long operation and ends past its time fails all the same.
TEST(PdfPageStop, APageOfOneOperationEndingPastItsTimeFails) {
  testing::TempDir dir;
  const fs::path pdf = dir.path() / "shaded.pdf";
  testing::write_shaded_pdf(pdf, 400);
  EXPECT_EQ(outcome(render_pdf_pages_locked(pdf, {1}, 72, nullptr, discard, {}, nullptr,
                                            std::chrono::milliseconds(100))),
            "PDF 第 1 页渲染失败: drawing took longer than 0.1 s; select the other pages with pages");
}

}  // namespace
}  // namespace pennorak::tools
