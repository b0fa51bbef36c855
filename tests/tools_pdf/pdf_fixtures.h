#pragma once
// PDFs made for the tests: cairo draws the pages, qpdf shapes page trees
// that cairo never writes (inherited attributes, /Rotate).
#include <cairo-pdf.h>
#include <cairo.h>

#include <filesystem>
#include <string>
#include <vector>

namespace pennorak::testing {

struct FixturePage {
  double width = 612;
  double height = 792;
  std::string text;  // drawn large near the top left, with a black box below
};

inline void write_cairo_pdf(const std::filesystem::path& path, const std::vector<FixturePage>& pages) {
  cairo_surface_t* surface =
      cairo_pdf_surface_create(path.c_str(), pages.empty() ? 612 : pages[0].width, pages.empty() ? 792 : pages[0].height);
  cairo_t* cr = cairo_create(surface);
  for (const auto& p : pages) {
    cairo_pdf_surface_set_size(surface, p.width, p.height);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 24);
    cairo_move_to(cr, 36, 60);
    cairo_show_text(cr, p.text.c_str());
    cairo_rectangle(cr, 36, 100, 200, 100);
    cairo_fill(cr);
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  cairo_surface_finish(surface);
  cairo_surface_destroy(surface);
}

// n Letter pages whose text is "Page 1", "Page 2", ...
inline void write_numbered_pdf(const std::filesystem::path& path, int n, double w = 612, double h = 792) {
  std::vector<FixturePage> pages;
  for (int i = 1; i <= n; ++i) pages.push_back({w, h, "Page " + std::to_string(i)});
  write_cairo_pdf(path, pages);
}

}  // namespace pennorak::testing
