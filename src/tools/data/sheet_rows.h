#pragma once
// The one reader of a sheetData row: the row element at an offset of a
// sheet's text read into its number and the cells holding a value, with
// one value rule. The row scanner and each cell's own value are the
// reference; a row in the shape spreadsheet programs write (shared
// strings, numbers in shortest form) is read by a quicker path straight
// from the text, which gives the same cells or leaves the row to the
// reference. A row neither reads is left to the tokenizer, which reports
// its faults in its own words.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "tools/data/sheet_scan.h"
#include "tools/data/xlsx_reader.h"

namespace pennorak::tools::data {

// XML white space, which is what a number or index in a cell may be padded with.
inline constexpr std::string_view kXmlSpace = " \t\r\n";

// How an error names the part read.
std::string part_label(std::string_view part);
// A number as a cell's <v> writes it (white space around it allowed).
bool parse_double(std::string_view s, double& out);
// A number cell whose style shows a date or time: its parts, and a date's
// serial on the 1900 base. s is the cell's s attribute as written.
void apply_style(CellValue& value, bool has_s, std::string_view s, const CellStyles* styles);

// Where the XML white space from i on ends.
std::size_t past_space(std::string_view s, std::size_t i);

// What the cells of one reading of a sheet may still take from the shared
// strings (kSharedTextFloor, kSharedTextRatio).
struct SharedBudget {
  std::uint64_t left = 0;
  std::uint64_t total = 0;
  std::string_view part;

  static SharedBudget of(std::uint64_t part_size, std::string_view part, std::uint64_t taken = 0);
  std::expected<void, std::string> take(std::size_t bytes);
};

// The value of a cell from its type (its t attribute, "" when absent) and
// the decoded texts of its <v> and <is> elements; v may be taken.
std::expected<CellValue, std::string> cell_value(std::string_view type, bool has_v, bool has_is, std::string& v,
                                                 const std::vector<std::string>& shared, SharedBudget& budget);

// A cell of a row read the reference way, holding a value.
struct RowCell {
  std::uint32_t row = 0, col = 0;
  CellValue value;
};

// A cell of a row read the quick way: a shared string, or a number in its
// shortest form, as its text lies in the strings or the sheet (what
// cell_text gives for its value), with its s attribute as written.
struct RowText {
  std::uint32_t row = 0, col = 0;
  std::string_view text;
  std::string_view s;
  bool number = false, has_s = false;
};

struct RowRead {
  std::size_t end = 0;         // past the row element
  std::int64_t number = 0;     // 0-based
  std::uint32_t next_col = 0;  // the column after its last cell
  bool quick = false;          // its cells are in texts, else in cells
  std::vector<RowText> texts;
  std::vector<RowCell> cells;
};

class RowReader {
 public:
  // prefix: that of the sheetData element with its colon, or "". quick =
  // false reads every row the reference way.
  RowReader(std::string_view text, std::string_view prefix, const std::vector<std::string>& shared,
            const CellStyles* styles, bool quick = true);

  static constexpr std::int64_t kStated = INT64_MIN;

  // The same rows in another text (a window moved on).
  void rebind(std::string_view text) {
    text_ = text;
    scanner_ = SheetRowScanner(text, prefix_);
  }

  // Reads the row starting at offset at (its '<'), numbered after
  // `previous` (-1 before the first) when it has no r; with kStated, only
  // a row that states its number reads. Without want_cells
  // only its place is read. False for a row of another shape or holding a
  // fault, with the budget untouched; a row read takes from the budget
  // what its cells take from the shared strings.
  bool read(std::size_t at, std::int64_t previous, SharedBudget& budget, RowRead& out, bool want_cells = true);

  // The value of a cell read the quick way, as the reference gives it.
  CellValue value_of(const RowText& cell) const;

  // The row the last read scanned, for a read without cells: what its
  // cells hold, unread.
  const ScannedRow& scanned() const { return scanned_; }

 private:
  bool read_plain(std::size_t at, SharedBudget& budget, RowRead& out);
  bool read_scanned_quick(SharedBudget& budget, RowRead& out);
  bool read_reference(std::int64_t previous, bool want_cells, SharedBudget& budget, RowRead& out);

  std::string_view text_;
  std::string_view prefix_;
  const std::vector<std::string>& shared_;
  const CellStyles* styles_;
  bool quick_;
  bool styles_move_;
  SheetRowScanner scanner_;
  ScannedRow scanned_;
  std::string v_;
};

}  // namespace pennorak::tools::data
