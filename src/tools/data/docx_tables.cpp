#include "tools/data/docx_tables.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "core/sandbox.h"
#include "tools/data/sheet_source.h"
#include "tools/data/xml_text.h"
#include "tools/ooxml/zip_archive.h"
#include "util/result.h"
#include "util/unicode.h"
#include "util/xml.h"

namespace pennorak::tools::data {
namespace {

namespace xml = util::xml;

struct CellState {
  std::vector<std::string> paragraphs;
  std::string current;
  std::size_t p_depth = 0;
  bool loose = false;  // text outside any paragraph
};

struct TableState {
  std::size_t order = 0;
  Table rows;
  std::optional<std::vector<std::string>> row;
  std::optional<CellState> cell;
};

std::string cell_text(CellState& c) {
  if (c.p_depth > 0 || c.loose) c.paragraphs.push_back(std::move(c.current));
  std::string out;
  for (std::size_t i = 0; i < c.paragraphs.size(); ++i) {
    if (i) out += '\n';
    out += c.paragraphs[i];
  }
  return out;
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

std::expected<std::vector<Table>, std::string> parse_docx_tables(std::string_view text) {
  xml::Reader r(text, {.trim_text = false});
  std::vector<TableState> stack;
  std::vector<std::pair<std::size_t, Table>> done;
  std::size_t next_order = 0;
  bool in_text = false;
  for (;;) {
    auto ev = r.next();
    if (!ev) return std::unexpected(fmt::format("word/document.xml is not well-formed XML: {} (byte {})", ev.error().message, ev.error().offset));
    if (ev->kind == xml::EventKind::Eof) {
      if (r.depth() > 0) return std::unexpected(std::string("word/document.xml is not well-formed XML: the document ends inside an element"));
      break;
    }
    TableState* top = stack.empty() ? nullptr : &stack.back();
    CellState* cell = top && top->cell ? &*top->cell : nullptr;
    switch (ev->kind) {
      case xml::EventKind::Start:
        if (ev->name == "w:tbl") {
          stack.push_back({next_order++, {}, std::nullopt, std::nullopt});
        } else if (ev->name == "w:tr" && top) {
          top->row.emplace();
        } else if (ev->name == "w:tc" && top && top->row) {
          top->cell.emplace();
        } else if (ev->name == "w:p" && cell) {
          if (cell->p_depth++ == 0) cell->current.clear();
        } else if (ev->name == "w:t" && cell) {
          in_text = true;
        }
        break;
      case xml::EventKind::Empty:
        if (ev->name == "w:p" && cell && cell->p_depth == 0) cell->paragraphs.emplace_back();
        else if (ev->name == "w:tc" && top && top->row) top->row->emplace_back();
        break;
      case xml::EventKind::Text:
      case xml::EventKind::CData:
        if (in_text && cell) {
          std::string& target = cell->current;
          if (cell->p_depth == 0) cell->loose = true;
          if (ev->kind == xml::EventKind::CData) target.append(ev->content);
          else if (!append_decoded(ev->content, target))
            return std::unexpected(fmt::format("word/document.xml is not well-formed XML: undefined reference (byte {})", ev->begin));
        }
        break;
      case xml::EventKind::End:
        if (ev->name == "w:t") {
          in_text = false;
        } else if (ev->name == "w:p" && cell && cell->p_depth > 0) {
          if (--cell->p_depth == 0) cell->paragraphs.push_back(std::move(cell->current));
          cell->current.clear();
        } else if (ev->name == "w:tc" && top && top->cell) {
          std::string t = cell_text(*top->cell);
          top->cell.reset();
          if (top->row) top->row->push_back(std::move(t));
        } else if (ev->name == "w:tr" && top && top->row) {
          top->rows.push_back(std::move(*top->row));
          top->row.reset();
        } else if (ev->name == "w:tbl" && top) {
          done.emplace_back(top->order, std::move(top->rows));
          stack.pop_back();
        }
        break;
      default: break;
    }
  }
  std::sort(done.begin(), done.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Table> out;
  for (auto& [order, t] : done) out.push_back(std::move(t));
  return out;
}

std::expected<std::vector<std::filesystem::path>, ToolError> extract_docx_tables(
    const std::filesystem::path& docx, const std::filesystem::path& out_dir, std::optional<std::size_t> table_index) {
  auto zip = ooxml::ZipReader::open(docx);
  if (!zip) return std::unexpected(ToolError::execution(zip.error()));
  std::error_code ec;
  std::filesystem::create_directories(out_dir, ec);
  if (ec) return std::unexpected(ToolError::execution(core::os_error_text(ec.value())));
  auto index = zip->find("word/document.xml");
  if (!index) return std::unexpected(ToolError::execution("No such file"));
  auto text = zip->read_all(*index);
  if (!text) return std::unexpected(ToolError::execution(text.error()));
  if (!util::is_valid_utf8(*text)) return std::unexpected(ToolError::execution("stream did not contain valid UTF-8"));
  auto tables = parse_docx_tables(*text);
  if (!tables) return std::unexpected(ToolError::execution(tables.error()));

  std::vector<std::filesystem::path> written;
  for (std::size_t n = 0; n < tables->size(); ++n) {
    if (table_index && *table_index != n) continue;
    auto path = out_dir / fmt::format("table_{}.csv", n);
    auto pending = core::PendingFile::beside(path);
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
