/*
 * Gathers the specs of the data tools into one list, which an unmangled C entry point assigns to
 * the caller's vector, replacing what it held.
 */
#include "tools/entries.h"

#include "tools/data/describe.h"
#include "tools/data/excel.h"
#include "tools/data/mod.h"
#include "tools/data/preprocess.h"
#include "tools/data/query.h"
#include "tools/data/recalc.h"

namespace pennorak::tools {

std::vector<ToolSpec> data_entries() {
  // The braced list copies each spec into the vector, so ToolSpec must stay copyable.
  return {excel_read_spec(),      excel_write_spec(), docx_extract_table_spec(), excel_describe_spec(),
          excel_normalize_spec(), data_query_spec(),  xlsx_recalc_spec()};
}

}  // namespace pennorak::tools

// What the program asks of this folder's module (shell/tools_loader).
extern "C" void pennorak_tools_data_entries(std::vector<pennorak::tools::ToolSpec>* out) {
  *out = pennorak::tools::data_entries();
}
