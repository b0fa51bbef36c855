#pragma once
// Our workbook reader: the cached cell values of an OOXML workbook, read
// with the package ZIP layer and the pull tokenizer. Formulas are never
// evaluated; a sheet part is tokenized in one forward pass, never held as
// a tree.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tools/ooxml/zip_archive.h"

namespace pennorak::tools::data {

enum class CellKind { Empty, Text, Number, Bool, Error };

struct CellValue {
  CellKind kind = CellKind::Empty;
  double number = 0;
  bool boolean = false;
  std::string text;  // Text and Error
};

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

// The used range of a sheet: the box of every cell holding a value.
struct UsedRange {
  std::uint32_t first_row = 0, first_col = 0;
  std::size_t height = 0, width = 0;
  std::vector<std::vector<std::string>> rows;  // height rows of width texts
};

class XlsxWorkbook {
 public:
  static std::expected<XlsxWorkbook, std::string> open(const std::filesystem::path& path);

  const std::vector<std::string>& sheet_names() const { return names_; }
  // Part name of each sheet, in workbook order ("" when the workbook names no target).
  const std::vector<std::string>& sheet_parts() const { return parts_; }
  bool has_part(std::size_t sheet) const;
  // The sheetId attribute of each sheet, in workbook order.
  const std::vector<std::string>& sheet_ids() const { return ids_; }
  const std::string& workbook_part() const { return workbook_part_; }
  // "" when the workbook has none.
  const std::string& calc_chain_part() const { return calc_chain_part_; }
  const ooxml::ZipReader& zip() const { return zip_; }

  // The sheet's cells and merges ("Worksheet '{}' not found" for a name
  // the workbook lacks). With cells = false only the merges are kept.
  std::expected<SheetContents, std::string> read_sheet(std::string_view name, bool cells = true) const;
  std::expected<SheetContents, std::string> read_sheet_at(std::size_t index, bool cells = true) const;

 private:
  ooxml::ZipReader zip_;
  std::vector<std::string> names_;
  std::vector<std::string> parts_;
  std::vector<std::string> ids_;
  std::vector<std::string> shared_;
  std::string workbook_part_;
  std::string calc_chain_part_;
};

// A cell's text: numbers in shortest round-trip form without exponent,
// booleans as true/false, texts and error codes unchanged.
std::string cell_text(const CellValue& v);
std::string number_text(double v);

UsedRange used_range(const std::vector<SheetCell>& cells);

// "B3" -> (2, 1); also "$B$3". Nothing for anything else.
bool parse_cell_ref(std::string_view ref, std::uint32_t& row, std::uint32_t& col);

std::expected<std::string, std::string> read_zip_part(const ooxml::ZipReader& zip, std::string_view name);

// Joins a relationship target to the folder of the part that names it.
std::string resolve_part(std::string_view source_part, std::string_view target);

}  // namespace pennorak::tools::data
