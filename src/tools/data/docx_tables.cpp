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
};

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

std::vector<Table> parse_docx_tables(std::string_view text) {
  xml::Reader r(text, {.trim_text = false});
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
      } else if (name == "w:tr" && !open.empty()) {
        if (empty) open.back().rows.emplace_back();
        else open.back().row.emplace();
      } else if (name == "w:tc" && !open.empty() && open.back().row) {
        if (empty) open.back().row->emplace_back();
        else open.back().cell.emplace();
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
        if (open.back().row) open.back().row->push_back(cell_text(*open.back().cell));
        open.back().cell.reset();
      } else if (name == "w:tr" && open.back().row) {
        open.back().rows.push_back(std::move(*open.back().row));
        open.back().row.reset();
      } else if (name == "w:tbl") {
        slots[open.back().slot] = std::move(open.back().rows);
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
  auto text = read_zip_part(*zip, ooxml::main_part_name(*zip, "word/document.xml"));
  if (!text) return std::unexpected(ToolError::execution(text.error()));
  auto tables = parse_docx_tables(*text);

  std::vector<std::filesystem::path> written;
  for (std::size_t n = 0; n < tables.size(); ++n) {
    if (table_index && *table_index != n) continue;
    auto path = out_dir / fmt::format("table_{}.csv", n);
    auto pending = core::PendingFile::beside(root, path);
    if (!pending) return std::unexpected(write_failure(pending.error()));
    std::unique_ptr<std::FILE, FileCloser> f(pending->open_stream());
    if (!f) return std::unexpected(ToolError::execution(core::os_error_text(errno)));
    for (const auto& row : tables[n]) {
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
