// Pages drawn and read in the page worker: a cancel or a page's time ends
// a page at once even inside one long operation of the engine, never with
// success, and pages the engine draws in their time are not refused.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "support/bounded_child.h"
#include "support/process_tree.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "tools/pdf/pdf_page_worker.h"
#include "tools_pdf/raw_pdf.h"

namespace pennorak::tools {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing::one_page;
using testing::write_raw_pdf;
using testing::write_shaded_pdf;

// A scatter of `points` marks, each a small circle drawn by one form, as
// a plotting library writes one: a million are a 30 MB page that the
// engine draws in well under its time.
void write_scatter_pdf(const fs::path& path, int points) {
  std::string content;
  content.reserve(static_cast<std::size_t>(points) * 32);
  std::uint32_t x = 1;
  for (int i = 0; i < points; ++i) {
    x = x * 1103515245u + 12345u;
    const unsigned px = 20 + (x >> 8) % 570;
    x = x * 1103515245u + 12345u;
    const unsigned py = 20 + (x >> 8) % 750;
    content += "q 1 0 0 1 " + std::to_string(px) + " " + std::to_string(py) + " cm /M0 Do Q\n";
  }
  write_raw_pdf(path,
                one_page("<< /XObject << /M0 5 0 R >> >>", content,
                         {{"<< /Type /XObject /Subtype /Form /BBox [-3 -3 3 3] /Resources << >> >>",
                           "0.1 0.3 0.8 rg 2 0 m 2 1.1 1.1 2 0 2 c -1.1 2 -2 1.1 -2 0 c -2 -1.1 -1.1 -2 0 -2 c "
                           "1.1 -2 2 -1.1 2 0 c f"}}),
                false);
}

std::string outcome(const TextResult<void>& r) { return r ? std::string("drawn") : r.error(); }

TEST(PdfPageWorker, ACancelOrThePageTimeEndsOneHeavyOperatorAtOnceAndNeverAsSuccess) {
  testing::TempDir dir;
  const fs::path pdf = dir.path() / "shaded.pdf";
  write_shaded_pdf(pdf);
  ASSERT_LT(fs::file_size(pdf), 256u << 10);
  auto discard = [](std::uint32_t, const PageBitmap&) { return TextResult<void>{}; };

  // Cancelled once its page has begun, several times over: each call ends
  // within a second of its cancel, however far the drawing had got.
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE(attempt);
    auto cancel = util::new_cancel_flag();
    std::atomic<bool> begun{false};
    TextResult<void> drawn;
    Clock::time_point ended;
    std::jthread drawer([&] {
      drawn = render_pdf_pages_in_worker(
          pdf, {1}, 72,
          [&](std::uint32_t) {
            begun = true;
            return TextResult<void>{};
          },
          discard, cancel);
      ended = Clock::now();
    });
    ASSERT_TRUE(testing::wait_until([&] { return begun.load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200 * attempt));
    const auto cancelled_at = Clock::now();
    cancel->cancel();
    drawer.join();
    EXPECT_EQ(outcome(drawn), "cancelled");
    EXPECT_LT(ended - cancelled_at, std::chrono::seconds(1));
  }

  // Its time past, it fails naming the page, a moment after that time.
  const auto start = Clock::now();
  EXPECT_EQ(outcome(render_pdf_pages_in_worker(pdf, {1}, 72, nullptr, discard, nullptr,
                                               std::chrono::milliseconds(500))),
            "PDF 第 1 页渲染失败: drawing took longer than 0.5 s; select the other pages with pages");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  // Its text, seconds of reading, likewise.
  auto read = extract_pdf_text_in_worker(pdf, std::nullopt, nullptr, nullptr, std::chrono::milliseconds(200));
  EXPECT_EQ(read ? std::string("read") : read.error(),
            "PDF 第 1 页文本提取失败: reading its text took longer than 0.2 s; select the other pages with pages");
}

TEST(PdfPageWorker, AScatterOfAMillionPointsIsDrawnAndRead) {
  if (testing::kAddressSanitizer) GTEST_SKIP() << "a page of minutes under the sanitizer";
  testing::TempDir dir;
  const fs::path pdf = dir.path() / "scatter.pdf";
  write_scatter_pdf(pdf, 1'000'000);
  int marked = 0;
  auto count_marks = [&](std::uint32_t, const PageBitmap& bmp) {
    for (int y = 0; y < bmp.height; ++y) {
      const unsigned char* row = bmp.data + static_cast<std::size_t>(y) * bmp.stride;
      for (int x = 0; x < bmp.width; ++x) {
        const unsigned char* px = row + 4 * x;  // blue, green, red
        if (px[0] > 150 && px[2] < 100) ++marked;
      }
    }
    return TextResult<void>{};
  };
  EXPECT_EQ(outcome(render_pdf_pages_in_worker(pdf, {1}, 72, nullptr, count_marks)), "drawn");
  // Points cover most of the plot.
  EXPECT_GT(marked, 612 * 792 / 2);

  auto read = extract_pdf_text_in_worker(pdf, std::nullopt);
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ(read->front().text, "");
}


TEST(PdfPageWorker, APagePastTheWorkersMemoryFailsSayingSoAndTheNextIsDrawn) {
  if (testing::kAddressSanitizer) GTEST_SKIP() << "address space is bounded in a build without AddressSanitizer";
  testing::TempDir dir;
  // 2,000 points square: a bitmap of 278 MB at 300 dpi.
  const fs::path pdf = dir.path() / "big.pdf";
  write_raw_pdf(pdf,
                {{"<< /Type /Catalog /Pages 2 0 R >>"},
                 {"<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
                 {"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 2000 2000] /Resources << >> /Contents 4 0 R >>"},
                 {"<< >>", "0 0 1 rg 0 0 2000 2000 re f"}},
                false);
  auto discard = [](std::uint32_t, const PageBitmap&) { return TextResult<void>{}; };
  EXPECT_EQ(outcome(render_pdf_pages_in_worker(pdf, {1}, 300, nullptr, discard, nullptr, kPageTime, 192ull << 20)),
            "PDF 第 1 页渲染失败: memory ran short for its 8334x8334 px bitmap; use a lower dpi");
  EXPECT_EQ(outcome(render_pdf_pages_in_worker(pdf, {1}, 72, nullptr, discard, nullptr, kPageTime, 192ull << 20)),
            "drawn");
}
// A worker that has sent all its work ends off the call: the answer does
// not wait for its processes, and none is left a moment later.
TEST(PdfPageWorker, AFinishedWorkerEndsAfterItsAnswer) {
  testing::TempDir dir;
  const fs::path pdf = dir.path() / "one.pdf";
  write_raw_pdf(pdf, one_page("<< >>", "0 0 1 rg 0 0 10 10 re f"), false);
  auto workers = [] {
    int n = 0;
    for (pid_t p : testing::descendants(::getpid()))
      n += testing::read_proc_text("/proc/" + std::to_string(p) + "/comm").starts_with("pennorak-pdf");
    return n;
  };
  for (int i = 0; i < 3; ++i) {
    auto read = extract_pdf_text_in_worker(pdf, std::nullopt);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->size(), 1u);
  }
  EXPECT_TRUE(testing::wait_until([&] { return workers() == 0 && testing::descendants(::getpid()).empty(); }));
}

// The program's SIGTERM or SIGINT while a page is one long operation: the
// call answers "cancelled" at once and its worker is gone.
TEST(PdfPageWorker, ASignalToTheProgramEndsAHeavyPageAtOnce) {
  testing::TempDir project, data;
  write_shaded_pdf(project.path() / "shaded.pdf");
  // A read's worker is started ahead of its call, as the program starts.
  const std::pair<const char*, const char*> calls[] = {{"pdf_render_pages", R"({"path":"shaded.pdf","dpi":72})"},
                                                       {"pdf_read", R"({"path":"shaded.pdf"})"}};
  for (auto [tool, args] : calls) {
    for (int sig : {SIGTERM, SIGINT}) {
      SCOPED_TRACE(std::string(tool) + " " + strsignal(sig));
      pid_t worker = -1;
      Clock::duration answered{};
      auto ran = testing::run_tool_program(
          {"tool", tool, args, "--project", project.path().string()},
          testing::environment_with_data(data.path()), nullptr, [&](pid_t program) {
            ASSERT_TRUE(testing::wait_until([&] {
              for (pid_t p : testing::descendants(program)) {
                if (testing::read_proc_text("/proc/" + std::to_string(p) + "/comm").starts_with("pennorak-pdf")) {
                  worker = p;
                  return true;
                }
              }
              return false;
            }));
            // Well into its page.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            const auto signalled = Clock::now();
            ::kill(program, sig);
            ASSERT_TRUE(testing::wait_until([&] { return testing::ended(program); }));
            answered = Clock::now() - signalled;
          });
      EXPECT_EQ(ran.out, "execution error: cancelled\n");
      EXPECT_EQ(ran.status, 1);
      EXPECT_LT(answered, std::chrono::seconds(1));
      EXPECT_TRUE(testing::ended(worker));
    }
  }
}

}  // namespace
}  // namespace pennorak::tools
