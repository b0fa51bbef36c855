#pragma once
// PDFs for the reading tests, drawn with cairo: a sound text layer, a text
// layer whose encoding is broken (the glyphs show words, the text says
// replacement characters), and scanned-like pages that are one image each.
#include <cairo-pdf.h>
#include <cairo.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace pennorak::testing {

enum class PdfKind { Text, Garbled, Scanned };

// The sound text of page `page`: a few sentences, over 80 characters.
inline std::string text_page_line(int page, int line) {
  return "Page " + std::to_string(page) + " line " + std::to_string(line) +
         ": the quarterly report explains the budget in plain words.";
}

// Page i (1-based) is of kinds[i - 1].
inline void write_reading_pdf(const std::filesystem::path& path, const std::vector<PdfKind>& kinds, int lines = 3) {
  cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), 612, 792);
  cairo_t* cr = cairo_create(surface);
  for (int p = 1; p <= static_cast<int>(kinds.size()); ++p) {
    const PdfKind kind = kinds[static_cast<std::size_t>(p - 1)];
    if (kind == PdfKind::Scanned) {
      // The words are pixels of an image: the page has no text layer.
      cairo_surface_t* scan = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 306, 396);
      cairo_t* sc = cairo_create(scan);
      cairo_set_source_rgb(sc, 1, 1, 1);
      cairo_paint(sc);
      cairo_set_source_rgb(sc, 0, 0, 0);
      cairo_set_font_size(sc, 12);
      cairo_move_to(sc, 18, 30);
      cairo_show_text(sc, ("Scanned page " + std::to_string(p)).c_str());
      cairo_destroy(sc);
      cairo_save(cr);
      cairo_scale(cr, 2, 2);
      cairo_set_source_surface(cr, scan, 0, 0);
      cairo_paint(cr);
      cairo_restore(cr);
      cairo_surface_destroy(scan);
    } else {
      cairo_set_source_rgb(cr, 0, 0, 0);
      cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
      cairo_set_font_size(cr, 12);
      for (int l = 1; l <= lines; ++l) {
        std::string shown = text_page_line(p, l);
        double y = 60.0 + 20.0 * l;
        if (kind == PdfKind::Text) {
          cairo_move_to(cr, 36, y);
          cairo_show_text(cr, shown.c_str());
          continue;
        }
        // One cluster: the shown glyphs stand for a run of U+FFFD.
        std::string said;
        for (int i = 0; i < 12; ++i) said += "\xEF\xBF\xBD";
        cairo_glyph_t* glyphs = nullptr;
        int count = 0;
        cairo_scaled_font_text_to_glyphs(cairo_get_scaled_font(cr), 36, y, shown.c_str(), -1, &glyphs, &count,
                                         nullptr, nullptr, nullptr);
        cairo_text_cluster_t cluster{static_cast<int>(said.size()), count};
        cairo_show_text_glyphs(cr, said.c_str(), -1, glyphs, count, &cluster, 1, static_cast<cairo_text_cluster_flags_t>(0));
        cairo_glyph_free(glyphs);
      }
    }
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  cairo_surface_finish(surface);
  cairo_surface_destroy(surface);
}

inline void write_reading_pdf(const std::filesystem::path& path, int pages, PdfKind kind, int lines = 3) {
  write_reading_pdf(path, std::vector<PdfKind>(static_cast<std::size_t>(pages), kind), lines);
}

}  // namespace pennorak::testing
