/*
 * Checks a workbook's formulas by having LibreOffice recalculate a scratch copy, then reading the
 * result back and looking for error texts in its cells. The tool handler resolves and opens the
 * requested path, then hands the open descriptor's path to the checking function, which can also
 * be called directly with its own options. Findings come back as JSON with two lists, errors and
 * warnings. A failed step ends the run with a tool error, except a crash of the converter, which
 * is reported as a skipped check.
 */
#include "tools/data/recalc.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/file_read.h"
#include "core/sandbox.h"
#include "tools/data/xlsx_reader.h"
#include "tools/io_plan.h"
#include "util/result.h"
#include "util/temp_dir.h"
#include "util/unicode.h"

namespace pennorak::tools {
namespace {

namespace fs = std::filesystem;

constexpr const char* kErrorTexts[] = {"#REF!", "#DIV/0!", "#VALUE!", "#N/A", "#NUM!", "#NULL!"};
constexpr const char* kWarningText = "#NAME?";
constexpr const char* kSkipped = "LibreOffice could not evaluate this workbook; formula check skipped";

ToolResult xlsx_recalc(const ToolContext& ctx, nlohmann::json args) {
  PNK_TRY(std::string path, required_str_arg(args, "path"));
  auto resolved = ctx.read_path(path);
  if (!resolved) return std::unexpected(ToolError::sandbox(resolved.error()));
  if (!util::is_valid_utf8(resolved->string())) return std::unexpected(ToolError::invalid_args("invalid path"));
  // The workbook is read and copied from the file opened beneath the root.
  PNK_TRY(auto opened, open_input(ctx.project_root, *resolved));
  OfficeRunOptions run;
  run.cancel = ctx.cancel;
  // The path passed on is made from the descriptor, so opened has to stay alive until the check
  // returns.
  return recalc_check_workbook(core::fd_path(opened.get()), run);
}

// Keeps the two-list shape of a finished check, but its one warning has only a message, with no
// sheet, row or col.
nlohmann::json skipped() {
  return {{"errors", nlohmann::json::array()}, {"warnings", nlohmann::json::array({{{"message", kSkipped}}})}};
}

}  // namespace

ToolResult recalc_check_workbook(const fs::path& path, const OfficeRunOptions& options) {
  if (!util::is_valid_utf8(path.string())) return std::unexpected(ToolError::invalid_args("invalid path"));
  // Only a workbook goes to LibreOffice, which would open plain text too.
  auto original = data::XlsxWorkbook::open(path);
  if (!original) return std::unexpected(ToolError::execution(original.error()));

  std::error_code ec;
  // The size check and the copy both go through this one descriptor, so they concern the same file
  // even if the path is replaced in between.
  auto checked = core::open_regular_file(path);
  if (!checked) return std::unexpected(ToolError::execution(checked.error()));
  if (auto size = core::checked_file_size(checked->get()); !size) return std::unexpected(ToolError::execution(size.error()));
  auto scratch = util::TempDir::create(util::TempKind::Recalc);
  if (!scratch) return std::unexpected(ToolError::execution(core::os_error_text(scratch.error().value())));
  fs::path copy = scratch->path() / "book.xlsx";
  fs::copy_file(core::fd_path(checked->get()), copy, ec);
  if (ec) return std::unexpected(ToolError::execution(core::os_error_text(ec.value())));
  fs::path out = scratch->path() / "recalculated.xlsx";

  OfficeRunOptions run = options;
  // Set on a copy of the options, overriding whatever the caller chose.
  run.recalculate_on_load = true;
  auto converted = run_office_conversion(copy, out, run);
  if (!converted) {
    if (converted.error().kind == OfficeRunError::Kind::Crashed) return skipped();
    return std::unexpected(ToolError::execution(converted.error().text));
  }

  auto wb = data::XlsxWorkbook::open(out);
  if (!wb) return std::unexpected(ToolError::execution(wb.error()));
  nlohmann::json errors = nlohmann::json::array(), warnings = nlohmann::json::array();
  for (std::size_t sheet = 0; sheet < wb->sheet_names().size(); ++sheet) {
    // A sheet passed over here still uses up its index, so the reported number stays its position
    // in sheet_names.
    if (!wb->has_part(sheet)) continue;
    auto contents = wb->read_sheet_at(sheet);
    if (!contents) return std::unexpected(ToolError::execution(contents.error()));
    auto& cells = contents->cells;
    std::stable_sort(cells.begin(), cells.end(),
                     [](const auto& a, const auto& b) { return a.row != b.row ? a.row < b.row : a.col < b.col; });
    for (const auto& c : cells) {
      std::string shown = data::cell_text(c.value);
      auto finding = [&] {
        // Sheet counts from 0 but row and col from 1: a cell read at row 2, col 1 of the first
        // sheet is reported as sheet 0, row 3, col 2.
        return nlohmann::json{{"sheet", sheet}, {"row", c.row + 1}, {"col", c.col + 1}, {"value", shown}};
      };
      bool error = false;
      for (const char* e : kErrorTexts)
        if (shown.find(e) != std::string::npos) {
          error = true;
          break;
        }
      // A cell lands in at most one list; a text holding both #REF! and #NAME? counts as an error
      // only.
      if (error) errors.push_back(finding());
      else if (shown.find(kWarningText) != std::string::npos) warnings.push_back(finding());
    }
  }
  return nlohmann::json{{"errors", std::move(errors)}, {"warnings", std::move(warnings)}};
}

ToolSpec xlsx_recalc_spec() {
  return {.name = "xlsx_recalc",
          .label = "重算公式",
          .description = "Recalculate formulas with LibreOffice and report errors",
          .parameters = nlohmann::json::parse(R"json({
            "type": "object",
            "properties": {"path": {"type": "string"}},
            "required": ["path"]
          })json"),
          .handler = xlsx_recalc,
          .plan = plan_read_path};
}

}  // namespace pennorak::tools
