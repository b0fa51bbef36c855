#pragma once
// Looks at printed PDFs with Poppler's tools (page facts, text, pages as
// grey pictures) and at screenshots through libvips.
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/command_output.h"

namespace pennorak::testing {

inline std::string run_command(const std::string& cmd) { return command_output(cmd); }

inline std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

inline std::string pdfinfo_line(const std::filesystem::path& pdf, const std::string& key) {
  std::string info = run_command("pdfinfo " + quoted(pdf));
  auto at = info.find(key + ":");
  if (at == std::string::npos) return "";
  auto end = info.find('\n', at);
  std::string value = info.substr(at + key.size() + 1, end - at - key.size() - 1);
  return value.substr(value.find_first_not_of(' '));
}

inline std::string pdf_text(const std::filesystem::path& pdf, int page = 0) {
  std::string range = page > 0 ? " -f " + std::to_string(page) + " -l " + std::to_string(page) : "";
  return run_command("pdftotext" + range + " " + quoted(pdf) + " -");
}

// Whether pdfinfo's "W x H pts (name)" is the paper named in expected, to
// within a point: the browser rounds A4 to whole pixels at 96 per inch.
inline bool same_paper(const std::string& actual, const std::string& expected) {
  double aw = 0, ah = 0, ew = 0, eh = 0;
  char an[32] = "", en[32] = "";
  if (std::sscanf(actual.c_str(), "%lf x %lf pts (%31[^)])", &aw, &ah, an) < 2) return false;
  if (std::sscanf(expected.c_str(), "%lf x %lf pts (%31[^)])", &ew, &eh, en) < 2) return false;
  return std::string(an) == en && std::abs(aw - ew) <= 1 && std::abs(ah - eh) <= 1;
}

// The text of every page, in order.
inline std::vector<std::string> page_texts(const std::filesystem::path& pdf) {
  std::string all = run_command("pdftotext " + quoted(pdf) + " -");
  std::vector<std::string> pages;
  std::size_t from = 0;
  for (std::size_t ff; (ff = all.find('\f', from)) != std::string::npos; from = ff + 1)
    pages.push_back(all.substr(from, ff - from));
  return pages;
}

// The first page whose text holds needle, from 0; -1 when none does.
inline int page_of(const std::vector<std::string>& pages, const std::string& needle) {
  for (std::size_t i = 0; i < pages.size(); ++i)
    if (pages[i].find(needle) != std::string::npos) return static_cast<int>(i);
  return -1;
}

// One page at 72 dpi (one pixel per point), grey 0 (black) to 255.
struct GreyPage {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> px;
  unsigned char at(int x, int y) const { return px[static_cast<std::size_t>(y) * width + x]; }
};

// Reads a binary PGM, comments included.
inline GreyPage read_pgm(const std::filesystem::path& file) {
  GreyPage g;
  std::ifstream pgm(file, std::ios::binary);
  std::string magic;
  pgm >> magic;
  int fields[3] = {0, 0, 0};
  for (int& f : fields) {
    while (pgm >> std::ws && pgm.peek() == '#') pgm.ignore(1 << 16, '\n');
    pgm >> f;
  }
  pgm.get();
  g.width = fields[0];
  g.height = fields[1];
  if (magic != "P5" || g.width <= 0 || g.height <= 0 || fields[2] != 255) return {};
  g.px.resize(static_cast<std::size_t>(g.width) * g.height);
  pgm.read(reinterpret_cast<char*>(g.px.data()), static_cast<std::streamsize>(g.px.size()));
  return g;
}

inline GreyPage grey_page(const std::filesystem::path& pdf, int page, const std::filesystem::path& scratch) {
  std::string n = std::to_string(page);
  std::filesystem::remove(scratch / "probe.pgm");
  run_command("pdftoppm -r 72 -gray -f " + n + " -l " + n + " -singlefile " + quoted(pdf) + " " +
              quoted(scratch / "probe"));
  return read_pgm(scratch / "probe.pgm");
}

// A PNG picture in grey, through libvips.
inline GreyPage grey_picture(const std::filesystem::path& png, const std::filesystem::path& scratch) {
  std::filesystem::remove(scratch / "probe.pgm");
  run_command("vips colourspace " + quoted(png) + " " + quoted(scratch / "probe.pgm") + " b-w");
  return read_pgm(scratch / "probe.pgm");
}

// The pages as PNG pictures for a person to look at: NAME-1.png, NAME-2.png...
inline void save_pictures(const std::filesystem::path& pdf, const std::filesystem::path& folder,
                          const std::string& name, int dpi = 60) {
  std::filesystem::create_directories(folder);
  run_command("pdftoppm -r " + std::to_string(dpi) + " -png " + quoted(pdf) + " " + quoted(folder / name));
}

}  // namespace pennorak::testing
