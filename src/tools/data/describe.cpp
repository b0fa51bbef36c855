/*
 * Reports the raw layout of one sheet as JSON: its size, merged ranges, a clipped preview, a
 * guessed header row and warnings. The handler reads the arguments and passes them to
 * describe_sheet, which resolves the path through the sandbox, loads the head of the sheet and
 * derives the whole report from it. Structural oddities become warning texts and do not fail the
 * call.
 */
#include "tools/data/describe.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <unordered_map>

#include "core/sandbox.h"
#include "tools/data/sheet_source.h"
#include "tools/io_plan.h"
#include "util/result.h"
#include "util/unicode.h"

namespace pennorak::tools {
namespace {

constexpr std::size_t kCellChars = 80;
// Limits the preview only; "cols" still reports the full head width, so a width of 45 comes with
// preview rows of at most 30 cells.
constexpr std::size_t kPreviewCols = 30;

// Only a non-negative integer counts: 0 becomes 1, 50 and above 50.
std::size_t preview_rows_arg(const nlohmann::json& args) {
  auto it = args.find("preview_rows");
  // A string such as "20" or a float such as 20.0 also falls back to the default of 15.
  if (it == args.end() || !it->is_number_integer()) return 15;
  // Unsigned values are read as such first, because one above the int64 range would turn negative
  // in a signed read and give 15 instead of 50.
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    return v == 0 ? 1 : (v >= 50 ? 50 : v);
  }
  auto v = it->get<std::int64_t>();
  if (v < 0) return 15;
  return v == 0 ? 1 : (v >= 50 ? 50 : static_cast<std::size_t>(v));
}

ToolResult excel_describe(const ToolContext& ctx, nlohmann::json args) {
  PNK_TRY(std::string path, required_str_arg(args, "path"));
  std::optional<std::string> sheet;
  // A sheet that is not a string is treated as not given, without an error.
  if (auto it = args.find("sheet"); it != args.end() && it->is_string()) sheet = it->get<std::string>();
  return describe_sheet(ctx, path, sheet, preview_rows_arg(args));
}

}  // namespace

std::string cell_ref(std::size_t row, std::size_t col) {
  std::string letters;
  for (;;) {
    letters.insert(letters.begin(), static_cast<char>('A' + col % 26));
    // Leaving before the subtraction below matters: for a col under 26 it would compute 0 - 1 and
    // wrap around.
    if (col < 26) break;
    // Column letters have no zero digit, hence the - 1. For col 702 the letters are A (702 % 26 =
    // 0), then 702 / 26 - 1 = 26 gives A again, then 26 / 26 - 1 = 0 gives the last A: "AAA".
    col = col / 26 - 1;
  }
  return fmt::format("{}{}", letters, row + 1);
}

std::string truncate_cell(std::string_view text, std::size_t limit) { return util::truncate_chars(text, limit); }

