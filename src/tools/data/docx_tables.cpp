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

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

std::vector<Table> parse_docx_tables(std::string_view text) {
  xml::Reader r(text);
  bool in_table = false, in_row = false, in_cell = false, in_text = false;
  std::optional<Table> table;
  std::optional<std::vector<std::string>> row;
  std::string cell;
  std::vector<Table> done;
  for (;;) {
    auto ev = r.next();
    // A reader error keeps what was finished before it.
    if (!ev || ev->kind == xml::EventKind::Eof) break;
    if (ev->kind == xml::EventKind::Start) {
      if (ev->name == "w:tbl") {
        table.emplace();
        in_table = true;
      } else if (ev->name == "w:tr" && in_table) {
        row.emplace();
        in_row = true;
      } else if (ev->name == "w:tc" && in_row) {
        cell.clear();
        in_cell = true;
      } else if (ev->name == "w:t" && in_cell) {
        in_text = true;
      }
    } else if (ev->kind == xml::EventKind::Text) {
      if (!in_text) continue;
      std::string decoded;
      if (append_decoded(ev->content, decoded)) cell += decoded;
    } else if (ev->kind == xml::EventKind::End) {
      if (ev->name == "w:t") {
        in_text = false;
      } else if (ev->name == "w:tc" && in_cell) {
        if (row) row->push_back(cell);
        in_cell = false;
      } else if (ev->name == "w:tr" && in_row) {
        if (row && table) table->push_back(std::move(*row));
        row.reset();
        in_row = false;
      } else if (ev->name == "w:tbl" && in_table) {
        if (table) done.push_back(std::move(*table));
        table.reset();
        in_table = false;
      }
    }
  }
  return done;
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

  std::vector<std::filesystem::path> written;
  for (std::size_t n = 0; n < tables.size(); ++n) {
    if (table_index && *table_index != n) continue;
    auto path = out_dir / fmt::format("table_{}.csv", n);
    auto pending = core::PendingFile::beside(path);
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
