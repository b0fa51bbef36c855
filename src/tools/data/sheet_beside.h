#pragma once
// A sheet beside the one a write changes, read through a window as it
// inflates rather than held whole: its rows' places checked as readers
// check them, and the shared strings its cells name and its formulas
// found on the way.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/data/sheet_scan.h"
#include "tools/data/stale_results.h"
#include "tools/ooxml/deflate_stretches.h"
#include "tools/ooxml/zip_archive.h"
#include "util/charset.h"

namespace pennorak::tools::data {

// Where the rows around the cells a write changes stand in the part, so
// that only they are edited: the rows up to the last under the first row
// written and from the first past the last one are not read again.
struct RowsAround {
  static constexpr std::size_t npos = SIZE_MAX;
  // Every row states its number, each above the one before.
  bool in_order = true;
  std::size_t first_begin = npos, last_end = 0;  // the first row's start, the last row's end
  std::size_t before_begin = npos;              // the start of the last row under the first written
  std::size_t after_end = npos;                 // the end of the first row past the last written
  std::int64_t last_row = -1;                   // 0-based
  bool formula_written = false;                 // a written cell holds a formula
};

struct SheetBeside {
  SharedIndexes named;
  // Its formulas piece by piece as read (their texts their own, their
  // results' places the part's), joined when looked through together.
  std::vector<SheetFormulas> pieces;
  // Told by a screen, when given one: whether a formula of it may lose its
  // result to the write.
  std::optional<bool> may_drop{};
  // Its formulas let go of as read, past the screen's ceiling: a search
  // reads them again.
  bool let_go = false;
  util::PartForm form;
  std::optional<RowsAround> around{};  // when asked for

  bool holds_formulas() const;
  // Joined in one; the pieces go.
  SheetFormulas formulas();
};

// The cells a write changes, (row, col) 0-based, in order.
using WrittenCells = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// A screen to tell a sheet's formulas by as they are read, as those of the
// sheet numbered sheet.
struct BesideScreen {
  const StaleScreen* screen = nullptr;
  std::uint32_t sheet = 0;
  // Shared by the sheets read for one write: what their formulas may hold
  // yet, past which they are let go of as read, told still; and whether
  // one was told it may lose its result (a search is to come, for which
  // they are kept from then on).
  struct Hold {
    std::atomic<std::int64_t> left{0};
    std::atomic<bool> searched{false};
  };
  Hold* hold = nullptr;
};

// Nothing where the sheet is to be read whole, for the words of its fault
// or for a fuller reading: it is not UTF-8, its reading finds a fault, or
// it holds a row or a formula of a shape only the fuller readings take.
// An entry deflated in stretches (its list checked stretch by stretch) is
// inflated side by side. With written, the rows around those cells are
// placed too; with again, the text is handed to it as it inflates; with a
// screen, its formulas are told as they are read.
std::optional<SheetBeside> read_beside(const ooxml::ZipReader::Packed& packed, std::string_view part,
                                       const std::vector<ooxml::Stretch>& stretches = {},
                                       const WrittenCells* written = nullptr,
                                       ooxml::StretchDeflater* again = nullptr, BesideScreen screen = {});
// The same for a part of `size` bytes deflated in stretches, from its
// stored bytes (held, or read from the file a window at a time); nothing
// without stretches.
std::optional<SheetBeside> read_beside(const ooxml::StoredBytes& packed, std::uint64_t size, std::string_view part,
                                       const std::vector<ooxml::Stretch>& stretches,
                                       const WrittenCells* written = nullptr, ooxml::StretchDeflater* again = nullptr,
                                       BesideScreen screen = {});
// The same for the entry at index (deflated in one stream), its stored
// bytes read from zip as they inflate rather than held: zip is read by
// nothing else meanwhile.
std::optional<SheetBeside> read_beside(const ooxml::ZipReader& zip, std::uint64_t index, std::string_view part,
                                       BesideScreen screen = {}, const WrittenCells* written = nullptr,
                                       ooxml::StretchDeflater* again = nullptr);

}  // namespace pennorak::tools::data