ToolResult describe_sheet(const ToolContext& ctx, const std::string& path, const std::optional<std::string>& sheet,
                          std::size_t preview_rows) {
  auto resolved = ctx.read_path(path);
  if (!resolved) return std::unexpected(ToolError::sandbox(resolved.error()));
  // Only the rows shown and those the header is guessed from are kept.
  constexpr std::size_t kHeaderRows = 10;
  // With preview_rows at 1, ten rows are still requested, so a short preview does not starve the
  // header guess.
  PNK_TRY(auto head, data::open_project_sheet_head(ctx.project_root, *resolved, sheet,
                                                   std::max(preview_rows, kHeaderRows), ctx.cancel));
  const auto& rows = head.rows;
  const std::size_t cols = head.width;

  // Ranges in the sheet's own addresses: the grid may start anywhere. The
  // anchor is the region's top-left cell, when the grid holds it.
  nlohmann::json merged = nlohmann::json::array();
  // The anchors run parallel to the merged regions, index for index. A region from (0, 1) to (0,
  // 3) gives the range "B1:D1".
  for (std::size_t k = 0; k < head.sheet_merged.size(); ++k) {
    const auto& m = head.sheet_merged[k];
    merged.push_back({{"range", cell_ref(m.start_row, m.start_col) + ":" + cell_ref(m.end_row, m.end_col)},
                      {"anchor", truncate_cell(head.anchors[k], kCellChars)}});
  }

  nlohmann::json preview = nlohmann::json::array();
  // Both bounds are needed: the sheet may be shorter than the preview, and more rows than the
  // preview may have been loaded for the header guess.
  for (std::size_t i = 0; i < rows.size() && i < preview_rows; ++i) {
    nlohmann::json row = nlohmann::json::array();
    for (std::size_t c = 0; c < rows[i].size() && c < kPreviewCols; ++c) row.push_back(truncate_cell(rows[i][c], kCellChars));
    preview.push_back(std::move(row));
  }

  const std::size_t header = data::suggest_header_row(rows);
  nlohmann::json warnings = nlohmann::json::array();
  // Guards the index below when no rows were loaded.
  if (header < rows.size()) {
    const auto& cells = rows[header];
    // Columns are counted from 1 here, while the row in the message is the 0-based index. Cells
    // "name", "", "qty", "" give [2, 4]. The whole header row is checked, beyond the preview's
    // column limit too.
    std::vector<std::size_t> empty_positions;
    for (std::size_t c = 0; c < cells.size(); ++c)
      if (util::trim_ws(cells[c]).empty()) empty_positions.push_back(c + 1);
    if (!empty_positions.empty())
      warnings.push_back(fmt::format(
          "第{}行（推测表头）存在 {} 个空表头（第{}列），直接 SQL 查询会失败，建议先 excel_normalize", header,
          empty_positions.size(), fmt::format("[{}]", fmt::join(empty_positions, ", "))));
    // Duplicates in order of first appearance.
    std::vector<std::string_view> order;
    // The keys are views, so the cells in head must stay unchanged until the warnings are
    // formatted.
    std::unordered_map<std::string_view, std::size_t> counts;
    for (const auto& cell : cells) {
      auto t = util::trim_ws(cell);
      if (t.empty()) continue;
      // The old count is tested, so a name enters the order once. For "a", "b", "a" the order is
      // a, b with counts 2 and 1, and only "a" is warned about.
      if (counts[t]++ == 0) order.push_back(t);
    }
    for (auto t : order)
      if (counts[t] >= 2) warnings.push_back(fmt::format("列名「{0}」重复 {1} 次，将被自动改名为 {0}_2 等", t, counts[t]));
  }
  if (!head.sheet_merged.empty())
    warnings.push_back(fmt::format("存在合并单元格 {} 处，建议 excel_normalize（fill_merged=true）填充后再分析",
                                   head.sheet_merged.size()));
  if (header != 0)
    warnings.push_back(fmt::format("推测表头不在首行（第{}行），data_query 直查会把第0行当表头", header));

  // "rows" takes the height from head, not the number of rows kept in memory, and
  // suggested_header_row is 0-based.
  return nlohmann::json{{"sheets", head.sheet_names},
                        {"sheet", head.sheet},
                        {"rows", head.height},
                        {"cols", cols},
                        {"merged_regions", std::move(merged)},
                        {"preview", std::move(preview)},
                        {"suggested_header_row", header},
                        {"warnings", std::move(warnings)}};
}

// The default of 15 and maximum of 50 in the schema mirror preview_rows_arg, so they have to
// change together.
ToolSpec excel_describe_spec() {
  // No "minimum" on preview_rows: the handler clamps 0 to 1 itself.
  return {.name = "excel_describe",
          .label = "侦察 Excel 结构",
          .description = "Inspect the raw structure of an xlsx/xls sheet: dimensions, merged regions, first rows preview, suggested "
          "header row, and structural warnings (empty/duplicate headers). Use BEFORE excel_normalize / data_query on "
          "irregular files.",
          .parameters = nlohmann::json::parse(R"json({
            "type": "object",
            "properties": {
              "path": {"type": "string"},
              "sheet": {"type": "string", "description": "Sheet name, default first sheet"},
              "preview_rows": {"type": "integer", "default": 15, "maximum": 50}
            },
            "required": ["path"]
          })json"),
          .handler = excel_describe,
          .plan = plan_read_path};
}

}  // namespace pennorak::tools
