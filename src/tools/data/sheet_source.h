#pragma once
// The loading layer the data tools share: one sheet of a workbook as a grid
// of cell texts with its merged regions, and the small helpers applied to
// such a grid (header guess, unique column names, text table, CSV records).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/tool_error.h"
#include "util/cancel.h"

namespace pennorak::tools::data {

// 0-based, inclusive, relative to the grid's origin (saturating at 0).
struct MergedRegion {
  std::uint32_t start_row = 0, start_col = 0, end_row = 0, end_col = 0;
  bool operator==(const MergedRegion&) const = default;
};

struct SheetGrid {
  std::vector<std::string> sheet_names;
  std::string sheet;
  std::vector<std::vector<std::string>> rows;
  std::vector<MergedRegion> merged;
  // The sheet's own 0-based address of grid cell (0, 0), and the merged
  // regions in the sheet's own addresses, in the order of `merged`.
  std::uint32_t first_row = 0, first_col = 0;
  std::vector<MergedRegion> sheet_merged;
};

// A sheet as excel_describe shows it, read keeping only its first rows:
// its used range's size and origin, those rows (each of the range's full
// width), and its merged regions in the sheet's own addresses with the
// text of each one's first cell ("" where the grid holds none).
struct SheetHead {
  std::vector<std::string> sheet_names;
  std::string sheet;
  std::size_t height = 0, width = 0;
  std::uint32_t first_row = 0, first_col = 0;
  std::vector<std::vector<std::string>> rows;
  std::vector<MergedRegion> sheet_merged;
  std::vector<std::string> anchors;
};

struct ColumnNaming {
  std::vector<std::string> names;
  std::vector<std::pair<std::string, std::string>> renamings;  // (raw text, new name)
};

// Named text columns, all of one length.
struct TextTable {
  std::vector<std::string> names;
  std::vector<std::vector<std::string>> columns;
  std::size_t row_count = 0;
};

// The texts of one column down its rows, end to end in one buffer: a few
// bytes a text rather than a string each, for the millions a large sheet
// holds.
class TextColumn {
 public:
  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::string_view operator[](std::size_t i) const {
    const std::size_t begin = i ? ends_[i - 1] : 0;
    return {bytes_.data() + begin, ends_[i] - begin};
  }
  void push_back(std::string_view text) {
    bytes_.append(text);
    ends_.push_back(bytes_.size());
  }
  // The last text replaced, as a later cell at one place wins.
  void set_last(std::string_view text) {
    bytes_.resize(ends_.size() > 1 ? ends_[ends_.size() - 2] : 0);
    bytes_.append(text);
    ends_.back() = bytes_.size();
  }
  // Grown with empty texts, or cut.
  void resize(std::size_t n) {
    ends_.resize(n, bytes_.size());
    bytes_.resize(ends_.empty() ? 0 : ends_.back());
  }
  void reserve(std::size_t texts, std::size_t bytes) {
    ends_.reserve(texts);
    bytes_.reserve(bytes);
  }
  // Whether a text from row `from` on is not empty.
  bool any_text(std::size_t from = 0) const {
    return from < ends_.size() && ends_.back() > (from ? ends_[from - 1] : 0);
  }

 private:
  std::string bytes_;
  std::vector<std::uint64_t> ends_;
};

// Rows of a table column by column, in stretches: a stretch holds the rows
// from its first on, up to the next stretch's first (or the height); a
// column shorter than that leaves the rest of its rows empty.
struct ColumnStretch {
  std::size_t first = 0;
  std::vector<TextColumn> columns;  // width columns
};

struct TextColumns {
  std::size_t width = 0, height = 0;
  std::vector<ColumnStretch> stretches;  // in row order, the first at row 0

  // The text at (row, col), "" where no stretch holds one.
  std::string_view at(std::size_t row, std::size_t col) const;
  // Whether column col holds a text in a row from `from` on.
  bool holds_text(std::size_t col, std::size_t from = 0) const;
};

// By extension: xlsx/xlsm read directly, xls converted by LibreOffice into
// a temporary workbook first (removed again on every path).
std::expected<SheetGrid, ToolError> open_excel_source(const std::filesystem::path& path,
                                                      const std::optional<std::string>& sheet,
                                                      const util::CancelFlag& cancel = nullptr);
// The same for a project file: a workbook is read through a handle opened
// beneath root, so a folder swapped for a link meanwhile cannot lead out of
// the project.
std::expected<SheetGrid, ToolError> open_project_excel_source(const std::filesystem::path& root,
                                                              const std::filesystem::path& path,
                                                              const std::optional<std::string>& sheet,
                                                              const util::CancelFlag& cancel = nullptr);
// The first `rows` rows of a project workbook's sheet and what else
// open_project_excel_source tells of it, with its faults and texts; what
// it keeps grows with the rows kept and the columns, not the sheet's rows.
std::expected<SheetHead, ToolError> open_project_sheet_head(const std::filesystem::path& root,
                                                            const std::filesystem::path& path,
                                                            const std::optional<std::string>& sheet, std::size_t rows,
                                                            const util::CancelFlag& cancel = nullptr);
std::expected<SheetGrid, ToolError> load_xlsx_table(const std::filesystem::path& path,
                                                    const std::optional<std::string>& sheet);

std::size_t suggest_header_row(const std::vector<std::vector<std::string>>& rows);
ColumnNaming unique_column_names(const std::vector<std::string>& cells);
std::expected<TextTable, ToolError> sheet_to_dataframe(const std::vector<std::vector<std::string>>& rows,
                                                       std::size_t header_row);

std::string csv_line(std::vector<std::string_view> fields);
std::string csv_line_of_strs(const std::vector<std::string>& fields);

// The extension of a file name (text after the last dot, when the name has
// a dot that is not its first character); nothing when absent or not UTF-8.
std::optional<std::string> file_extension(const std::filesystem::path& path);
// A text in double quotes with \" \\ \t \n \r \0 and \u{..} escapes.
std::string debug_quoted(std::string_view s);
// Some("ext") or None.
std::string debug_optional(const std::optional<std::string>& s);
// Whether s reads completely as a double: sign, digits with fraction and
// exponent, or inf/infinity/nan in any case; no blanks.
bool parses_as_double(std::string_view s, double* out = nullptr);

}  // namespace pennorak::tools::data
