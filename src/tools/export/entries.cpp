/*
 * Gathers the HTML, Typst and Markdown export specs into one list and offers it through an
 * unmangled C symbol as well, which replaces the contents of a vector the caller owns.
 */
#include "tools/entries.h"

#include "tools/export/html_export/mod.h"
#include "tools/export/markdown_html/mod.h"
#include "tools/export/typst_export/mod.h"

namespace pennorak::tools {

std::vector<ToolSpec> export_entries() {
  return {html_to_pdf_spec(),           typst_to_pdf_spec(),     typst_list_templates_spec(),
          typst_read_template_spec(),   markdown_to_html_spec(), markdown_list_templates_spec(),
          markdown_read_template_spec()};
}

}  // namespace pennorak::tools

// What the program asks of this folder's module (shell/tools_loader).
extern "C" void pennorak_tools_export_entries(std::vector<pennorak::tools::ToolSpec>* out) {
  *out = pennorak::tools::export_entries();
}
