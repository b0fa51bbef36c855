/*
 * Writes a workbook as one Markdown block per sheet, in workbook order: a heading with the sheet's
 * name, then a table of its used rows. A sheet that cannot be read fails the whole call.
 */
#include <fmt/format.h>

#include "tools/data/number_format.h"
#include "tools/data/xlsx_reader.h"
#include "tools/office/office_markdown_common.h"
#include "tools/office/office_markdown_sheets.h"

namespace pennorak::tools::office_md {

TextResult<std::string> xlsx_to_markdown(const std::filesystem::path& path) {
  PNK_TRY(auto book, data::XlsxWorkbook::open(path));
  std::vector<std::string> blocks;
  for (std::size_t i = 0; i < book.sheet_names().size(); ++i) {
    std::string block = "## " + book.sheet_names()[i];
    // A chart sheet has no cells.
    if (book.has_part(i)) {
      PNK_TRY(auto contents, book.read_sheet_at(i));
      // Dates and times read as the sheet shows them, not as serials.
      for (auto& cell : contents.cells)
        if (cell.value.kind == data::CellKind::Number && cell.value.date_parts) {
          // The text is made from the number before the kind changes, and both must change for the
          // cell to count as text.
          cell.value.text = data::serial_date_text(cell.value.number, cell.value.date_parts);
          cell.value.kind = data::CellKind::Text;
        }
      PNK_TRY(auto range, data::used_rows(std::move(contents.cells)));
      // A sheet without used rows keeps just its heading.
      if (range.height) block += "\n\n" + markdown_table(range.rows, false);
    }
    blocks.push_back(std::move(block));
  }
  return join_blocks(blocks);
}

}  // namespace pennorak::tools::office_md
