#pragma once
// What a formula reads: the boxes of cells its result may come from, found
// through its references and ranges, the defined names and tables it
// names and the other sheets; or that this cannot be told, as for INDIRECT,
// OFFSET and references into another workbook.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pennorak::tools::data {

// Cells r0..r1 by c0..c1 (0-based, inclusive) of a sheet, by its index.
struct CellBox {
  std::uint32_t sheet = 0;
  std::uint32_t r0 = 0, c0 = 0, r1 = 0, c1 = 0;
};

struct DefinedName {
  std::string name;
  std::optional<std::uint32_t> sheet;  // the sheet it belongs to (localSheetId), or the whole book
  std::string formula;
};

struct TableArea {
  std::string name;  // as formulas name it (displayName)
  std::uint32_t sheet = 0;
  std::uint32_t r0 = 0, c0 = 0, r1 = 0, c1 = 0;
  std::uint32_t header_rows = 1, totals_rows = 0;
  std::vector<std::string> columns;  // names, from the first column on
};

// The sheets, names and tables a workbook's formulas refer to.
class FormulaBook {
 public:
  FormulaBook(std::vector<std::string> sheets, std::vector<DefinedName> names, std::vector<TableArea> tables);

  // Adds the boxes read by the formula of the cell (row, col) of the sheet
  // to out; false when what it reads cannot be told.
  bool reads(std::string_view formula, std::uint32_t sheet, std::uint32_t row, std::uint32_t col,
             std::vector<CellBox>& out) const;

 private:
  bool reads_at(std::string_view formula, std::uint32_t sheet, std::uint32_t row, std::uint32_t col,
                std::vector<CellBox>& out, int depth) const;
  std::optional<std::uint32_t> sheet_index(std::string_view name) const;
  // The name as seen from the sheet: one of that sheet's own, else the book's.
  const DefinedName* find_name(std::string_view name, std::uint32_t sheet) const;
  const TableArea* find_table(std::string_view name) const;
  const TableArea* table_at(std::uint32_t sheet, std::uint32_t row, std::uint32_t col) const;

  std::vector<std::string> sheets_;
  std::vector<DefinedName> names_;
  std::vector<std::pair<std::string, std::size_t>> name_index_;  // lower-cased name, index; sorted
  std::vector<TableArea> tables_;
};

}  // namespace pennorak::tools::data
