#include "tools/data/excel.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <optional>
#include <tuple>

#include "core/file_read.h"
#include "core/atomic_write.h"
#include "core/sandbox.h"
#include "tools/changed_paths.h"
#include "tools/data/sheet_source.h"
#include "tools/data/xlsx_edit.h"
#include "tools/data/xlsx_reader.h"
#include "tools/io_plan.h"
#include "util/json_write.h"
#include "util/result.h"

namespace pennorak::tools {
namespace {

using data::NewCell;

// The texts of a sheet's cells as they are read: positions and one buffer
// of texts, a fraction of what a cell value or a JSON string costs.
struct CompactCells {
  struct Cell {
    std::uint32_t row, col;
    std::uint32_t offset, size;
  };
  std::vector<Cell> cells;
  std::string texts;
  data::RangeBox box;
};

// The used range as the JSON text of its rows, row by row, each up to
// its last value, written straight from the cells: a tree of millions of
// strings first would cost several times the texts. Refused past the
// bound on what the rows come to, the empty cells between values too.
std::expected<std::string, std::string> compact_rows(CompactCells& read) {
  // Document order breaks ties: the texts buffer grows with it.
  std::sort(read.cells.begin(), read.cells.end(), [](const auto& a, const auto& b) {
    return std::tie(a.row, a.col, a.offset) < std::tie(b.row, b.col, b.offset);
  });
  std::uint64_t answered = read.box.height;
  for (std::size_t k = 0; k < read.cells.size(); ++k)
    if (k + 1 == read.cells.size() || read.cells[k + 1].row != read.cells[k].row)
      answered += read.cells[k].col - read.box.first_col + 1;
  if (auto fits = data::check_answer_cells(answered); !fits) return std::unexpected(fits.error());
  std::string out = "[";
  out.reserve(read.texts.size() + (answered - read.box.height) * 3 + read.box.height * 3 + 2);
  std::vector<std::string_view> row_texts(read.box.width);
  std::size_t next = 0;
  for (std::size_t r = 0; r < read.box.height; ++r) {
    const std::uint32_t row = read.box.first_row + static_cast<std::uint32_t>(r);
    std::size_t length = 0;
    // A later cell at the same position wins, as it does in the grid.
    for (; next < read.cells.size() && read.cells[next].row == row; ++next) {
      const auto& cell = read.cells[next];
      const std::size_t at = cell.col - read.box.first_col;
      // Cells come by column: what lies between the last and this is empty.
      std::fill(row_texts.begin() + static_cast<std::ptrdiff_t>(length),
                row_texts.begin() + static_cast<std::ptrdiff_t>(std::max(length, at)), std::string_view());
      row_texts[at] = std::string_view(read.texts).substr(cell.offset, cell.size);
      length = std::max(length, at + 1);
    }
    if (r > 0) out += ',';
    out += '[';
    for (std::size_t c = 0; c < length; ++c) {
      if (c > 0) out += ',';
      util::append_json_string(out, row_texts[c]);
    }
    out += ']';
  }
  out += ']';
  return out;
}

// A refusal for the sheet's size says where such a sheet is read: the
// answer here is the whole sheet, so its bounds stay.
std::string with_query_hint(std::string refusal) {
  const bool size = refusal.starts_with("the sheet holds more than") ||
                    refusal.starts_with("the sheet's rows come to") ||
                    refusal.find("bytes for one part") != std::string::npos ||
                    refusal.find("refusing to read more of it") != std::string::npos;
  if (!size) return refusal;
  return refusal + "; excel_read answers with the whole sheet: query a sheet this large with data_query, or "
                   "preview it with excel_describe";
}

ToolResult excel_read(const ToolContext& ctx, nlohmann::json args) {
  PNK_TRY(std::string path, required_str_arg(args, "path"));
  auto resolved = ctx.read_path(path);
  if (!resolved) return std::unexpected(ToolError::sandbox(resolved.error()));
  PNK_TRY(auto opened, open_input(ctx.project_root, *resolved));
  auto wb = data::XlsxWorkbook::open(core::fd_path(opened.get()));
  if (!wb) return std::unexpected(ToolError::execution(wb.error()));
  std::string sheet;
  if (auto it = args.find("sheet"); it != args.end() && it->is_string()) {
    sheet = it->get<std::string>();
  } else {
    if (wb->sheet_names().empty()) return std::unexpected(ToolError::execution("no sheets"));
    sheet = wb->sheet_names().front();
  }
  auto index = wb->sheet_index(sheet);
  if (!index) return std::unexpected(ToolError::execution(index.error()));
  std::string rows;
  {
    CompactCells read;
    // Room for as many cells as the part's size could hold, asked for once:
    // growing by copies would hold the old buffer and the new together, and
    // room never written costs no memory.
    if (auto part = data::find_part(wb->zip(), wb->sheet_parts()[*index]))
      if (auto info = wb->zip().info(*part)) {
        const std::uint64_t size = std::min<std::uint64_t>(info->size, std::uint64_t{1} << 32);
        read.cells.reserve(std::min<std::uint64_t>(size / 16, data::kMaxRangeCells));
        read.texts.reserve(size / 2);
      }
    auto visited = wb->visit_sheet_at(*index, [&](std::uint32_t row, std::uint32_t col, data::CellValue&& value)
                                                  -> std::expected<void, std::string> {
      const std::size_t offset = read.texts.size();
      if (value.kind == data::CellKind::Text || value.kind == data::CellKind::Error) read.texts += value.text;
      else read.texts += data::cell_text(value);
      if (read.texts.size() > UINT32_MAX) return std::unexpected(std::string("the sheet's texts are too large to read"));
      read.cells.push_back({row, col, static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(read.texts.size() - offset)});
      read.box.widen(row, col);
      return {};
    });
    if (!visited) return std::unexpected(ToolError::execution(with_query_hint(visited.error())));
    *wb = data::XlsxWorkbook();
    auto written = compact_rows(read);
    if (!written) return std::unexpected(ToolError::execution(with_query_hint(written.error())));
    rows = std::move(*written);
  }
  // The read's buffers were many and large; hand them back to the system
  // rather than keep them in the heap after the call.
  malloc_trim(0);
  nlohmann::json rows_value = util::raw_json(rows);
  std::string().swap(rows);
  return nlohmann::json{{"rows", std::move(rows_value)}, {"sheet", sheet}};
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
  return out;
}

NewCell typed_text(const std::string& s) {
  NewCell cell;
  std::string u = ascii_upper(s);
  static constexpr const char* kErrors[] = {"#DIV/0!", "#NAME?", "#N/A", "#NUM!", "#VALUE!", "#REF!", "#NULL!", "#DATA!"};
  if (u.empty()) return cell;
  if (u == "TRUE" || u == "FALSE") {
    cell.kind = NewCell::Kind::Bool;
    cell.boolean = u == "TRUE";
    return cell;
  }
  for (const char* e : kErrors)
    if (u == e) {
      cell.kind = NewCell::Kind::Error;
      cell.text = e;
      return cell;
    }
  double v = 0;
  // Infinities and NaN stay text: spreadsheet programs refuse such numbers.
  if (data::parses_as_double(s, &v) && std::isfinite(v)) {
    cell.kind = NewCell::Kind::Number;
    cell.number = v;
    return cell;
  }
  cell.kind = NewCell::Kind::Text;
  cell.text = s;
  return cell;
}

NewCell typed_value(const nlohmann::json& value) {
  NewCell cell;
  if (value.is_boolean()) {
    cell.kind = NewCell::Kind::Bool;
    cell.boolean = value.get<bool>();
  } else if (value.is_number()) {
    cell.kind = NewCell::Kind::Number;
    cell.number = value.get<double>();
  } else if (value.is_string()) {
    cell = typed_text(value.get_ref<const std::string&>());
  }
  return cell;
}

// What the model is told of the formulas a write leaves to be worked out.
std::optional<std::string> recalculation_note(const data::WriteReport& report) {
  if (!report.recalculate_on_load || report.dropped_results == 0) return std::nullopt;
  const bool one = report.dropped_results == 1;
  std::string places;
  for (const auto& place : report.dropped_at) places += (places.empty() ? "" : ", ") + place;
  if (report.dropped_places > report.dropped_at.size())
    places += fmt::format(" and {} more", report.dropped_places - report.dropped_at.size());
  return fmt::format("the cached result{} of {} formula cell{} that may read a cell written {} dropped: {}; a "
                     "spreadsheet program recalculates {} when it opens the workbook, and until then {} as empty; "
                     "every other formula keeps its cached result",
                     one ? "" : "s", report.dropped_results, one ? "" : "s", one ? "was" : "were", places,
                     one ? "it" : "them", one ? "it reads" : "they read");
}

ToolResult excel_write(const ToolContext& ctx, nlohmann::json args) {
  PNK_TRY(std::string path, required_str_arg(args, "path"));
  auto target = ctx.write_path(path);
  if (!target) return std::unexpected(ToolError::sandbox(target.error()));
  PNK_TRY_VOID(ensure_parent_dir(ctx.project_root, *target));
  // Another program writing this workbook (one with a data folder of its
  // own) waits for this write, or this one for it, from the reading to the
  // rename: neither edit is lost.
  auto rewrite = core::Rewrite::begin(ctx.project_root, *target, {.cancel = ctx.cancel});
  if (!rewrite) return std::unexpected(write_failure(rewrite.error()));
  const int existing = rewrite->source();
  const bool create = existing < 0;
  // Open the workbook first, so a damaged file fails before anything else;
  // the edit then works on this same opening.
  std::optional<data::XlsxWorkbook> wb;
  if (!create) {
    if (auto size = core::checked_file_size(existing); !size) return std::unexpected(ToolError::execution(size.error()));
    auto opened = data::XlsxWorkbook::open(core::fd_path(existing), {}, false);
    if (!opened) return std::unexpected(ToolError::execution(opened.error()));
    if (opened->sheet_names().empty() || !opened->has_part(0))
      return std::unexpected(ToolError::execution("workbook has no sheets"));
    wb = std::move(*opened);
  }
  auto cells = args.find("cells");
  if (cells == args.end() || !cells->is_array()) return std::unexpected(ToolError::invalid_args("cells required"));
  data::CellEdits edits;
  for (const auto& item : *cells) {
    auto ref = item.is_object() ? item.find("cell") : item.end();
    if (!item.is_object() || ref == item.end() || !ref->is_string())
      return std::unexpected(ToolError::invalid_args("cell required"));
    std::uint32_t row = 0, col = 0;
    const std::string& text = ref->get_ref<const std::string&>();
    if (!data::parse_cell_ref(ascii_upper(text), row, col))
      return std::unexpected(ToolError::execution("invalid cell reference: " + text));
    auto value = item.find("value");
    edits[{row, col}] = typed_value(value == item.end() ? nlohmann::json() : *value);
  }
  std::expected<data::WriteReport, std::string> written;
  if (wb) written = data::write_cells(ctx.project_root, *target, *wb, existing, edits);
  else if (auto made = data::write_new_workbook(ctx.project_root, *target, edits); !made) written = std::unexpected(made.error());
  // A workbook another program made meanwhile is not replaced: the write
  // goes into it instead.
  struct stat st;
  if (!written && create && ::stat(target->c_str(), &st) == 0) return excel_write(ctx, std::move(args));
  if (!written) return std::unexpected(ToolError::execution(written.error()));
  nlohmann::json answer{{"path", target->string()}};
  if (auto note = recalculation_note(*written)) answer["note"] = std::move(*note);
  return answer;
}

}  // namespace

ToolSpec excel_read_spec() {
  return {.name = "excel_read",
          .label = "读取 Excel",
          .description = "Read cells from an Excel workbook sheet: its used range row by row, each row up to its last value",
          .parameters = nlohmann::json::parse(R"json({
            "type": "object",
            "properties": {
              "path": {"type": "string"},
              "sheet": {"type": "string", "description": "Sheet name, default first sheet"}
            },
            "required": ["path"]
          })json"),
          .handler = excel_read,
          .plan = plan_read_path};
}

ToolSpec excel_write_spec() {
  // `value` has an empty schema: any JSON value is accepted and typed later.
  return {.name = "excel_write",
          .label = "写入 Excel",
          .description = "Write cell values to an Excel workbook",
          .parameters = nlohmann::json::parse(R"json({
            "type": "object",
            "properties": {
              "path": {"type": "string"},
              "cells": {
                "type": "array",
                "items": {
                  "type": "object",
                  "properties": {"cell": {"type": "string"}, "value": {}},
                  "required": ["cell", "value"]
                }
              }
            },
            "required": ["path", "cells"]
          })json"),
          .handler = excel_write,
          .plan = plan_write_path,
          .changed_paths = changed_arg_path,
          .absent_args = {{"sheet", "excel_write writes the first sheet only"}}};
}

}  // namespace pennorak::tools
