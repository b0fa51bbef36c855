#include "tools/data/docx_tables.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "core/sandbox.h"
#include "tools/data/docx_run_text.h"
#include "tools/data/sheet_source.h"
#include "tools/data/xlsx_reader.h"
#include "tools/data/xml_text.h"
#include "tools/ooxml/main_part.h"
#include "tools/ooxml/zip_archive.h"
#include "util/result.h"
#include "util/unicode.h"
#include "util/xml.h"

namespace pennorak::tools::data {
namespace {

namespace xml = util::xml;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

namespace {

// A table being read: its rows so far, the open row and the paragraphs of
// the open cell; `slot` is its place among the tables.
struct OpenTable {
  std::size_t slot = 0;
  Table rows;
  std::optional<std::vector<std::string>> row;
  std::optional<std::vector<std::string>> cell;
  std::size_t grid = 0;  // the w:gridCol columns of its grid
  std::size_t widest = 0;  // its widest row so far
  // Of the open cell: the grid columns it spans, and whether it continues
  // a vertical merge from the row above.
  std::size_t span = 1;
  bool continued = false;
};

// No row is made wider than a sheet is, whatever spans or grid a file
// names.
constexpr std::size_t kMaxWidth = kMaxCols;

std::size_t span_value(const xml::Event& ev) {
  std::string val;
  if (!find_attribute(ev.attrs, "w:val", val)) return 1;
  std::size_t n = 0;
  for (char c : val) {
    if (c < '0' || c > '9') return 1;
    n = std::min(kMaxWidth, n * 10 + static_cast<std::size_t>(c - '0'));
  }
  return std::max<std::size_t>(n, 1);
}

// A row as wide as the grid: a spanned column, and one the row leaves
// out, is an empty field.
void widen(std::vector<std::string>& row, std::size_t width) {
  if (row.size() < width) row.resize(width);
}

// Tables nested deeper than this are passed over whole, so that a part of
// nothing but table starts cannot hold a table for each.
constexpr std::size_t kMaxNesting = 64;

std::string cell_text(const std::vector<std::string>& paragraphs) {
  std::string out;
  for (std::size_t i = 0; i < paragraphs.size(); ++i) {
    if (i) out += '\n';
    out += paragraphs[i];
  }
  return out;
}

}  // namespace

std::expected<std::vector<Table>, std::string> parse_docx_tables(std::string_view text) {
  xml::Reader r(text, {.trim_text = false});
  std::uint64_t finished_fields = 0;  // of the tables already read, padded to their width
  // What a table comes to once padded, with those read before it: refused
  // past the bound as soon as its rows show it.
  auto fields_fit = [&](const OpenTable& table) -> std::expected<void, std::string> {
    const std::uint64_t width = std::max(table.grid, table.widest);
    const std::uint64_t fields = finished_fields + table.rows.size() * width;
    if (fields <= kMaxRangeCells) return {};
    return std::unexpected(
        fmt::format("the document's tables come to {} fields with their merged and missing cells, more than the {} "
                    "cells read here",
                    fields, kMaxRangeCells));
  };
  std::vector<std::optional<Table>> slots;  // in the order the tables start
  std::vector<OpenTable> open;              // innermost last
  bool in_text = false;
  std::size_t runs = 0, passed_over = 0;  // tables open past kMaxNesting
  auto cell = [&]() -> std::vector<std::string>* {
    return open.empty() || !open.back().cell ? nullptr : &*open.back().cell;
  };
  auto append = [&](std::string_view s) {
    auto* c = cell();
    if (!c) return;
    if (c->empty()) c->emplace_back();
    c->back() += s;
  };
  for (;;) {
    auto ev = r.next();
    // A reader error keeps what was finished before it.
    if (!ev || ev->kind == xml::EventKind::Eof) break;
    const bool start = ev->kind == xml::EventKind::Start, empty = ev->kind == xml::EventKind::Empty;
    if (passed_over) {
      if (ev->name == "w:tbl" && start) ++passed_over;
      else if (ev->name == "w:tbl" && ev->kind == xml::EventKind::End) --passed_over;
      continue;
    }
    if (start || empty) {
      const std::string_view name = ev->name;
      if (name == "w:tbl" && start) {
        if (open.size() == kMaxNesting) {
          passed_over = 1;
          in_text = false;
          continue;
        }
        open.push_back({slots.size(), {}, {}, {}});
        slots.emplace_back();
      } else if (name == "w:gridCol" && !open.empty() && !open.back().row) {
        open.back().grid = std::min(kMaxWidth, open.back().grid + 1);
      } else if (name == "w:tr" && !open.empty()) {
        if (empty) open.back().rows.emplace_back();
        else open.back().row.emplace();
      } else if (name == "w:gridBefore" && !open.empty() && open.back().row && !open.back().cell) {
        // Grid columns the row leaves out before its first cell.
        auto& row = *open.back().row;
        if (row.empty()) row.resize(span_value(*ev));
      } else if (name == "w:tc" && !open.empty() && open.back().row) {
        if (empty) {
          open.back().row->emplace_back();
        } else {
          open.back().cell.emplace();
          open.back().span = 1;
          open.back().continued = false;
        }
      } else if (name == "w:gridSpan" && !open.empty() && open.back().cell) {
        open.back().span = span_value(*ev);
      } else if (name == "w:vMerge" && !open.empty() && open.back().cell) {
        std::string val;
        open.back().continued = !find_attribute(ev->attrs, "w:val", val) || val != "restart";
      } else if (name == "w:p") {
        if (auto* c = cell()) c->emplace_back();
      } else if (name == "w:r") {
        if (start) ++runs;
      } else if (name == "w:t") {
        in_text = start && cell();
      } else if (auto run_text = runs ? run_element_text(name) : std::nullopt) {
        append(*run_text);
      }
    } else if (ev->kind == xml::EventKind::Text) {
      if (!in_text) continue;
      std::string decoded;
      if (append_decoded(ev->content, decoded)) append(decoded);
    } else if (ev->kind == xml::EventKind::End) {
      const std::string_view name = ev->name;
      if (name == "w:t") {
        in_text = false;
      } else if (name == "w:r") {
        if (runs) --runs;
      } else if (open.empty()) {
      } else if (name == "w:tc" && open.back().cell) {
        OpenTable& table = open.back();
        if (table.row && table.row->size() < kMaxWidth) {
          // The text stands in the first column of its span and in the
          // cell that starts a vertical merge; the rest are empty.
          table.row->push_back(table.continued ? std::string() : cell_text(*table.cell));
          widen(*table.row, std::min(kMaxWidth, table.row->size() + table.span - 1));
        }
        table.cell.reset();
      } else if (name == "w:tr" && open.back().row) {
        OpenTable& table = open.back();
        table.widest = std::max(table.widest, table.row->size());
        table.rows.push_back(std::move(*table.row));
        table.row.reset();
        if (auto fits = fields_fit(table); !fits) return std::unexpected(fits.error());
      } else if (name == "w:tbl") {
        OpenTable& table = open.back();
        if (auto fits = fields_fit(table); !fits) return std::unexpected(fits.error());
        const std::size_t width = std::max(table.grid, table.widest);
        for (auto& row : table.rows) widen(row, width);
        finished_fields += static_cast<std::uint64_t>(table.rows.size()) * width;
        slots[table.slot] = std::move(table.rows);
        open.pop_back();
      }
    }
  }
  std::vector<Table> done;
  for (auto& t : slots)
    if (t) done.push_back(std::move(*t));
  return done;
}

std::expected<std::vector<std::filesystem::path>, ToolError> extract_docx_tables(
    const std::filesystem::path& root, const std::filesystem::path& docx, const std::filesystem::path& out_dir,
    std::optional<std::size_t> table_index) {
  auto opened = core::open_beneath(root, docx, O_RDONLY);
  if (!opened) return std::unexpected(write_failure(opened.error()));
  auto zip = ooxml::ZipReader::from_fd(opened->release());
  if (!zip) return std::unexpected(ToolError::execution(zip.error()));
  if (auto made = core::create_project_dirs(root, out_dir); !made)
    return std::unexpected(write_failure(made.error()));
  auto main = ooxml::locate_main_part(*zip, "word/document.xml");
  if (!main) return std::unexpected(ToolError::execution(main.error()));
  auto text = read_zip_part(*zip, *main);
  if (!text) return std::unexpected(ToolError::execution(text.error()));
  auto tables = parse_docx_tables(*text);
  if (!tables) return std::unexpected(ToolError::execution(tables.error()));

  std::vector<std::filesystem::path> written;
  for (std::size_t n = 0; n < tables->size(); ++n) {
    if (table_index && *table_index != n) continue;
    auto path = out_dir / fmt::format("table_{}.csv", n);
    auto pending = core::PendingFile::beside(root, path);
    if (!pending) return std::unexpected(write_failure(pending.error()));
    std::unique_ptr<std::FILE, FileCloser> f(pending->open_stream());
    if (!f) return std::unexpected(ToolError::execution(core::os_error_text(errno)));
    for (const auto& row : (*tables)[n]) {
      std::string line = csv_line_of_strs(row);
      line += '\n';
      if (std::fwrite(line.data(), 1, line.size(), f.get()) != line.size())
        return std::unexpected(ToolError::execution(core::os_error_text(errno)));
    }
    if (std::fclose(f.release()) != 0) return std::unexpected(ToolError::execution(core::os_error_text(errno)));
    PNK_TRY_VOID(commit_output(*pending));
    written.push_back(path);
  }
  return written;
}

}  // namespace pennorak::tools::data
