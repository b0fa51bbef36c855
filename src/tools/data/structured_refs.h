#pragma once
// Structured references (T1[Col], T1[[#This Row],[Col]], T1[[A]:[B]], and
// [Col] or [@Col] inside the table itself) renamed along with a table's
// columns, as a spreadsheet program does when a header is typed over:
// every formula that named a column names it by its new name after.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/ooxml/zip_archive.h"

namespace pennorak::tools::data {

class XlsxWorkbook;

struct TableColumnRenames {
  std::string table;       // the name formulas use (displayName)
  std::string sheet_part;  // the sheet the table stands on
  std::uint32_t first_row = 0, first_col = 0, last_row = 0, last_col = 0;  // its range, 0-based
  // (old name, new name): every column whose name changes, all at once,
  // so two names swapped keep their references on their own columns.
  std::vector<std::pair<std::string, std::string>> columns;
};

// The formula with every reference to a renamed column renamed; `inside`
// is the table whose own formula it is (whose unqualified references name
// its columns), or null. Nothing when nothing changes; an error text when
// a reference to a renamed table cannot be read.
std::expected<std::optional<std::string>, std::string> rename_in_formula(std::string_view formula,
                                                                         const std::vector<TableColumnRenames>& renames,
                                                                         const TableColumnRenames* inside);

// A column name as written in a reference, ' escaping the character after
// it, as the name itself.
std::string unescape_column_name(std::string_view s);

// Just past the bracket closing the one at f[at] (' escapes the character
// after it, as in a formula's names); nothing when none does.
std::optional<std::size_t> group_end(std::string_view f, std::size_t at);

enum class FormulaPart { Sheet, Workbook, Table };

// A part's text (UTF-8) with the formulas it holds renamed: a sheet's cell
// formulas, conditional formats and validations (part names the sheet, so
// cells inside a renamed table read their unqualified references as its
// own), a workbook's defined names, a table's column formulas. `label`
// names the part in errors. Nothing when nothing changes.
std::expected<std::optional<std::string>, std::string> rename_in_part(std::string_view xml, FormulaPart kind,
                                                                      std::string_view part, std::string_view label,
                                                                      const std::vector<TableColumnRenames>& renames);

// Renames the references in every part of the workbook but the sheet
// `skip_sheet` (which the caller edits itself): the other sheets, the
// workbook's defined names and every table's formulas. A part already in
// changes is renamed there; others that change are added.
std::expected<void, std::string> rename_structured_references(const XlsxWorkbook& wb, std::string_view skip_sheet,
                                                              const std::vector<TableColumnRenames>& renames,
                                                              std::vector<ooxml::ZipEntryChange>& changes);

}  // namespace pennorak::tools::data
