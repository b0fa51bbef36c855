#include "tools/entries.h"

#include "tools/pdf/pdf_ops/mod.h"
#include "tools/pdf/pdf_read.h"
#include "tools/pdf/pdf_render_pages.h"

namespace pennorak::tools {

std::vector<ToolSpec> pdf_entries() {
  return {pdf_merge_spec(),        pdf_split_spec(),        pdf_rotate_spec(),
          pdf_delete_pages_spec(), pdf_render_pages_spec(), pdf_read_spec()};
}

}  // namespace pennorak::tools

// What the program asks of this folder's module (shell/tools_loader).
extern "C" void pennorak_tools_pdf_entries(std::vector<pennorak::tools::ToolSpec>* out) {
  *out = pennorak::tools::pdf_entries();
}
