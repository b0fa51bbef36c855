#pragma once
// The rows of a sheet's sheetData read straight from the text, for the
// shapes office programs write: row, c, v, f, is and t elements of one
// prefix, quoted attributes, nothing else. The general tokenizer takes
// every row of any other shape (comments, CDATA, rich text, entities in a
// reference, malformed markup), so a row is read the same either way: a
// row this scanner accepts is one the tokenizer accepts, with the same
// values.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/data/part_inflate.h"

namespace pennorak::tools::data {

// A row holds a cell per column at most, A to XFD: the scanner leaves a
// row of more to the tokenizer, whose readers refuse it, rather than hold
// them all.
inline constexpr std::size_t kMaxRowCells = 16384;

struct ScannedCell {
  ScannedCell() = default;
  // Each member set by itself: the whole struct cleared at once is a slow
  // string store, for every cell of a sheet.
  explicit ScannedCell(std::size_t at)
      : begin(at), end(0), r(), t(), s(), has_r(false), has_t(false), has_s(false), empty_tag(false), has_v(false),
        has_is(false), has_f(false), f_attrs(), first_piece(0), piece_count(0) {}

  std::size_t begin = 0, end = 0;  // the <c> element
  // The first r, t and s attributes, as written (r and t hold no '&').
  std::string_view r, t, s;
  bool has_r = false, has_t = false, has_s = false;
  bool empty_tag = false;
  bool has_v = false;   // a <v> start tag (an empty <v/> counts for nothing)
  bool has_is = false;  // an <is> element
  bool has_f = false;   // an <f> element
  std::string_view f_attrs;  // the first <f>'s attributes, as written
  // The texts of its <v> and <is><t> elements in document order, as
  // written: pieces[first_piece, first_piece + piece_count).
  std::uint32_t first_piece = 0, piece_count = 0;
};

struct ScannedRow {
  std::size_t begin = 0, end = 0;  // the <row> element
  std::string_view name;           // qualified, as written
  std::string_view attrs;          // between the name and ">" or "/>"
  std::string_view r;              // the first r attribute, as written
  bool has_r = false;
  bool empty_tag = false;
  std::vector<ScannedCell> cells;
  std::vector<std::string_view> pieces;
};

class SheetRowScanner {
 public:
  // prefix: the prefix of the sheetData element with its colon, or "".
  SheetRowScanner(std::string_view text, std::string_view prefix) : text_(text), prefix_(prefix) {}

  // Reads the row element starting at offset at (its '<') into row; false
  // when it is no row element or is of another shape.
  bool scan_row(std::size_t at, ScannedRow& row) const;
  // Reads the c element starting at offset at (its '<') into a cell added
  // to row.cells, its texts to row.pieces; false when it is no cell
  // element or is of another shape.
  bool scan_cell(std::size_t at, ScannedRow& row) const;

  // From offset at, between rows, reads rows while scan_row accepts them
  // and take(row) agrees; gives the offset past the last row taken.
  template <class Take>
  std::size_t scan_rows(std::size_t at, ScannedRow& row, Take&& take) const {
    for (;;) {
      std::size_t lt = text_.find('<', at);
      if (lt == std::string_view::npos || !scan_row(lt, row) || !take(row)) return at;
      at = row.end;
    }
  }

 private:
  // Whether the text at i is the name prefix_ + local followed by the end
  // of a name; i then stands just past it.
  bool name_at(std::size_t& i, std::string_view local) const;
  bool end_tag_at(std::size_t& i, std::string_view local) const;
  // The cell at i (its '<'); i then stands past it.
  bool cell_at(std::size_t& i, ScannedRow& row) const;

  std::string_view text_;
  std::string_view prefix_;
};

// The first row start tag at or after at, looking only at the bytes ready
// (waiting for more as it needs them); npos when the text has none.
std::size_t row_start_at(const ReadyText& text, std::size_t at, std::string_view prefix);

// The shared strings scanned rows' cells name: one past the highest index
// named, and how many cells name one; unread when a cell names one not
// read here as a number.
struct SharedIndexes {
  std::uint64_t end = 0, cells = 0;
  bool unread = false;

  void add(const ScannedRow& row);
  void join(const SharedIndexes& other);
};

// What a check of a sheet also tells of its rows.
struct SheetRowsCheck {
  // Offsets, ascending, where a row element of the sheetData must begin.
  std::vector<std::size_t> row_starts{};
  // Set by the check: whether each of row_starts begins a row, and whether
  // every row's number is above the one before (so no number is held twice).
  bool starts_found = false;
  bool in_order = false;
  // Whether the fault is a character reference that stands for a character
  // XML does not allow (its text then is char_reference_fault's).
  bool reference = false;
  // Of the cells naming a shared string in the rows the scanner read: one
  // past the highest index named. Unread when a cell names none this reads
  // as a number, or some rows were left to the tokenizer, whose cells are
  // not looked at here: the sheet must then be read with its strings.
  std::uint64_t shared_index_end = 0;
  // How many cells of those rows name a shared string.
  std::uint64_t shared_cells = 0;
  bool shared_index_unread = false;
};

// Whether text reads as one XML document to the tokenizer, with the rows
// of its sheetData read by the scanner where they can be (those of a large
// sheetData in stretches on several threads); the error names the first
// fault. With rows, what the rows were found to be.
std::optional<std::string> sheet_parse_error(std::string_view text, SheetRowsCheck* rows = nullptr);

// Where a row start tag (`open`, "<row" with the sheet's prefix) at or
// after `at` stands, found by text: it may lie in a comment or a value,
// which only a reading from before it tells.
std::size_t next_row_tag(std::string_view text, std::size_t at, std::string_view open);

// Offsets of row start tags splitting the rows from `from` on into about
// `count` stretches, the first at from; found by text, so any may lie in
// a comment or a value: only stretches that join up are to be trusted.
std::vector<std::size_t> row_starts(std::string_view text, std::size_t from, std::string_view prefix,
                                    std::size_t count);

}  // namespace pennorak::tools::data
