#pragma once
// Edits cell values of a workbook's first sheet in place: only the sheet
// part is rewritten, with the calculation chain when it named a touched
// cell, the other sheets holding formula results the edit leaves stale,
// and the tables and formulas a header written renames; every other entry
// keeps its bytes. Cells keep their style.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/data/sheet_text.h"

namespace pennorak::tools::data {

struct NewCell {
  enum class Kind { Empty, Bool, Number, Error, Text } kind = Kind::Empty;
  bool boolean = false;
  double number = 0;
  std::string text{};  // Error and Text
};

// (row, col), 0-based.
using CellEdits = std::map<std::pair<std::uint32_t, std::uint32_t>, NewCell>;

// A new workbook at path (a path from resolve_write_path under root) with
// one sheet "Sheet1" holding the edits; the file is put there only when
// complete. The error is the writer's text.
std::expected<void, std::string> write_new_workbook(const std::filesystem::path& root,
                                                    const std::filesystem::path& path, const CellEdits& edits);

class XlsxWorkbook;

// What a write did beside the cells asked for.
struct WriteReport {
  // Formula cells whose cached results were dropped, as they may read a
  // written cell: a program opening the workbook works them out again.
  std::size_t dropped_results = 0;
  // Where those formulas stand ("Sheet1!B2:B9"), the first few, and how
  // many such places there are in all.
  std::vector<std::string> dropped_at;
  std::size_t dropped_places = 0;
  // The workbook asks to have its formulas worked out when it is opened.
  bool recalculate_on_load = false;
};

// Applies the edits to the workbook wb, read from the open file source_fd
// that path named; the new workbook is made from that same file, whatever
// path names by then, and replaces path only when complete. A header cell
// of a table is written as the text its column is then named.
std::expected<WriteReport, std::string> write_cells(const std::filesystem::path& root,
                                                    const std::filesystem::path& path, const XlsxWorkbook& wb,
                                                    int source_fd, const CellEdits& edits);

// From this size on (16 MiB) a sheet a write reads, the written one or one
// beside it, is read through a window as it inflates rather than held
// whole. Tests set it past every sheet to have writes take the whole way.
void set_sheet_window_from(std::uint64_t bytes);
// What the formulas of the sheets read through a window for one write may
// hold together (8 MiB) before they are let go of as read, told still, and
// read again only where one may lose its result. Tests set it to 0.
void set_formulas_held(std::int64_t bytes);

// The part texts of a new workbook with one empty sheet "Sheet1".
std::map<std::string, std::string> new_workbook_parts();

// Rewrites a sheet part with the edits applied.
std::expected<std::string, std::string> edit_sheet_xml(std::string_view xml, const CellEdits& edits);

// A formula as seen from a cell drow rows and dcol columns away: relative
// references move, absolute parts ($B, $3), texts, sheet names, function
// names and structured references stay.
std::string shift_formula(std::string_view formula, std::int64_t drow, std::int64_t dcol);

}  // namespace pennorak::tools::data
