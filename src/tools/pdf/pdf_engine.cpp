#include "tools/pdf/pdf_engine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fmt/format.h>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>
#include <ErrorCodes.h>
#include <Gfx.h>
#include <GfxState.h>
#include <GlobalParams.h>
#include <PDFDoc.h>
#include <Page.h>
#include <SplashOutputDev.h>
#include <TextOutputDev.h>
#include <goo/gmem.h>
#include <goo/GooString.h>
#include <splash/SplashBitmap.h>

#include "core/file_read.h"
#include "tools/pdf/pdf_ops/document.h"
#include "core/work_pool.h"
#include "tools/pdf/pdf_pages_spec.h"
#include "util/poison_mutex.h"

namespace pennorak::tools {
namespace {

// The engine lock. A page being drawn holds it for as long as drawing
// takes, so a call that waits for it with a cancel flag gives up once it is
// cancelled. Once poisoned nobody enters the engine again.
struct EngineState {};
using EngineGuard = util::PoisonGuard<EngineState>;

util::PoisonMutex<EngineState>& engine_mutex() {
  static util::PoisonMutex<EngineState> m;
  return m;
}

std::atomic<std::size_t> g_waiting{0};
std::atomic<std::size_t> g_working{0};

// Counts itself into one of the above for as long as it lives.
class Counted {
 public:
  explicit Counted(std::atomic<std::size_t>& count) : count_(count) { ++count_; }
  ~Counted() { --count_; }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;

 private:
  std::atomic<std::size_t>& count_;
};

// The guard, "cancelled", or the engine's poisoned-lock text.
TextResult<EngineGuard> lock_engine(const util::CancelFlag& cancel = nullptr) {
  const Counted waiting(g_waiting);
  auto guard = engine_mutex().lock(cancel);
  if (!guard && guard.error() == util::kPoisonedLockText)
    return std::unexpected(std::string(kPdfEngineLockPoisonedText));
  return guard;
}

// Poppler's global parameters (font and encoding tables), made once for
// the life of the process: building them costs thirty times the opening
// of a small document. Poppler's complaints about a damaged file go
// nowhere; the failure texts say what matters.
//
// The first drawing state Poppler makes also sets its process-wide colour
// profiles, unlocked: text threads whose first pages begin together would
// each set them, and free one twice. One state made here, once, sets them
// before any page is read.
struct EngineGlobals {
  EngineGlobals() : params([](ErrorCategory, Goffset, const char*) {}) {
    const PDFRectangle box(0, 0, 1, 1);
    const GfxState first(72, 72, &box, 0, false);
  }
  GlobalParamsIniter params;
};

void keep_global_parameters() {
  static EngineGlobals* globals = new EngineGlobals();
  (void)globals;
}

// The file we opened and checked, for a library to open by its descriptor's
// path: a FIFO or a device would hold it. Poppler reads a file as it needs
// it, so size alone refuses nothing, but it rebuilds a damaged
// cross-reference table by scanning the whole file: a file too large for
// that must first open with qpdf, unrepaired.
TextResult<core::FileHandle> open_checked_file(const std::filesystem::path& path) {
  auto checked = core::open_regular_file(path);
  if (!checked) return std::unexpected(fmt::format("PDF 打开失败: {}", checked.error()));
  auto size = core::checked_file_size(checked->get(), core::kNoWholeReadLimit);
  if (!size) return std::unexpected(fmt::format("PDF 打开失败: {}", size.error()));
  if (*size > pdf_ops::kRepairLimit) {
    auto again = core::open_regular_file(core::fd_path(checked->get()));
    if (!again) return std::unexpected(fmt::format("PDF 打开失败: {}", again.error()));
    // No name: the path is only the descriptor's.
    if (auto sound = pdf_ops::parse_pdf_file(std::move(*again), ""); !sound)
      return std::unexpected(fmt::format("PDF 打开失败: {}", sound.error()));
  }
  return std::move(*checked);
}

using DocPtr = std::unique_ptr<PDFDoc>;

// Opens a checked file by its descriptor's path, without a password; the
// failure texts are those Poppler's GLib layer gives.
TextResult<DocPtr> open_checked_document(const std::string& by_fd) {
  keep_global_parameters();
  auto doc = std::make_unique<PDFDoc>(std::make_unique<GooString>(by_fd));
  if (doc->isOk()) return doc;
  const char* why = "Failed to load document";
  switch (doc->getErrorCode()) {
    case errOpenFile: why = strerrordesc_np(doc->getFopenErrno()); break;
    case errBadCatalog: why = "Failed to read the document catalog"; break;
    case errDamaged: why = "PDF document is damaged"; break;
    case errEncrypted: why = "Document is encrypted"; break;
    default: break;
  }
  return std::unexpected(fmt::format("PDF 打开失败: {}", why ? why : "Failed to load document"));
}

TextResult<DocPtr> open_document(const std::filesystem::path& path) {
  PNK_TRY(core::FileHandle checked, open_checked_file(path));
  return open_checked_document(core::fd_path(checked.get()));
}

// The page's size in points as it shows, its rotation applied.
TextResult<std::pair<double, double>> shown_page_size(PDFDoc& doc, std::uint32_t p) {
  if (p == 0 || p > static_cast<std::uint32_t>(std::max(0, doc.getNumPages())))
    return std::unexpected(fmt::format("PDF 第 {} 页读取失败: {}", p, "page index out of range"));
  Page* page = doc.getPage(static_cast<int>(p));
  if (!page) return std::unexpected(fmt::format("PDF 第 {} 页读取失败: {}", p, "page could not be loaded"));
  const int rotate = page->getRotate();
  const bool turned = rotate == 90 || rotate == 270;
  return std::pair(turned ? page->getCropHeight() : page->getCropWidth(),
                   turned ? page->getCropWidth() : page->getCropHeight());
}

// Runs `work` on the opened document under the engine lock.
template <class F>
auto with_document(const std::filesystem::path& path, const util::CancelFlag& cancel, F&& work)
    -> decltype(work(std::declval<PDFDoc*>())) {
  auto guard = lock_engine(cancel);
  if (!guard) return std::unexpected(std::move(guard).error());
  PNK_TRY(DocPtr doc, open_document(path));
  return work(doc.get());
}

// Asked by the engine every few operations while it draws or reads a page:
// a set cancel or the page's time past ends the work, and says which.
class PageStop {
 public:
  PageStop(const util::CancelFlag& cancel, std::chrono::milliseconds limit)
      : cancel_(cancel), limit_(limit), deadline_(std::chrono::steady_clock::now() + limit) {}

