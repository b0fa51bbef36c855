#pragma once
// The cached formula results a write leaves stale: those of every formula
// that may read a written cell, directly or through other formulas, on any
// sheet; one whose reading cannot be told counts as reading it. The cells
// of an array formula are one: all lose their results or none. Every other
// result holds and stays.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/data/formula_reads.h"
#include "tools/ooxml/zip_archive.h"

namespace pennorak::tools::data {

class XlsxWorkbook;

// The formula cells of a sheet's text, as written there; views of that
// text, which must outlive them.
struct SheetFormulas {
  struct Formula {
    std::uint32_t row = 0, col = 0, last_row = 0, last_col = 0;  // its cell, or the range of its array
    std::uint32_t si = 0;                                          // of a shared formula
    enum class Kind : std::uint8_t { Plain, Array, Shared, Unknown } kind = Kind::Plain;
    // Decoded: the sheet's own bytes, or one of `decoded`; empty in the
    // cells sharing a master's.
    std::string_view text;
  };
  std::vector<Formula> formulas;
  std::vector<std::unique_ptr<std::string>> decoded;
  // The <v> elements of formula cells (an array's every cell), in document
  // order, with the formula each belongs to.
  struct Result {
    std::size_t begin = 0, end = 0;
    std::uint32_t formula = 0;
  };
  std::vector<Result> results;
  bool brackets = false;  // some formula holds a '[' (a table, or another book)
};

// Whether the text may hold a formula at all: a sheet without one need
// not be read for them.
bool holds_formulas(std::string_view text);

std::expected<SheetFormulas, std::string> sheet_formulas(std::string_view text);

// The formulas of pieces of a sheet read on their own, in order, appended
// to those of the pieces before them side by side, their results naming
// their formulas in the whole; the pieces are left empty.
void append_formulas(SheetFormulas& all, std::vector<SheetFormulas>& pieces);
// Those of pieces joined as one sheet's, the same way.
SheetFormulas joined(std::vector<SheetFormulas>& pieces);

// Every formula's text copied into pieces the formulas hold, so that they
// outlive the text they were found in (which an edit then changes).
void keep_formula_texts(SheetFormulas& formulas);

// The formula of a cell the row scanner took from a window of a sheet's
// text (base: the window's offset in the part) added to the sheet's:
// its result placed in the whole part, its text kept apart from the
// window. False where the sheet is to be read whole for its formulas.
struct ScannedCell;
bool add_window_formula(std::string_view window, std::size_t base, std::string_view prefix, const ScannedCell& cell,
                        SheetFormulas& out);

// The defined names of the workbook and, with tables, the tables of its
// sheets, read from the parts pending when there (a rename writes them
// anew), else from the package.
std::expected<FormulaBook, std::string> formula_book(const XlsxWorkbook& wb,
                                                     const std::vector<ooxml::ZipEntryChange>& pending, bool tables);

struct StaleResults {
  // Per sheet, the <v> elements to drop from its text, in document order.
  std::vector<std::vector<std::pair<std::size_t, std::size_t>>> spans;
  // The formulas whose results go, an array as its range, by sheet, then
  // column, then row; adjacent cells of a column joined.
  std::vector<CellBox> boxes;
  std::size_t cells = 0;  // results dropped
};

// The cells (row, col) a write changes on one sheet, to tell what reads
// them.
class WrittenOn {
 public:
  WrittenOn(std::uint32_t sheet, std::vector<std::pair<std::uint32_t, std::uint32_t>> cells);
  std::uint32_t sheet() const { return sheet_; }
  const std::vector<std::pair<std::uint32_t, std::uint32_t>>& cells() const { return cells_; }  // in order
  bool holds(std::uint32_t sheet, std::uint32_t row, std::uint32_t col) const;
  // Whether the box takes in one of them; past `left` comparisons, as if
  // it did.
  bool met_by(const CellBox& box, std::uint64_t& left) const;

 private:
  std::uint32_t sheet_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> cells_;
};

// Tells of a formula, as its sheet is read, whether it may lose its result
// to a write as stale_results takes it (but for where its comparisons run
// out, when it drops every result): it may read a cell written, or what it
// reads cannot be told. A written cell's own formula goes with the write
// and tells nothing. Where no formula of a book may, no result goes stale
// and the formulas need not be looked through together.
struct StaleScreen {
  const FormulaBook& book;
  const WrittenOn& written;

  enum class Told : std::uint8_t { Clear, ReadsWritten, Unknown };
  // The formula f of the sheet, its text read (a shared formula's cell:
  // its master's, shifted to it; nothing where that cannot be told); what
  // it reads appended to out, where told. Past `left` comparisons, it may
  // read a cell written.
  Told tell(const SheetFormulas::Formula& f, std::optional<std::string_view> text, std::uint32_t sheet,
            std::vector<CellBox>& out, std::uint64_t& left) const;
};

// sheets[k] holds the formulas of sheet k (empty for one without);
// written are the cells (row, col) written on written_sheet, whose own
// formulas go with them.
StaleResults stale_results(const FormulaBook& book, const std::vector<SheetFormulas>& sheets, std::uint32_t written_sheet,
                           const std::vector<std::pair<std::uint32_t, std::uint32_t>>& written);

}  // namespace pennorak::tools::data
