#include "tools/pdf/pdf_engine.h"

#include <cairo.h>
#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <glib.h>
#include <limits>
#include <memory>
#include <poppler.h>

#include "tools/pdf/pdf_pages_spec.h"
#include "util/poison_mutex.h"

namespace pennorak::tools {
namespace {

struct EngineState {};

util::PoisonMutex<EngineState>& engine_mutex() {
  static util::PoisonMutex<EngineState> m;
  return m;
}

struct GObjectUnref {
  void operator()(void* p) const {
    if (p) g_object_unref(p);
  }
};
using DocPtr = std::unique_ptr<PopplerDocument, GObjectUnref>;
using PagePtr = std::unique_ptr<PopplerPage, GObjectUnref>;

std::string take_error(GError* err, const char* fallback) {
  std::string text = err && err->message ? err->message : fallback;
  if (err) g_error_free(err);
  return text;
}

// Opens without a password; an encrypted file fails with Poppler's text.
TextResult<DocPtr> open_document(const std::filesystem::path& path) {
  GError* err = nullptr;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &err);
  if (!uri) return std::unexpected(fmt::format("PDF 打开失败: {}", take_error(err, "invalid path")));
  PopplerDocument* doc = poppler_document_new_from_file(uri, nullptr, &err);
  g_free(uri);
  if (!doc) return std::unexpected(fmt::format("PDF 打开失败: {}", take_error(err, "unknown error")));
  return DocPtr(doc);
}

TextResult<PagePtr> get_page(PopplerDocument* doc, std::uint32_t p) {
  int n = poppler_document_get_n_pages(doc);
  if (p == 0 || p > static_cast<std::uint32_t>(n))
    return std::unexpected(fmt::format("PDF 第 {} 页读取失败: {}", p, "page index out of range"));
  PopplerPage* page = poppler_document_get_page(doc, static_cast<int>(p - 1));
  if (!page) return std::unexpected(fmt::format("PDF 第 {} 页读取失败: {}", p, "page could not be loaded"));
  return PagePtr(page);
}

// Runs `work` on the opened document under the engine lock.
template <class F>
auto with_document(const std::filesystem::path& path, F&& work) -> decltype(work(std::declval<PopplerDocument*>())) {
  auto guard = engine_mutex().lock();
  if (!guard) return std::unexpected(std::string(kPdfEngineLockPoisonedText));
  PNK_TRY(DocPtr doc, open_document(path));
  return work(doc.get());
}

// Poppler's page text glues words that stand apart with no space glyph
// between them (table cells, spaced columns) and runs some lines together.
// Its character boxes show the gaps: a gap wider than a tenth of the glyph
// height separates words, as a text layout does, and a glyph back at the
// left with no vertical overlap with the one before starts a new line. Text
// that runs down the page (a rotated page) has neither.
std::string spaced_page_text(std::string_view text, const PopplerRectangle* boxes, std::size_t count) {
  if (!boxes || static_cast<std::size_t>(g_utf8_strlen(text.data(), static_cast<gssize>(text.size()))) != count)
    return std::string(text);
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  const PopplerRectangle* prev = nullptr;
  const char* at = text.data();
  const char* end = text.data() + text.size();
  for (std::size_t i = 0; at < end; ++i) {
    const char* next = g_utf8_next_char(at);
    const PopplerRectangle& box = boxes[i];
    const char c = *at;
    if (c == '\n' || c == ' ' || c == '\t' || c == '\r') {
      prev = nullptr;
    } else {
      if (prev) {
        double top = std::max(std::min(prev->y1, prev->y2), std::min(box.y1, box.y2));
        double bottom = std::min(std::max(prev->y1, prev->y2), std::max(box.y1, box.y2));
        double height = std::max(std::abs(prev->y2 - prev->y1), std::abs(box.y2 - box.y1));
        if (bottom - top <= 0 && std::min(box.x1, box.x2) < std::min(prev->x1, prev->x2) - height)
          out += '\n';
        else if (std::min(box.x1, box.x2) - std::max(prev->x1, prev->x2) > 0.1 * height)
          out += ' ';
      }
      prev = &box;
    }
    out.append(at, next);
    at = next;
  }
  return out;
}

}  // namespace