  static bool check(void* data) {
    auto* self = static_cast<PageStop*>(data);
    if (self->why_ == Why::None) {
      if (self->cancel_ && self->cancel_->is_cancelled())
        self->why_ = Why::Cancelled;
      else if (std::chrono::steady_clock::now() >= self->deadline_)
        self->why_ = Why::TimedOut;
    }
    return self->why_ != Why::None;
  }

  // "cancelled", the page's failure when its time ran out, or nothing.
  std::optional<std::string> why(std::uint32_t page, std::string_view failure, std::string_view work) const {
    if (why_ == Why::Cancelled) return std::string("cancelled");
    if (why_ == Why::TimedOut)
      return fmt::format("PDF 第 {} 页{}: {} took longer than {} s; select the other pages with pages", page, failure,
                         work, limit_.count() / 1000.0);
    return std::nullopt;
  }

 private:
  enum class Why { None, Cancelled, TimedOut };
  const util::CancelFlag& cancel_;
  std::chrono::milliseconds limit_;
  std::chrono::steady_clock::time_point deadline_;
  Why why_ = Why::None;
};

// A document opened and closed under the engine lock and read without it.
// Reading text touches only the document's own objects and Poppler's
// internally locked caches (its global parameters, CMaps, Unicode maps), and
// colour profiles set before the first document (keep_global_parameters), so
// two documents are read on two threads at once. Drawing shares one
// FreeType library between documents: rendering holds the lock
// throughout. Once the lock is poisoned nobody enters the engine any more,
// and the close goes ahead without it. Text is read through the core layer,
// whose reading of a page can be stopped.
struct CloseUnderLock {
  void operator()(PDFDoc* doc) const {
    auto guard = lock_engine();
    delete doc;
  }
};
using TextDocPtr = std::unique_ptr<PDFDoc, CloseUnderLock>;

TextResult<TextDocPtr> open_text_document(const std::filesystem::path& path, const util::CancelFlag& cancel) {
  auto guard = lock_engine(cancel);
  if (!guard) return std::unexpected(std::move(guard).error());
  PNK_TRY(core::FileHandle checked, open_checked_file(path));
  PNK_TRY(DocPtr opened, open_checked_document(core::fd_path(checked.get())));
  return TextDocPtr(opened.release());
}

// Poppler's page text glues words that stand apart with no space glyph
// between them (table cells, spaced columns) and runs some lines together.
// Its character boxes show the gaps: a gap wider than a tenth of the glyph
// height separates words, as a text layout does, and a glyph back at the
// left with no vertical overlap with the one before starts a new line. Text
// that runs down the page (a rotated page) has neither.
struct GlyphBox {
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
};

// The bytes of the UTF-8 sequence a byte leads, counted as the old
// five- and six-byte forms count too (1 for a byte that leads none).
std::size_t utf8_length(unsigned char lead) {
  if (lead < 0xC0) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  if (lead < 0xF8) return 4;
  if (lead < 0xFC) return 5;
  return lead < 0xFE ? 6 : 1;
}

std::string spaced_page_text(std::string_view text, const GlyphBox* boxes, std::size_t count) {
  if (!boxes) return std::string(text);
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  // The previous glyph's box, its corners ordered.
  bool have_prev = false;
  double prev_left = 0, prev_right = 0, prev_top = 0, prev_bottom = 0;
  std::size_t i = 0;
  for (std::size_t at = 0; at < text.size(); ++i) {
    if (i == count) return std::string(text);  // more characters than boxes
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t len = std::min<std::size_t>(utf8_length(lead), text.size() - at);
    if (lead == '\n' || lead == ' ' || lead == '\t' || lead == '\r') {
      have_prev = false;
    } else {
      const GlyphBox& box = boxes[i];
      const double left = std::min(box.x1, box.x2), right = std::max(box.x1, box.x2);
      const double top = std::min(box.y1, box.y2), bottom = std::max(box.y1, box.y2);
      if (have_prev) {
        double overlap = std::min(prev_bottom, bottom) - std::max(prev_top, top);
        double height = std::max(prev_bottom - prev_top, bottom - top);
        if (overlap <= 0 && left < prev_left - height)
          out += '\n';
        else if (left - prev_right > 0.1 * height)
          out += ' ';
      }
      have_prev = true;
      prev_left = left;
      prev_right = right;
      prev_top = top;
      prev_bottom = bottom;
    }
    if (len == 1)
      out.push_back(static_cast<char>(lead));
    else
      out.append(text.data() + at, len);
    at += len;
  }
  if (i != count) return std::string(text);  // fewer characters than boxes
  return out;
}

// The page's glyph boxes in reading order, with one box for each space
// between words and each line's end, as its text has a character there.
std::vector<GlyphBox> page_glyph_boxes(TextPage& text, const PDFRectangle& area) {
  std::vector<GlyphBox> boxes;
  int n_lines = 0;
  std::vector<TextWordSelection*>** lines = text.getSelectionWords(&area, selectionStyleGlyph, &n_lines);
  if (!lines) return boxes;
  for (int i = 0; i < n_lines; ++i) {
    std::vector<TextWordSelection*>* words = lines[i];
    double x2 = 0, y2 = 0;
    for (std::size_t j = 0; j < words->size(); ++j) {
      TextWordSelection* sel = (*words)[j];
      const TextWord* word = sel->getWord();
      for (int k = sel->getBegin(); k < sel->getEnd(); ++k) {
        GlyphBox& r = boxes.emplace_back();
        word->getCharBBox(k, &r.x1, &r.y1, &r.x2, &r.y2);
      }
      double x1 = 0, y1 = 0;
      word->getBBox(&x1, &y1, &x2, &y2);
      if (j + 1 < words->size() && word->hasSpaceAfter()) {
        double x3 = 0, y3 = 0, x4 = 0, y4 = 0;
        (*words)[j + 1]->getWord()->getBBox(&x3, &y3, &x4, &y4);
        // From one word to the next, as tall as the first.
        boxes.push_back({x2, y1, x3, y2});
      }
      delete sel;
    }
    if (i + 1 < n_lines && !boxes.empty()) boxes.push_back({x2, y2, x2, y2});
    delete words;
  }
  gfree(lines);
  return boxes;
}

// One page's text with the gaps between words; a set cancel or the page's
// time past ends its reading.
TextResult<std::string> page_text(PDFDoc* doc, std::uint32_t p, const util::CancelFlag& cancel,
                                  std::chrono::milliseconds page_time) {
  if (p == 0 || p > static_cast<std::uint32_t>(std::max(0, doc->getNumPages())))
    return std::unexpected(fmt::format("PDF 第 {} 页读取失败: {}", p, "page index out of range"));
  Page* page = doc->getPage(static_cast<int>(p));
  if (!page) return std::unexpected(fmt::format("PDF 第 {} 页读取失败: {}", p, "page could not be loaded"));
  TextOutputDev out(nullptr, true, 0, false, false);
  PageStop stop(cancel, page_time);
  // The page's own content, without its annotations' appearances. The
  // text is taken before the drawing context ends, as its end ends the
  // page again.
  std::unique_ptr<Gfx> gfx(page->createGfx(&out, 72, 72, 0, false, true, -1, -1, -1, -1, false, &PageStop::check, &stop));
  {
    const Counted working(g_working);
    page->display(gfx.get());
  }
  // One long operation is not asked in between: a page done past its
  // time or its cancel fails all the same.
  PageStop::check(&stop);
  out.endPage();
  std::unique_ptr<TextPage, void (*)(TextPage*)> text(out.takeText(), [](TextPage* t) { t->decRefCnt(); });
  gfx.reset();
  if (auto why = stop.why(p, "文本提取失败", "reading its text")) return std::unexpected(std::move(*why));
  // The whole page, its rotation applied.
  const int rotate = page->getRotate();
  const bool turned = rotate == 90 || rotate == 270;
  const PDFRectangle area(0, 0, turned ? page->getCropHeight() : page->getCropWidth(),
                          turned ? page->getCropWidth() : page->getCropHeight());
  std::unique_ptr<GooString> raw(text->getSelectionText(&area, selectionStyleGlyph));
  if (!raw) return std::string();
  const std::vector<GlyphBox> boxes = page_glyph_boxes(*text, area);
  return spaced_page_text(raw->toStr(), boxes.empty() ? nullptr : boxes.data(), boxes.size());
}

constexpr std::size_t kMinPagesPerWorker = 16;
// A page's bitmap is held whole while its PNG is written: 512 MiB at most
// (an A0 poster at 300 dpi is past it, at 200 dpi within it).
constexpr double kMaxRenderedPixels = 134'000'000;

double rendered_pixels(double w_pt, double h_pt, std::uint32_t dpi) {
  return static_cast<double>(render_target_width(w_pt, dpi)) * render_target_width(h_pt, dpi);
}

// What to ask for instead of a page too large to draw: the highest dpi
// within the bound, or that there is none.
std::string fitting_dpi_hint(double w_pt, double h_pt, std::uint32_t dpi) {
  auto fit = static_cast<std::uint32_t>(dpi * std::sqrt(kMaxRenderedPixels / rendered_pixels(w_pt, h_pt, dpi)));
  while (fit >= kMinRenderDpi && rendered_pixels(w_pt, h_pt, fit) > kMaxRenderedPixels) --fit;
  if (fit < kMinRenderDpi) return fmt::format("too large to draw even at {} dpi, the lowest", kMinRenderDpi);
  return fmt::format("use {} dpi or lower", fit);
}

std::size_t text_workers(std::size_t pages, std::size_t asked) {
  if (asked > 0) return std::clamp<std::size_t>(std::min(asked, pages), 1, kMaxTextThreads);
  return std::clamp<std::size_t>(pages / kMinPagesPerWorker, 1, kMaxTextThreads);
}

}  // namespace

PdfEngineActivity pdf_engine_activity() { return {g_waiting.load(), g_working.load()}; }

void prepare_pdf_engine() { keep_global_parameters(); }

int render_target_width(double width_pt, std::uint32_t dpi) {
  // Rounded up, multiplied before the division, as pdftoppm sizes a page:
  // an A4 page is 1240 px wide at 150 dpi, not 1239.
  double r = std::ceil(width_pt * dpi / 72.0);
  if (std::isnan(r)) return 0;
  if (r < 1.0) r = 1.0;
  if (r >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  return static_cast<int>(r);
}

TextResult<std::uint32_t> pdf_page_count_locked(const std::filesystem::path& path, const util::CancelFlag& cancel) {
  return with_document(path, cancel, [](PDFDoc* doc) -> TextResult<std::uint32_t> {
    return static_cast<std::uint32_t>(std::max(0, doc->getNumPages()));
  });
}

TextResult<std::vector<PageText>> extract_pdf_text(const std::filesystem::path& path,
                                                   const std::optional<std::string>& pages_spec,
                                                   const util::CancelFlag& cancel, const BeforePage& before_page,
                                                   const TextBudget& budget, std::chrono::milliseconds page_time,
                                                   const PageEnded& page_ended, std::size_t threads) {
  // Every document of the read, and every measure, opens this one file.
  auto pinned = core::open_regular_file(path);
  if (!pinned) return std::unexpected(fmt::format("PDF 打开失败: {}", pinned.error()));
  const std::string by_fd = core::fd_path(pinned->get());
  PNK_TRY(TextDocPtr doc, open_text_document(by_fd, cancel));
  auto n = static_cast<std::uint32_t>(std::max(0, doc->getNumPages()));
  PNK_TRY(PageSelection sel, parse_pages_spec(pages_spec, n));
  const std::vector<std::uint32_t>& pages = sel.pages;
  std::vector<PageText> out(pages.size());

  // Pages go out in order to the workers; the failure of the lowest page
  // wins, as in a read page by page, so pages below a failure still run.
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> first_failure{kNone};
  std::mutex failure_mutex;
  std::string failure_text;
  auto fail = [&](std::size_t i, std::string text) {
    std::lock_guard<std::mutex> lock(failure_mutex);
    if (i < first_failure.load()) {
      first_failure = i;
      failure_text = std::move(text);
    }
  };
  auto read_pages = [&](PDFDoc* d) {
    // Each worker measures its pages on a qpdf document of its own.
    std::optional<PageTextMeter> meter;
    for (std::size_t i = next++; i < pages.size() && i < first_failure.load(); i = next++) {
      if (cancel && cancel->is_cancelled()) return fail(i, "cancelled");
      struct Ended {
        const PageEnded& call;
        std::uint32_t page;
        ~Ended() {
          if (call) call(page);
        }
      } ended{page_ended, pages[i]};
      if (before_page) {
        if (auto ready = before_page(pages[i]); !ready) return fail(i, std::move(ready).error());
      }
      if (!meter) {
        auto opened = PageTextMeter::open(by_fd);
        if (!opened) return fail(i, std::move(opened).error());
        meter = std::move(*opened);
      }
      if (auto within = meter->check(pages[i], budget, cancel); !within) return fail(i, std::move(within).error());
      auto text = page_text(d, pages[i], cancel, page_time);
      if (!text) return fail(i, std::move(text).error());
      out[i] = {std::move(*text), pages[i]};
    }
  };
  // More workers, each on a document of its own, once there are pages
  // enough to pay for opening it again.
  core::parallel_for(text_workers(pages.size(), threads), [&](std::size_t w) {
    if (w == 0) {
      try {
        read_pages(doc.get());
      } catch (...) {
        first_failure = 0;  // the helpers stop at their next page
        throw;
      }
      return;
    }
    try {
      // Without a document of its own a helper leaves its pages to the others.
      if (next.load() >= pages.size()) return;
      if (auto own = open_text_document(by_fd, cancel)) read_pages(own->get());
    } catch (const std::exception& e) {
      fail(0, e.what());
    } catch (...) {
      fail(0, "unknown error");
    }
  });
  if (first_failure.load() != kNone) return std::unexpected(std::move(failure_text));
  return out;
}

TextResult<void> render_pdf_pages_locked(const std::filesystem::path& path, const std::vector<std::uint32_t>& pages,
                                         std::uint32_t dpi, const BeforePage& before_page, const PageSink& sink,
                                         const TextBudget& budget, const util::CancelFlag& cancel,
                                         std::chrono::milliseconds page_time) {
  auto guard = lock_engine(cancel);
  if (!guard) return std::unexpected(std::move(guard).error());
  PNK_TRY(core::FileHandle file, open_checked_file(path));
  const std::string by_fd = core::fd_path(file.get());
  // Splash streams each image through as it scales it, where cairo decodes
  // it whole and leaves out one wider or taller than 32,767 pixels.
  PNK_TRY(DocPtr doc, open_checked_document(by_fd));
  PDFDoc& drawn = *doc;
  // Splash keeps no glyph, but draws each one: a page of millions of them
  // would hold the engine for many minutes, so it is measured first, and a
  // page that passes and still draws long is ended by a cancel or its time.
  PNK_TRY(PageTextMeter meter, PageTextMeter::open(by_fd));
  for (std::uint32_t p : pages) {
    if (before_page) PNK_TRY_VOID(before_page(p));
    PNK_TRY_VOID(meter.check(p, budget, cancel, "渲染失败"));
    PNK_TRY(const auto size, shown_page_size(drawn, p));
    const auto [w_pt, h_pt] = size;
    if (!(w_pt > 0) || !(h_pt > 0))
      return std::unexpected(fmt::format("PDF 第 {} 页渲染失败: {}", p, "page has no size"));
    const int width = render_target_width(w_pt, dpi), height = render_target_width(h_pt, dpi);
    if (static_cast<double>(width) * height > kMaxRenderedPixels)
      return std::unexpected(fmt::format("PDF 第 {} 页渲染失败: page is {}x{} px at {} dpi, more than {} million px; {}",
                                         p, width, height, dpi, kMaxRenderedPixels / 1000000,
                                         fitting_dpi_hint(w_pt, h_pt, dpi)));
    if (static_cast<int>(p) > drawn.getNumPages())
      return std::unexpected(fmt::format("PDF 第 {} 页读取失败: {}", p, "page could not be loaded"));
    // On white, antialiased, unhinted.
    SplashColor paper = {0xff, 0xff, 0xff};
    SplashOutputDev out(splashModeXBGR8, 4, false, paper, true);
    out.setFontAntialias(true);
    out.setFreeTypeHinting(false, false);
    out.setVectorAntialias(true);
    out.startDoc(&drawn);
    PageStop stop(cancel, page_time);
    {
      const Counted working(g_working);
      drawn.displayPageSlice(&out, static_cast<int>(p), dpi, dpi, 0, false, true, false, 0, 0, width, height,
                             &PageStop::check, &stop, nullptr, nullptr, true);
    }
    PageStop::check(&stop);
    if (auto why = stop.why(p, "渲染失败", "drawing")) return std::unexpected(std::move(*why));
    SplashBitmap* image = out.getBitmap();
    if (!image) return std::unexpected(fmt::format("PDF 第 {} 页渲染失败: {}", p, "the page could not be drawn"));
    // Splash draws on a single pixel when the page's bitmap cannot be had.
    if (image->getWidth() != width || image->getHeight() != height)
      return std::unexpected(fmt::format("PDF 第 {} 页渲染失败: memory ran short for its {}x{} px bitmap; use a lower dpi",
                                         p, width, height));
    PageBitmap bmp{width, height, image->getRowSize(), image->getDataPtr()};
    if (!bmp.data) return std::unexpected(fmt::format("PDF 第 {} 页转图像失败: {}", p, "no pixel data"));
    PNK_TRY_VOID(sink(p, bmp));
  }
  return TextResult<void>{};
}

}  // namespace pennorak::tools
