#pragma once
// The process-wide PDF engine: Poppler's core layer opening documents,
// reading text and drawing pages (Splash), where a page's work can be
// stopped part way. Every call opens the file anew. Documents are opened and closed under one engine lock; rendering
// holds it throughout, while page text is read without it, so reads of
// several documents run at once.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tools/pdf/pdf_text_budget.h"
#include "util/cancel.h"
#include "util/result.h"

namespace pennorak::tools {

inline constexpr const char* kPdfEngineLockPoisonedText = "PDFium lock poisoned";

struct PageText {
  std::string text;
  std::uint32_t page = 0;  // 1-based
};

// One rendered page: rows of 32-bit pixels, blue-green-red-unused in memory
// order, on white.
struct PageBitmap {
  int width = 0;
  int height = 0;
  int stride = 0;
  const unsigned char* data = nullptr;
};

// The document's page count; "cancelled" once `cancel` is set while
// waiting for the engine.
TextResult<std::uint32_t> pdf_page_count_locked(const std::filesystem::path& path,
                                                const util::CancelFlag& cancel = nullptr);

// Runs ahead of each page; a failure ends the run with its text.
using BeforePage = std::function<TextResult<void>(std::uint32_t page)>;
// Runs once a page taken is done with, read or failed.
using PageEnded = std::function<void(std::uint32_t page)>;

// The text of the selected pages ("all", "1-4", "1,3,5"; none means all),
// ascending. A long selection is read by a few threads, each on a document
// of its own; `before_page` may then run on any of them. A set cancel flag
// stops the read between pages ("cancelled"); a failing page fails the
// read, the lowest such page's text first. A page whose text would cost
// more than `budget` fails before the engine reads it; the cancel flag also
// ends a page being read between the engine's operations, and a page
// still read after `page_time` fails. `page_ended` runs on the thread that
// read the page. `threads` (0: by the pages' count) sets how many threads
// read, at most kMaxTextThreads; they are those of the work pool bound to
// the calling thread (core::UseWorkPool), and without one the pages are
// read one after another on it.
inline constexpr std::chrono::milliseconds kPageTime{std::chrono::minutes(2)};
inline constexpr std::size_t kMaxTextThreads = 4;
TextResult<std::vector<PageText>> extract_pdf_text(const std::filesystem::path& path,
                                                   const std::optional<std::string>& pages_spec,
                                                   const util::CancelFlag& cancel = nullptr,
                                                   const BeforePage& before_page = nullptr,
                                                   const TextBudget& budget = {},
                                                   std::chrono::milliseconds page_time = kPageTime,
                                                   const PageEnded& page_ended = nullptr,
                                                   std::size_t threads = 0);

// The resolutions pages are rendered at.
inline constexpr std::uint32_t kMinRenderDpi = 72;
inline constexpr std::uint32_t kMaxRenderDpi = 300;

// Renders each of `pages` (1-based, ascending) `dpi` pixels per inch wide
// and hands the bitmap to `sink`, which may keep nothing of it past the
// call. `before_page` runs ahead of every page; a failure from either ends
// the run with that text. A page past `budget` fails before it is drawn. A
// set `cancel` ends the wait for the engine, a page's measure and its
// drawing ("cancelled"); a page still drawing after `page_time` fails.
using PageSink = std::function<TextResult<void>(std::uint32_t page, const PageBitmap& bitmap)>;
TextResult<void> render_pdf_pages_locked(const std::filesystem::path& path, const std::vector<std::uint32_t>& pages,
                                         std::uint32_t dpi, const BeforePage& before_page, const PageSink& sink,
                                         const TextBudget& budget = {}, const util::CancelFlag& cancel = nullptr,
                                         std::chrono::milliseconds page_time = kPageTime);

// What this process's engine is doing now: calls waiting for the engine
// lock, and pages inside the engine being drawn or read.
struct PdfEngineActivity {
  std::size_t waiting = 0;
  std::size_t working = 0;
};
PdfEngineActivity pdf_engine_activity();

// Builds the engine's process-wide tables now, ahead of the first
// document (the page worker, while it waits for its request).
void prepare_pdf_engine();

// The pixels of a page side `width_pt` points long at `dpi`.
int render_target_width(double width_pt, std::uint32_t dpi);

}  // namespace pennorak::tools
