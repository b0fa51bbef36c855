// Text read on several threads answers as one thread does: each thread's
// first page begins together with the others', in a fresh worker each
// time, where the engine's process-wide state is still unset.
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/work_pool.h"
#include "support/temp_dir.h"
#include "tools/pdf/pdf_engine.h"
#include "tools/pdf/pdf_page_worker.h"
#include "tools_pdf/raw_pdf.h"

namespace pennorak::tools {
namespace {

namespace fs = std::filesystem;
using testing::RawObject;
using testing::write_raw_pdf;

// The hex of `text` as two-byte codes, for a font of Identity-H.
std::string two_byte_hex(const std::string& text) {
  std::string hex;
  for (unsigned char c : text) hex += fmt::format("00{:02X}", c);
  return hex;
}

// `n` pages whose fonts take turns: a standard Type 1 font, one with an
// encoding of its own differences, a TrueType font not embedded, and a
// two-byte composite font mapped to Unicode by its own CMap; some pages
// filled in colour.
void write_mixed_fonts_pdf(const fs::path& path, int n) {
  const std::string cmap =
      "/CIDInit /ProcSet findresource begin 12 dict begin begincmap /CIDSystemInfo << /Registry (Adobe) "
      "/Ordering (UCS) /Supplement 0 >> def /CMapName /Adobe-Identity-UCS def /CMapType 2 def "
      "1 begincodespacerange <0000> <FFFF> endcodespacerange 1 beginbfrange <0020> <007E> <0020> endbfrange "
      "endcmap CMapName currentdict /CMap defineresource pop end end";
  std::vector<RawObject> objects = {
      {"<< /Type /Catalog /Pages 2 0 R >>"},
      {""},  // the page tree, once its kids are known
      {"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"},
      {"<< /Type /Font /Subtype /Type1 /BaseFont /Times-Roman /Encoding << /Type /Encoding "
       "/BaseEncoding /StandardEncoding /Differences [65 /A /B /C] >> >>"},
      {"<< /Type /Font /Subtype /TrueType /BaseFont /Arial /FirstChar 32 /LastChar 126 /Encoding "
       "/WinAnsiEncoding >>"},
      {"<< /Type /Font /Subtype /Type0 /BaseFont /Composite /Encoding /Identity-H /DescendantFonts [7 0 R] "
       "/ToUnicode 8 0 R >>"},
      {"<< /Type /Font /Subtype /CIDFontType2 /BaseFont /Composite /CIDSystemInfo << /Registry (Adobe) "
       "/Ordering (Identity) /Supplement 0 >> /DW 600 /CIDToGIDMap /Identity >>"},
      {"<< >>", cmap},
  };
  const std::string fonts = "<< /Font << /F1 3 0 R /F2 4 0 R /F3 5 0 R /F4 6 0 R >> >>";
  std::string kids;
  for (int p = 1; p <= n; ++p) {
    const std::string line = "Page " + std::to_string(p) + " of the quarterly report";
    const int font = 1 + (p - 1) % 4;
    std::string shown = font == 4 ? "<" + two_byte_hex(line) + ">" : "(" + line + ")";
    std::string content = (p % 3 == 0 ? "0.2 0.4 0.8 rg 36 600 200 80 re f " : "") + std::string("BT /F") +
                          std::to_string(font) + " 14 Tf 72 700 Td " + shown + " Tj 0 -20 Td " + shown + " Tj ET";
    objects.push_back({"<< >>", content});
    const auto content_id = objects.size();
    objects.push_back({"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources " + fonts +
                       " /Contents " + std::to_string(content_id) + " 0 R >>"});
    kids += std::to_string(objects.size()) + " 0 R ";
  }
  objects[1].dict = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(n) + " >>";
  write_raw_pdf(path, objects);
}

std::vector<std::string> texts(const TextResult<std::vector<PageText>>& read) {
  std::vector<std::string> out;
  if (!read) return {"failed: " + read.error()};
  for (const PageText& page : *read) out.push_back(std::to_string(page.page) + ": " + page.text);
  return out;
}

// The document's text as one thread reads it in a worker.
std::vector<std::string> one_thread_texts(const fs::path& pdf) {
  return texts(extract_pdf_text_in_worker(pdf, std::nullopt, nullptr, nullptr, kPageTime, kPdfWorkerMemory, 1));
}

// `runs` reads, one after another, each in a worker of its own; the
// answers that differ from `expected`, with their first page's text.
std::vector<std::string> differing_reads(const fs::path& pdf, std::size_t threads, int runs,
                                         const std::vector<std::string>& expected) {
  std::vector<std::string> wrong;
  for (int i = 0; i < runs; ++i) {
    auto got = texts(
        extract_pdf_text_in_worker(pdf, std::nullopt, nullptr, nullptr, kPageTime, kPdfWorkerMemory, threads));
    if (got != expected) wrong.push_back(got.empty() ? "no pages" : got.front());
  }
  return wrong;
}

TEST(PdfTextThreads, EveryThreadCountAnswersAsOneThread) {
  testing::TempDir dir;
  const fs::path pdf = dir.path() / "mixed.pdf";
  write_mixed_fonts_pdf(pdf, 10);
  // Threads of a pool of this test's own, as the worker has.
  core::WorkPool pool(kMaxTextThreads - 1);
  const core::UseWorkPool use(&pool);
  const auto alone = texts(extract_pdf_text(pdf, std::nullopt, nullptr, nullptr, {}, kPageTime, nullptr, 1));
  ASSERT_EQ(alone.size(), 10u) << alone.front();
  for (int p = 1; p <= 10; ++p) {
    const std::string line = "Page " + std::to_string(p) + " of the quarterly report";
    EXPECT_NE(alone[static_cast<std::size_t>(p - 1)].find(line), std::string::npos) << alone[p - 1];
  }
  // More threads than pages or than the most there are read as the most.
  for (std::size_t threads : {2u, 3u, 4u, 9u, 40u}) {
    EXPECT_EQ(texts(extract_pdf_text(pdf, std::nullopt, nullptr, nullptr, {}, kPageTime, nullptr, threads)), alone)
        << threads << " threads";
  }
  EXPECT_EQ(texts(extract_pdf_text(pdf, "3-5", nullptr, nullptr, {}, kPageTime, nullptr, 4)),
            std::vector<std::string>(alone.begin() + 2, alone.begin() + 5));
}

// Four threads forced on a short document, many times over: a race among
// the threads' first pages fails a read or kills its worker.
TEST(PdfTextThreads, FourThreadsOnAShortDocumentAnswerAsOneEveryTime) {
  testing::TempDir dir;
  const fs::path pdf = dir.path() / "mixed.pdf";
  write_mixed_fonts_pdf(pdf, 10);
  const auto alone = one_thread_texts(pdf);
  ASSERT_EQ(alone.size(), 10u) << alone.front();
  EXPECT_EQ(differing_reads(pdf, 4, 300, alone), std::vector<std::string>{});
}

// A long document takes four threads by itself.
TEST(PdfTextThreads, ALongDocumentReadByDefaultAnswersAsOneThreadEveryTime) {
  testing::TempDir dir;
  const fs::path pdf = dir.path() / "long.pdf";
  write_mixed_fonts_pdf(pdf, 100);
  const auto alone = one_thread_texts(pdf);
  ASSERT_EQ(alone.size(), 100u) << alone.front();
  EXPECT_EQ(differing_reads(pdf, 0, 60, alone), std::vector<std::string>{});
}

}  // namespace
}  // namespace pennorak::tools

namespace pennorak::tools {
namespace {

// Reads started together from several threads of one process, each in a
// worker of its own: no worker waits on a request another start holds open.
TEST(PdfTextThreads, ReadsStartedTogetherEachAnswer) {
  testing::TempDir dir;
  const auto pdf = dir.path() / "mixed.pdf";
  write_mixed_fonts_pdf(pdf, 10);
  const auto alone = one_thread_texts(pdf);
  for (int round = 0; round < 20; ++round) {
    std::vector<std::vector<std::string>> got(6);
    std::vector<std::thread> readers;
    for (auto& g : got)
      readers.emplace_back([&, out = &g] {
        *out = texts(extract_pdf_text_in_worker(pdf, std::nullopt, nullptr, nullptr, kPageTime, kPdfWorkerMemory, 0));
      });
    for (auto& r : readers) r.join();
    for (const auto& g : got) ASSERT_EQ(g, alone) << "round " << round;
  }
}

}  // namespace
}  // namespace pennorak::tools
