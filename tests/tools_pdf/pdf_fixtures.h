#pragma once
// PDFs made for the tests: cairo draws the pages, qpdf shapes page trees
// that cairo never writes (inherited attributes, /Rotate).
#include <cairo-pdf.h>
#include <cairo.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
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

// A valid PDF of n pages ("Page 1", ...) that also holds a stream of
// `bulk` bytes nothing refers to, left as a hole in the file: a file of any
// size made at once, which a reader that reads only what it needs opens
// quickly.
// The cross-reference table of objects 1.. at the offsets, and the trailer
// naming the root object.
inline void write_xref_and_trailer(std::ostream& out, const std::vector<std::uint64_t>& offsets, std::size_t root) {
  auto xref = static_cast<std::uint64_t>(out.tellp());
  char entry[32];
  out << "xref\n0 " << offsets.size() + 1 << "\n0000000000 65535 f \n";
  for (auto off : offsets) {
    std::snprintf(entry, sizeof entry, "%010llu 00000 n \n", static_cast<unsigned long long>(off));
    out << entry;
  }
  out << "trailer\n<< /Size " << offsets.size() + 1 << " /Root " << root << " 0 R >>\nstartxref\n" << xref
      << "\n%%EOF\n";
}

inline void write_bulky_pdf(const std::filesystem::path& path, int n, std::uint64_t bulk) {
  std::vector<std::string> objs;
  objs.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  const int pages_id = 2 * n + 2;
  for (int p = 1; p <= n; ++p) {
    std::string ops = "BT /F1 24 Tf 72 700 Td (Page " + std::to_string(p) + ") Tj ET";
    objs.push_back("<< /Length " + std::to_string(ops.size()) + " >>\nstream\n" + ops + "\nendstream");
  }
  for (int p = 1; p <= n; ++p)
    objs.push_back("<< /Type /Page /Parent " + std::to_string(pages_id) +
                   " 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 1 0 R >> >> /Contents " +
                   std::to_string(p + 1) + " 0 R >>");
  std::string kids;
  for (int p = 1; p <= n; ++p) kids += std::to_string(n + 1 + p) + " 0 R ";
  objs.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(n) + " >>");
  objs.push_back("<< /Type /Catalog /Pages " + std::to_string(pages_id) + " 0 R >>");
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string head = "%PDF-1.4\n";
  std::vector<std::uint64_t> offsets;
  for (std::size_t i = 0; i < objs.size(); ++i) {
    offsets.push_back(head.size());
    head += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
  }
  offsets.push_back(head.size());
  head += std::to_string(objs.size() + 1) + " 0 obj\n<< /Length " + std::to_string(bulk) + " >>\nstream\n";
  out << head;
  out.seekp(static_cast<std::streamoff>(head.size() + bulk));
  out << "\nendstream\nendobj\n";
  write_xref_and_trailer(out, offsets, objs.size());
}

// A scan as a scanner writes one: n pages, each showing one image of
// `image_bytes` bytes of JPEG data (left as holes in the file, never
// decoded by the page tools), so a file of hundreds of megabytes whose
// bulk every page uses is made at once.
inline void write_scanned_pdf(const std::filesystem::path& path, int n, std::uint64_t image_bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<std::uint64_t> offsets;
  out << "%PDF-1.4\n";
  auto begin = [&] {
    offsets.push_back(static_cast<std::uint64_t>(out.tellp()));
    out << offsets.size() << " 0 obj\n";
  };
  // Objects: 1 the catalog, 2 the page tree, then per page its image,
  // its content and itself.
  begin();
  out << "<< /Type /Catalog /Pages 2 0 R >>\nendobj\n";
  begin();
  out << "<< /Type /Pages /Count " << n << " /Kids [";
  for (int p = 0; p < n; ++p) out << 5 + 3 * p << " 0 R ";
  out << "] >>\nendobj\n";
  const std::string ops = "q 612 0 0 792 0 0 cm /Im0 Do Q";
  for (int p = 0; p < n; ++p) {
    begin();
    out << "<< /Type /XObject /Subtype /Image /Width 2480 /Height 3508 /ColorSpace /DeviceGray "
           "/BitsPerComponent 8 /Filter /DCTDecode /Length " << image_bytes << " >>\nstream\n";
    out.seekp(static_cast<std::streamoff>(out.tellp()) + static_cast<std::streamoff>(image_bytes));
    out << "\nendstream\nendobj\n";
    begin();
    out << "<< /Length " << ops.size() << " >>\nstream\n" << ops << "\nendstream\nendobj\n";
    begin();
    out << "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /XObject << /Im0 " << 3 + 3 * p
        << " 0 R >> >> /Contents " << 4 + 3 * p << " 0 R >>\nendobj\n";
  }
  write_xref_and_trailer(out, offsets, 1);
}

// One page whose whole area is an 8-bit grey image `img_w` x `img_h` pixels
// of black and white stripes (20 across, 40 down, each band inverting the
// one above), run-length encoded so that a huge image is a small file.
inline void write_image_pdf(const std::filesystem::path& path, int img_w, int img_h, double w = 612, double h = 792) {
  auto run_length = [](const std::vector<unsigned char>& row) {
    std::string out;
    for (std::size_t at = 0; at < row.size();) {
      std::size_t n = 1;
      while (at + n < row.size() && n < 128 && row[at + n] == row[at]) ++n;
      if (n == 1) {
        out += '\0';
      } else {
        out += static_cast<char>(257 - n);
      }
      out += static_cast<char>(row[at]);
      at += n;
    }
    return out;
  };
  std::vector<unsigned char> even(static_cast<std::size_t>(img_w)), odd(even.size());
  const int column = std::max(1, img_w / 20), band = std::max(1, img_h / 40);
  for (int x = 0; x < img_w; ++x) {
    even[static_cast<std::size_t>(x)] = (x / column) % 2 ? 255 : 0;
    odd[static_cast<std::size_t>(x)] = static_cast<unsigned char>(255 - even[static_cast<std::size_t>(x)]);
  }
  const std::string even_rl = run_length(even), odd_rl = run_length(odd);
  std::string data;
  for (int y = 0; y < img_h; ++y) data += (y / band) % 2 ? odd_rl : even_rl;
  data += static_cast<char>(128);
  char dims[64], matrix[96];
  std::snprintf(dims, sizeof dims, "%g %g", w, h);
  std::snprintf(matrix, sizeof matrix, "%g 0 0 %g 0 0", w, h);
  const std::string ops = std::string("q ") + matrix + " cm /Im1 Do Q";
  std::vector<std::string> objs = {
      "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      std::string("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 ") + dims +
          "] /Resources << /XObject << /Im1 4 0 R >> >> /Contents 5 0 R >>",
      "<< /Type /XObject /Subtype /Image /Width " + std::to_string(img_w) + " /Height " + std::to_string(img_h) +
          " /ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /RunLengthDecode /Length " +
          std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream",
      "<< /Length " + std::to_string(ops.size()) + " >>\nstream\n" + ops + "\nendstream"};
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objs.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objs.size() + 1) + "\n0000000000 65535 f \n";
  char entry[32];
  for (auto off : offsets) {
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", off);
    pdf += entry;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objs.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  std::ofstream(path, std::ios::binary | std::ios::trunc) << pdf;
}

}  // namespace pennorak::testing
