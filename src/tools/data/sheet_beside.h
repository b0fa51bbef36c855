#pragma once
// A sheet beside the one a write changes, read through a window as it
// inflates rather than held whole: its rows' places checked as readers
// check them, and the shared strings its cells name and its formulas
// found on the way.
#include <optional>
#include <string_view>

#include "tools/data/sheet_scan.h"
#include "tools/data/stale_results.h"
#include "tools/ooxml/zip_archive.h"
#include "util/charset.h"

namespace pennorak::tools::data {

struct SheetBeside {
  SharedIndexes named;
  SheetFormulas formulas;  // their texts their own, their results' places the part's
  util::PartForm form;
};

// Nothing where the sheet is to be read whole, for the words of its fault
// or for a fuller reading: it is not UTF-8, its reading finds a fault, or
// it holds a row or a formula of a shape only the fuller readings take.
std::optional<SheetBeside> read_beside(const ooxml::ZipReader::Packed& packed, std::string_view part);

}  // namespace pennorak::tools::data
