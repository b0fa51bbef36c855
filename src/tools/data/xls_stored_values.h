#pragma once
// The results a legacy (BIFF8) workbook holds for its formula cells, and
// its boolean and error cells, as the file stores them. LibreOffice
// recalculates every formula when it opens such a file; these put the
// stored values back over its conversion.
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tools/data/xlsx_reader.h"

namespace pennorak::tools::data {

// Sheet name -> stored cells (0-based absolute positions). Empty when the
// file is not a readable, unencrypted BIFF8 workbook.
using XlsStoredValues = std::unordered_map<std::string, std::vector<SheetCell>>;

XlsStoredValues read_xls_stored_values(std::string_view file);

// Replaces the values of cells at the same positions; stored cells the
// conversion lacks are added.
void apply_stored_values(std::vector<SheetCell>& cells, const std::vector<SheetCell>& stored);

}  // namespace pennorak::tools::data
