#pragma once
// Our workbook reader: the cached cell values of an OOXML workbook, read
// with the package ZIP layer and the pull tokenizer. Formulas are never
// evaluated; a sheet part is tokenized in one forward pass, never held as
// a tree.
#include <algorithm>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/data/sheet_scan.h"
#include "tools/data/sheet_source.h"
#include "tools/data/sheet_window.h"
#include "tools/ooxml/zip_archive.h"
#include "util/unicode.h"

namespace pennorak::tools::data {

class PartInflate;

enum class CellKind { Empty, Text, Number, Bool, Error };

struct CellValue {
  CellKind kind = CellKind::Empty;
  double number = 0;  // a date's serial on the 1900 base, whatever the workbook's
  bool boolean = false;
  // A number's date and time parts as its style shows them (number_format.h).
  std::uint8_t date_parts = 0;
  std::string text{};  // Text and Error
};

// What a workbook's cell styles show of a number: the date parts of each
// cellXfs entry (none when no style shows a date or time), and whether its
// serials count from 1904.
struct CellStyles {
  std::vector<std::uint8_t> date_parts;
  bool date1904 = false;
};

// The date parts of the cell style a cell's s attribute names, as written
// (0 for a style that shows none or an s that names no style).
std::uint8_t style_date_parts(const CellStyles& styles, std::string_view s);

// What the readings of one workbook's sheets have taken from its shared
// strings, and the sheet bytes they read: the bound holds for them
// together, however many sheets name one part.
struct SharedTally {
  std::uint64_t sheet_bytes = 0, taken = 0;
};

// How many cells a sheet's used range may span (and so how many cells a
// sheet may hold): a dense answer past this would cost gigabytes.
inline constexpr std::uint64_t kMaxRangeCells = 10'000'000;

struct ScannedRow;
// Told of each row the row reader reads in a reading of places alone: the
// text it lies in (a window, or the whole part), that text's offset in the
// part, the sheetData's prefix and what the row holds. Rows read side by
// side in stretches are each told to a slot of their stretch's own, from
// its own thread, and the slots whose rows count are kept, in order; rows
// read one by one are told to kOne. Rows read by the tokenizer are not
// told; they set untold.
class RowWatch {
 public:
  static constexpr std::size_t kOne = SIZE_MAX;
  virtual ~RowWatch() = default;
  virtual void slots(std::size_t count) = 0;
  virtual void on_row(std::size_t slot, std::string_view text, std::size_t base, std::string_view prefix,
                      const ScannedRow& row) = 0;
  virtual void keep(std::size_t slot) = 0;
  bool untold = false;
};

// What reading a sheet takes from its workbook beside the shared strings:
// its styles, the part's name for the errors, and the part's size, which
// bounds the text its cells may take from the shared strings (0: the size
// of the text read whole, or only the floor for a stream), counted in the
// workbook's tally when given.
struct SheetContext {
  const CellStyles* styles = nullptr;
  std::string_view part;
  std::uint64_t part_size = 0;
  SharedTally* tally = nullptr;
  // The most cells the reading hands on.
  std::uint64_t max_cells = kMaxRangeCells;
  // Told of the rows a reading of places alone reads.
  RowWatch* watch = nullptr;
};

// A cell naming a shared string costs some 20 bytes of the sheet and may
// repeat 32,767 characters: what a sheet's cells take from the shared
// strings may pass this floor only up to this many times the size of the
// sheet and the strings, as an entry of the package may expand only so
// many times.
inline constexpr std::uint64_t kSharedTextFloor = 64ull << 20;
inline constexpr std::uint64_t kSharedTextRatio = 16;
// And never past this, however large the parts: what a reading builds is
// bounded by what an answer may hold, not by a multiple of what it read.
inline constexpr std::uint64_t kSharedTextCeiling = 256ull << 20;

// 0-based absolute position.
struct SheetCell {
  std::uint32_t row = 0;
  std::uint32_t col = 0;
  CellValue value;
};

// 0-based, inclusive, absolute.
struct CellRange {
  std::uint32_t first_row = 0, first_col = 0, last_row = 0, last_col = 0;
};

struct SheetContents {
  std::vector<SheetCell> cells;  // cells holding a value, in document order
  std::vector<CellRange> merges;
};


// What a visit of a sheet takes on. A reader that keeps what it is handed
// is bounded by the cells and reads only parts a whole read may hold; one
// that keeps a bounded amount whatever the sheet's size (a preview, rows
// handed on to the engine) reads any part as it inflates, any number of
// cells.
struct VisitBounds {
  std::uint64_t max_cells = kMaxRangeCells;
  bool any_part_size = false;
};
inline constexpr VisitBounds kStreamingBounds{UINT64_MAX, true};

// The box of every cell holding a value.
struct RangeBox {
  std::uint32_t first_row = 0, first_col = 0;
  std::size_t height = 0, width = 0;  // 0 for a sheet without values

