// Reading page text on several threads: documents read at once, and a long
// selection shared by workers, with the answers of a read page by page.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "support/work_pool.h"
#include "tools/pdf/pdf_engine.h"
#include "tools_pdf/read_fixtures.h"

namespace pennorak::tools {
namespace {

namespace fs = std::filesystem;
using testing::PdfKind;
using testing::write_reading_pdf;

// Only guards against a hang: the parties meet at once when reads overlap.
constexpr auto kMeetLimit = std::chrono::seconds(60);

// A meeting point: each arrival waits until `parties` have arrived.
class Meeting {
 public:
  explicit Meeting(int parties) : parties_(parties) {}
  bool arrive_and_wait() {
    std::unique_lock<std::mutex> lock(m_);
    ++arrived_;
    cv_.notify_all();
    return cv_.wait_for(lock, kMeetLimit, [&] { return arrived_ >= parties_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int parties_;
  int arrived_ = 0;
};

std::vector<std::pair<std::uint32_t, std::string>> flat(const std::vector<PageText>& pages) {
  std::vector<std::pair<std::uint32_t, std::string>> out;
  for (const auto& p : pages) out.emplace_back(p.page, p.text);
  return out;
}

TEST(PdfTextEngine, TwoDocumentsAreReadAtOnceWithTheAnswersOfReadsInTurn) {
  testing::TempDir dir;
  const fs::path a = dir.path() / "a.pdf", b = dir.path() / "b.pdf";
  write_reading_pdf(a, 3, PdfKind::Text);
  write_reading_pdf(b, 5, PdfKind::Text, 2);
  auto alone_a = extract_pdf_text(a, std::nullopt);
  auto alone_b = extract_pdf_text(b, std::nullopt);
  ASSERT_TRUE(alone_a && alone_b);

  // Each read waits on its first page for the other to be inside a page
  // too: under one engine-wide lock they never meet.
  Meeting meeting(2);
  bool met[2] = {false, false};
  TextResult<std::vector<PageText>> together[2];
  {
    std::vector<std::jthread> readers;
    for (int i = 0; i < 2; ++i) {
      readers.emplace_back([&, i] {
        together[i] = extract_pdf_text(i ? b : a, std::nullopt, nullptr, [&, i](std::uint32_t page) {
          if (page == 1) met[i] = meeting.arrive_and_wait();
          return TextResult<void>{};
        });
      });
    }
  }
  EXPECT_TRUE(met[0] && met[1]);
  ASSERT_TRUE(together[0] && together[1]);
  EXPECT_EQ(flat(*together[0]), flat(*alone_a));
  EXPECT_EQ(flat(*together[1]), flat(*alone_b));
}

// A page being drawn holds the engine: a read, a count or a drawing
// waiting for it ends once cancelled, and reads as before once the page
// is drawn.
TEST(PdfTextEngine, CallsWaitingForAPageBeingDrawnEndWhenCancelled) {
  testing::TempDir dir;
  const fs::path pdf = dir.path() / "a.pdf";
  write_reading_pdf(pdf, 2, PdfKind::Text);
  // The drawing waits inside its page for the waiting read to end (or
  // for the guard against a hang).
  Meeting read_ended(2);
  std::atomic<bool> drawing{false};
  bool met = false;
  TextResult<void> drawn;
  std::jthread drawer([&] {
    drawn = render_pdf_pages_locked(
        pdf, {1}, 72,
        [&](std::uint32_t) {
          drawing = true;
          met = read_ended.arrive_and_wait();
          return TextResult<void>{};
        },
        [](std::uint32_t, const PageBitmap&) { return TextResult<void>{}; });
  });
  ASSERT_TRUE(testing::wait_until([&] { return drawing.load(); }));
  // Each call is cancelled only once it waits for the engine: one that
  // did not wait would answer as it does with the engine free.
  auto given_up = [](const std::function<std::string(const util::CancelFlag&)>& call) {
    auto cancel = util::new_cancel_flag();
    std::atomic<bool> returned{false};
    std::jthread canceller([&] {
      if (testing::wait_until([&] { return returned || pdf_engine_activity().waiting == 1; }) && !returned)
        cancel->cancel();
    });
    std::string answer = call(cancel);
    returned = true;
    return answer;
  };
  const std::string waited = given_up([&](const util::CancelFlag& cancel) {
    auto r = extract_pdf_text(pdf, std::nullopt, cancel);
    return r ? std::string("read") : r.error();
  });
  // So do a drawing and a page count waiting for it.
  const std::string counted = given_up([&](const util::CancelFlag& cancel) {
    auto r = pdf_page_count_locked(pdf, cancel);
    return r ? std::string("counted") : r.error();
  });
  const std::string drawn_too = given_up([&](const util::CancelFlag& cancel) {
    auto r = render_pdf_pages_locked(
        pdf, {2}, 72, nullptr, [](std::uint32_t, const PageBitmap&) { return TextResult<void>{}; }, {}, cancel);
    return r ? std::string("drawn") : r.error();
  });
  read_ended.arrive_and_wait();
  drawer.join();
  EXPECT_TRUE(met) << "the read waited for the drawing to end";
  EXPECT_EQ(waited, "cancelled");
  EXPECT_EQ(counted, "cancelled");
  EXPECT_EQ(drawn_too, "cancelled");
  EXPECT_TRUE(drawn) << drawn.error();
  auto after = extract_pdf_text(pdf, std::nullopt);
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->size(), 2u);
}

TEST(PdfTextEngine, ALongSelectionIsSharedByWorkersAndKeepsPageOrder) {
  const testing::TestWorkPool pool;
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one core: the read stays on one thread";
  testing::TempDir dir;
  const fs::path pdf = dir.path() / "long.pdf";
  write_reading_pdf(pdf, 40, PdfKind::Text, 1);
  std::vector<PageText> one_by_one;
  for (int p = 1; p <= 40; ++p) {
    auto page = extract_pdf_text(pdf, std::to_string(p));
    ASSERT_TRUE(page && page->size() == 1);
    one_by_one.push_back(page->front());
  }

  // The first page a thread takes waits for a second thread: the read
  // goes on only when another worker takes pages.
  Meeting meeting(2);
  std::mutex m;
  std::set<std::thread::id> threads;
  bool met = true;
  auto whole = extract_pdf_text(pdf, std::nullopt, nullptr, [&](std::uint32_t) {
    {
      std::lock_guard<std::mutex> lock(m);
      if (!threads.insert(std::this_thread::get_id()).second) return TextResult<void>{};
    }
    bool ok = meeting.arrive_and_wait();
    std::lock_guard<std::mutex> lock(m);
    met = met && ok;
    return TextResult<void>{};
  });
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_TRUE(met);
  EXPECT_GE(threads.size(), 2u);
  EXPECT_EQ(flat(*whole), flat(one_by_one));
}

TEST(PdfTextEngine, TheLowestFailingPageFailsTheRead) {
  const testing::TestWorkPool pool;
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one core: the read stays on one thread";
  testing::TempDir dir;
  const fs::path pdf = dir.path() / "long.pdf";
  write_reading_pdf(pdf, 40, PdfKind::Text, 1);
  // Pages 7 and 33 fail at about the same time on two workers.
  Meeting late(2);
  auto r = extract_pdf_text(pdf, std::nullopt, nullptr, [&](std::uint32_t page) -> TextResult<void> {
    if (page == 33) {
      late.arrive_and_wait();
      return std::unexpected(std::string("stop at 33"));
    }
    if (page == 7) {
      late.arrive_and_wait();
      return std::unexpected(std::string("stop at 7"));
    }
    return {};
  });
  EXPECT_EQ(r ? std::string("read") : r.error(), "stop at 7");
}

}  // namespace
}  // namespace pennorak::tools
