/*
 * Turns one worksheet into a CSV file with a single header row: the handler reads loosely typed
 * arguments, and preprocess_sheet_to_csv loads the grid, spreads merged values, picks and renames
 * the header and writes the rows under it. Rows above the header are dropped. The file is built as
 * a pending output and committed only after the writes, the flush and the close have succeeded, so
 * the order of those last steps matters.
 */
#include "tools/data/preprocess.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "core/sandbox.h"
#include "tools/changed_paths.h"
#include "tools/data/sheet_source.h"
#include "tools/data/xlsx_reader.h"
#include "tools/io_plan.h"
#include "util/result.h"

namespace pennorak::tools {
namespace {

// A negative, fractional or non-numeric value counts as not given rather than as an error, so a
// header_row of -1 ends in the suggested row.
std::optional<std::size_t> index_arg(const nlohmann::json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return static_cast<std::size_t>(it->get<std::uint64_t>());
  auto v = it->get<std::int64_t>();
  if (v < 0) return std::nullopt;
  return static_cast<std::size_t>(v);
}

ToolResult excel_normalize(const ToolContext& ctx, nlohmann::json args) {
  PNK_TRY(std::string path, required_str_arg(args, "path"));
  PNK_TRY(std::string out_path, required_str_arg(args, "out_path"));
  std::optional<std::string> sheet;
  if (auto it = args.find("sheet"); it != args.end() && it->is_string()) sheet = it->get<std::string>();
  // Merges are filled unless the caller passes a real boolean false; the string "false" leaves
  // this on.
  bool fill = true;
  if (auto it = args.find("fill_merged"); it != args.end() && it->is_boolean()) fill = it->get<bool>();
  return preprocess_sheet_to_csv(ctx, path, sheet, index_arg(args, "header_row"), fill, out_path);
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

ToolResult preprocess_sheet_to_csv(const ToolContext& ctx, const std::string& path,
                                   const std::optional<std::string>& sheet, std::optional<std::size_t> header_row,
                                   bool fill_merged, const std::string& out_path) {
  auto resolved = ctx.read_path(path);
  if (!resolved) return std::unexpected(ToolError::sandbox(resolved.error()));
  PNK_TRY(auto grid, data::open_project_excel_source(ctx.project_root, *resolved, sheet, ctx.cancel));
  auto& rows = grid.rows;

  if (fill_merged) {
    // A merge shows its anchor in every cell of the grid it covers; the
    // grid is the cells holding values, and a merge reaching past them
    // adds no row, column or cell to it.
    const std::size_t width = rows.empty() ? 0 : rows[0].size();
    for (const auto& m : grid.merged) {
      // A merge whose anchor lies outside the grid has no value to spread; passing this test also
      // means the grid is not empty, which the subtractions below need.
      if (m.start_row >= rows.size() || m.start_col >= width) continue;
      const std::string anchor = rows[m.start_row][m.start_col];
      if (anchor.empty()) continue;
      // Ends are inclusive and clamped: in a grid of 10 rows, a merge of rows 8 to 14 fills 8 and
      // 9. Cells with text of their own keep it. The indexing relies on rows as wide as the first.
      const std::size_t last_row = std::min<std::size_t>(m.end_row, rows.size() - 1);
      const std::size_t last_col = std::min<std::size_t>(m.end_col, width - 1);
      for (std::size_t r = m.start_row; r <= last_row; ++r)
        for (std::size_t c = m.start_col; c <= last_col; ++c)
          if (rows[r][c].empty()) rows[r][c] = anchor;
    }
  }

  const std::size_t header = header_row ? *header_row : data::suggest_header_row(rows);
  // Also catches a sheet without rows, and does so before an output is opened.
  if (header >= rows.size())
    return std::unexpected(ToolError::invalid_args(fmt::format("header_row {} 超出范围（共 {} 行）", header, rows.size())));
  auto naming = data::unique_column_names(rows[header]);

  auto target = ctx.write_path(out_path);
  if (!target) return std::unexpected(ToolError::sandbox(target.error()));
  PNK_TRY(core::PendingFile pending, pending_output(ctx.project_root, *target));
  std::unique_ptr<std::FILE, FileCloser> file(pending.open_stream());
  if (!file) return std::unexpected(ToolError::execution(core::os_error_text(errno)));
  // The stream uses this buffer until it is closed, and on an early return the closer runs as the
  // function unwinds, so a plain local declared after file would be gone too soon.
  static thread_local char buffer[8192];
  std::setvbuf(file.get(), buffer, _IOFBF, sizeof buffer);

  auto put = [&](const std::string& line) {
    return std::fwrite(line.data(), 1, line.size(), file.get()) == line.size() && std::fputc('\n', file.get()) != EOF;
  };
  bool ok = put(data::csv_line_of_strs(naming.names));
  std::size_t written = 0;
  const std::size_t width = naming.names.size();
  for (std::size_t r = header + 1; ok && r < rows.size(); ++r) {
    std::vector<std::string_view> fields;
    fields.reserve(width);
    // Every line gets as many fields as the header has names: with 3 names, a row of 2 cells gains
    // an empty field and one of 5 loses its last two.
    for (std::size_t c = 0; c < width; ++c) fields.push_back(c < rows[r].size() ? std::string_view(rows[r][c]) : "");
    ok = put(data::csv_line(std::move(fields)));
    if (ok) ++written;
  }
  if (ok && std::fflush(file.get()) != 0) ok = false;
  if (!ok) return std::unexpected(ToolError::execution(core::os_error_text(errno)));
  // Released first so that the closer does not close it a second time; closed by hand because a
  // failing close must stop the commit.
  if (std::fclose(file.release()) != 0) return std::unexpected(ToolError::execution(core::os_error_text(errno)));
  PNK_TRY_VOID(commit_output(pending));

  nlohmann::json renamed = nlohmann::json::object();
  for (const auto& [raw, name] : naming.renamings) renamed[raw] = name;
  return nlohmann::json{{"path", target->string()}, {"rows", written}, {"columns", naming.names}, {"renamed", renamed}};
}

ToolSpec excel_normalize_spec() {
  return {.name = "excel_normalize",
          .label = "清洗 Excel",
          .description = "Clean an irregular xlsx/xls sheet into a tidy CSV in the sandbox: fill merged cells with anchor value, take "
          "header from header_row, dedupe/auto-name columns. Output CSV is directly consumable by data_query.",
          .parameters = nlohmann::json::parse(R"json({
            "type": "object",
            "properties": {
              "path": {"type": "string"},
              "sheet": {"type": "string"},
              "header_row": {
                "type": "integer",
                "description": "0-based header row index; default = describe suggestion heuristic"
              },
              "fill_merged": {"type": "boolean", "default": true},
              "out_path": {"type": "string", "description": "Output CSV path in sandbox, e.g. normalized/指标.csv"}
            },
            "required": ["path", "out_path"]
          })json"),
          .handler = excel_normalize,
          .plan = plan_read_path_write_out,
          .changed_paths = changed_arg_out_path};
}

}  // namespace pennorak::tools