  // Inline: called for every cell a reading makes.
  void widen(std::uint32_t row, std::uint32_t col) {
    if (!any_) {
      any_ = true;
      first_row = row;
      first_col = col;
      height = width = 1;
      return;
    }
    if (row >= first_row && col >= first_col && row - first_row < height && col - first_col < width) return;
    const std::uint64_t last_row = first_row + height - 1, last_col = first_col + width - 1;
    first_row = std::min(first_row, row);
    first_col = std::min(first_col, col);
    height = std::max<std::uint64_t>(last_row, row) - first_row + 1;
    width = std::max<std::uint64_t>(last_col, col) - first_col + 1;
  }
  // The refusal of a box past kMaxRangeCells, naming its rows and columns.
  std::expected<void, std::string> check() const;

 private:
  bool any_ = false;
};

// A cell holding a value, as the reader meets it.
using CellVisitor = std::function<std::expected<void, std::string>(std::uint32_t row, std::uint32_t col, CellValue&& value)>;

// The used range of a sheet: the box of every cell holding a value.
struct UsedRange {
  std::uint32_t first_row = 0, first_col = 0;
  std::size_t height = 0, width = 0;
  std::vector<std::vector<std::string>> rows;  // height rows of width texts
};

// The used range of a sheet column by column, in stretches of rows (see
// ColumnStretch): row r, column c of a stretch is the text of the cell
// box.first_row + r, box.first_col + c. Each column is held down to its
// last value: slots counts the texts held so, and past kMaxRangeCells
// (check_answer_cells fails) come no stretches.
struct UsedColumns {
  RangeBox box;
  std::uint64_t slots = 0;
  std::vector<ColumnStretch> stretches;
};

class XlsxWorkbook {
 public:
  // Without cell_values the parts only cells' values need (shared strings,
  // styles) are not read, for a writer, which reads no cell's value: texts
  // of cells that use shared strings then read as empty, and no number as
  // a date. A writer checks them with check_parts.
  static std::expected<XlsxWorkbook, std::string> open(const std::filesystem::path& path,
                                                       const ooxml::PackageLimits& limits = {},
                                                       bool cell_values = true);