int render_target_width(double width_pt, std::uint32_t dpi) {
  float w = static_cast<float>(width_pt) / 72.0f * static_cast<float>(dpi);
  float r = std::round(w);
  if (std::isnan(r)) return 0;
  if (r < 1.0f) r = 1.0f;
  if (r >= static_cast<float>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  return static_cast<int>(r);
}

TextResult<std::uint32_t> pdf_page_count_locked(const std::filesystem::path& path) {
  return with_document(path, [](PopplerDocument* doc) -> TextResult<std::uint32_t> {
    return static_cast<std::uint32_t>(std::max(0, poppler_document_get_n_pages(doc)));
  });
}

TextResult<std::vector<PageText>> extract_pdf_text(const std::filesystem::path& path,
                                                   const std::optional<std::string>& pages_spec,
                                                   const util::CancelFlag& cancel) {
  return with_document(path, [&](PopplerDocument* doc) -> TextResult<std::vector<PageText>> {
    auto n = static_cast<std::uint32_t>(std::max(0, poppler_document_get_n_pages(doc)));
    PNK_TRY(PageSelection sel, parse_pages_spec(pages_spec, n));
    std::vector<PageText> out;
    out.reserve(sel.pages.size());
    for (std::uint32_t p : sel.pages) {
      if (cancel && cancel->is_cancelled()) return std::unexpected(std::string("cancelled"));
      PNK_TRY(PagePtr page, get_page(doc, p));
      gchar* text = poppler_page_get_text(page.get());
      PopplerRectangle* boxes = nullptr;
      guint count = 0;
      if (text && !poppler_page_get_text_layout(page.get(), &boxes, &count)) boxes = nullptr;
      out.push_back({text ? spaced_page_text(text, boxes, count) : std::string(), p});
      g_free(boxes);
      g_free(text);
    }
    return out;
  });
}

TextResult<void> render_pdf_pages_locked(const std::filesystem::path& path, const std::vector<std::uint32_t>& pages,
                                         std::uint32_t dpi, const BeforePage& before_page, const PageSink& sink) {
  return with_document(path, [&](PopplerDocument* doc) -> TextResult<void> {
    for (std::uint32_t p : pages) {
      if (before_page) PNK_TRY_VOID(before_page(p));
      PNK_TRY(PagePtr page, get_page(doc, p));
      double w_pt = 0, h_pt = 0;
      poppler_page_get_size(page.get(), &w_pt, &h_pt);  // rotation applied
      int width = render_target_width(w_pt, dpi);
      if (!(w_pt > 0) || !(h_pt > 0))
        return std::unexpected(fmt::format("PDF 第 {} 页渲染失败: {}", p, "page has no size"));
      double scale = width / w_pt;
      double hf = std::round(h_pt * scale);
      int height = hf < 1 ? 1 : hf > 1e9 ? 1000000000 : static_cast<int>(hf);

      cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
      std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface_owner(surface, cairo_surface_destroy);
      if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS)
        return std::unexpected(
            fmt::format("PDF 第 {} 页渲染失败: {}", p, cairo_status_to_string(cairo_surface_status(surface))));
      cairo_t* cr = cairo_create(surface);
      cairo_set_source_rgb(cr, 1, 1, 1);
      cairo_paint(cr);
      cairo_scale(cr, scale, scale);
      poppler_page_render(page.get(), cr);
      cairo_status_t status = cairo_status(cr);
      cairo_destroy(cr);
      if (status != CAIRO_STATUS_SUCCESS)
        return std::unexpected(fmt::format("PDF 第 {} 页渲染失败: {}", p, cairo_status_to_string(status)));
      cairo_surface_flush(surface);
      PageBitmap bmp{width, height, cairo_image_surface_get_stride(surface), cairo_image_surface_get_data(surface)};
      if (!bmp.data) return std::unexpected(fmt::format("PDF 第 {} 页转图像失败: {}", p, "no pixel data"));
      PNK_TRY_VOID(sink(p, bmp));
    }
    return TextResult<void>{};
  });
}

}  // namespace pennorak::tools