  const std::vector<std::string>& sheet_names() const { return names_; }
  // Part name of each sheet, in workbook order ("" when the workbook names no target).
  const std::vector<std::string>& sheet_parts() const { return parts_; }
  bool has_part(std::size_t sheet) const;
  // The sheetId attribute of each sheet, in workbook order.
  const std::vector<std::string>& sheet_ids() const { return ids_; }
  const CellStyles& styles() const { return styles_; }
  // The date parts of each cell style, read from the styles part now, for
  // a workbook opened without cell values; none without a styles part.
  std::expected<std::vector<std::uint8_t>, std::string> read_style_dates() const;
  const std::string& workbook_part() const { return workbook_part_; }
  // "" when the workbook has none.
  const std::string& calc_chain_part() const { return calc_chain_part_; }
  const ooxml::ZipReader& zip() const { return zip_; }
  // The parts a reader of the whole workbook reads beside one sheet (the
  // styles, the shared strings, the other sheets), read through as readers
  // read them but keeping nothing: the refusal is the one reading gives.
  // With the text of that sheet as a writer is to save it, also what
  // reading its cells refuses of the shared strings they name (a text
  // longer than a cell holds, or more text than a reading takes). With
  // shared_strings, how many shared strings there are; with longest_shared,
  // the bytes of the longest. sheets_read holds the text of each sheet the
  // caller has read whole from the package (empty for the rest): those are
  // looked through as they are, not read again.
  std::expected<void, std::string> check_parts(std::size_t except, std::string_view sheet_text = {},
                                               std::uint64_t* shared_strings = nullptr,
                                               std::uint64_t* longest_shared = nullptr,
                                               const std::vector<std::string_view>* sheets_read = nullptr) const;
  // A sheet the caller has read for its rows' places as readers read
  // them, as it inflated: the shared strings its cells name, as found, and
  // its text, inflated again only for a second look.
  struct SheetChecked {
    SharedIndexes named;
    std::function<std::expected<std::string, std::string>()> whole;
  };
  // check_parts in two steps: the parts read from the archive (by one
  // thread at a time), then looked through, which touches the archive no
  // more and so may run beside other readings of it.
  struct PartsToCheck {
    struct Part {
      std::string own;
      std::optional<std::string> fault;
      std::optional<std::string_view> borrowed;
      std::optional<SheetChecked> checked{};
      // The shared strings read through as they inflated: how many, the
      // bytes of the longest.
      std::optional<std::pair<std::uint64_t, std::uint64_t>> counted{};
    };
    std::vector<Part> parts;
    std::vector<std::size_t> sheets;
    std::size_t except = 0;
    bool styles = false, shared = false;
    // The count of shared strings, where the styles and strings were
    // looked through on their own before.
    std::optional<std::uint64_t> strings_known{};
  };
  // Which of them: all, or all with the shared strings read through as
  // they inflate, counted, not kept (checked then without a sheet's text),
  // or the styles and shared strings alone (counted so too), or the sheets
  // alone (which then take strings_known as the count).
  enum class PartsWanted { All, AllStringsCounted, StylesAndStrings, Sheets };
  PartsToCheck read_parts_to_check(std::size_t except, const std::vector<std::string_view>* sheets_read = nullptr,
                                   std::vector<std::optional<SheetChecked>>* sheets_checked = nullptr,
                                   PartsWanted wanted = PartsWanted::All) const;
  std::expected<void, std::string> check_read_parts(PartsToCheck read, std::string_view sheet_text = {},
                                                    std::uint64_t* shared_strings = nullptr,
                                                    std::uint64_t* longest_shared = nullptr) const;
  // The text of the sheet at index (as a writer is to leave it) read with
  // its values and shared strings, as readers read it: their refusal.
  std::expected<void, std::string> check_sheet_text(std::size_t index, std::string_view text) const;
  // The same for its rows' places alone (no shared string or value read).
  std::expected<void, std::string> check_places(std::size_t index, std::string_view text) const;

  // The sheet's cells and merges ("Worksheet '{}' not found" for a name
  // the workbook lacks). With cells = false only the merges are kept.
  std::expected<SheetContents, std::string> read_sheet(std::string_view name, bool cells = true) const;
  std::expected<SheetContents, std::string> read_sheet_at(std::size_t index, bool cells = true) const;
  // The sheet's used range, read without keeping its cells on the way.
  std::expected<UsedColumns, std::string> read_columns_at(std::size_t index) const;
  // The cells of a sheet one by one, without keeping them; its merges into
  // merges when given. Sheets holding more cells than the bounds take are
  // refused, and so are parts larger than a whole read may hold unless the
  // bounds take any. A large part is read as it inflates, never held whole; when its
  // inflating fails, cells read before the fault showed have been handed on.
  std::expected<void, std::string> visit_sheet_at(std::size_t index, const CellVisitor& on_cell,
                                                  std::vector<CellRange>* merges = nullptr,
                                                  VisitBounds bounds = {}) const;
  // The inflated size of the sheet's part; nothing without one.
  std::optional<std::uint64_t> part_size(std::size_t index) const;
  // The index of the named sheet ("Worksheet '{}' not found" when absent).
  std::expected<std::size_t, std::string> sheet_index(std::string_view name) const;

 private:
  // The sheet's used range read while its part inflates; nothing where
  // that reading cannot vouch for it (counted tells whether the part was
  // counted against the limits).
  std::optional<std::expected<UsedColumns, std::string>> read_columns_growing(std::size_t index, bool& counted) const;
  // The used range of the sheet's text, whole or growing (its sheetData
  // start tag ending at opened); nothing where a growing one is to be read
  // whole after all.
  std::optional<std::expected<UsedColumns, std::string>> columns_of(std::size_t index, std::string& text,
                                                                    PartInflate* growing, std::size_t opened) const;
  // The sheet read as it is inflated; nothing when it is to be read whole.
  std::optional<std::expected<void, std::string>> visit_streamed(std::size_t index, const CellVisitor& on_cell,
                                                                 std::vector<CellRange>* merges,
                                                                 VisitBounds bounds) const;

  ooxml::ZipReader zip_;
  std::vector<std::string> names_;
  std::vector<std::string> parts_;
  std::vector<std::string> ids_;
  std::vector<std::string> shared_;
  CellStyles styles_;
  std::string workbook_part_;
  std::string calc_chain_part_;
  std::string styles_part_, shared_part_;
  mutable SharedTally shared_tally_;
};

// The cells and merges of a sheet part's text, as visit_sheet_at gives
// them; scan_rows = false reads every row with the general tokenizer.
std::expected<void, std::string> visit_sheet_text(std::string_view text, const std::vector<std::string>& shared,
                                                  const CellVisitor& on_cell, std::vector<CellRange>* merges,
                                                  bool scan_rows = true, SheetContext context = {});

// The same for a part read as it arrives, through a window of about
// size.bytes; most_held, when given, takes the most the window held.
std::expected<void, std::string> visit_sheet_stream(const PartPull& pull, const std::vector<std::string>& shared,
                                                    const CellVisitor& on_cell, std::vector<CellRange>* merges,
                                                    WindowSize size = {}, std::size_t* most_held = nullptr,
                                                    SheetContext context = {});

// A cell's text: numbers (dates and times too) in shortest round-trip
// form, without exponent from 1e-7 up to 1e21, booleans as true/false,
// texts and error codes unchanged.
std::string cell_text(const CellValue& v);
std::string number_text(double v);

// The refusal of an answer past kMaxRangeCells cells: those holding a
// value and the empty ones it writes between them.
std::expected<void, std::string> check_answer_cells(std::uint64_t cells);

// Refused (RangeBox::check) when the box is past the bound.
std::expected<UsedRange, std::string> used_range(const std::vector<SheetCell>& cells);
// The same, taking the texts out of the cells and freeing them.
std::expected<UsedRange, std::string> used_range(std::vector<SheetCell>&& cells);
// The used range with each row only up to its last value (rows without
// one empty), bounded by check_answer_cells rather than by the box: a
// sheet with one value out at XFD is a row that long, not every row.
std::expected<UsedRange, std::string> used_rows(std::vector<SheetCell>&& cells);

// A sheet's columns: A to XFD.
inline constexpr std::uint32_t kMaxCols = 16384;

// The most characters a cell's text holds, counted as spreadsheet
// programs count them (in UTF-16 units).
inline constexpr std::size_t kMaxCellText = 32767;
// The refusal of a longer text in the cell at (row, col), 0-based; readers
// and the writer refuse it alike.
std::optional<std::string> cell_text_too_long(std::string_view text, std::uint32_t row, std::uint32_t col);

// "B3" -> (2, 1); also "$B$3". Nothing for anything else.
bool parse_cell_ref(std::string_view ref, std::uint32_t& row, std::uint32_t& col);

using util::ascii_iequal;

// A part's text as UTF-8; the name is matched without regard to letter case.
std::expected<std::string, std::string> read_zip_part(const ooxml::ZipReader& zip, std::string_view name);
// The same part read again, once its text was let go of: counted once.
std::expected<std::string, std::string> read_zip_part_again(const ooxml::ZipReader& zip, std::string_view name);
// The entry of a part, by exact name or else without regard to letter case.
std::optional<std::uint64_t> find_part(const ooxml::ZipReader& zip, std::string_view name);

// Joins a relationship target to the folder of the part that names it.
std::string resolve_part(std::string_view source_part, std::string_view target);

}  // namespace pennorak::tools::data
