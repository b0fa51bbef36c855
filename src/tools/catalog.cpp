#include "tools/catalog.h"

#include "tools/clarify.h"
#include "tools/office_markdown.h"
#include "tools/data/describe.h"
#include "tools/data/mod.h"
#include "tools/data/preprocess.h"
#include "tools/data/query.h"
#include "tools/data/recalc.h"
#include "tools/excel.h"
#include "tools/fs.h"
#include "tools/html_export/mod.h"
#include "tools/image_download.h"
#include "tools/image_info.h"
#include "tools/image_read.h"
#include "tools/markdown_html/mod.h"
#include "tools/office.h"
#include "tools/ooxml/comment.h"
#include "tools/ooxml/mod.h"
#include "tools/ooxml/redline.h"
#include "tools/pdf_ops/mod.h"
#include "tools/pdf_read.h"
#include "tools/pdf_render_pages.h"
#include "tools/skill.h"
#include "tools/typst_export/mod.h"
#include "tools/web.h"

namespace pennorak::tools {

std::shared_ptr<const ToolRegistry> build_tool_registry() {
  // The order the model is offered the tools in.
  static constexpr ToolSpec (*kEntries[])() = {
      fs_list_spec, fs_read_spec, fs_write_spec, fs_patch_spec, fs_search_spec, clarify_ask_spec,
      office_read_to_markdown_spec, office_convert_spec, excel_read_spec, excel_write_spec, skill_read_spec,
      skill_run_spec, ooxml_unpack_spec, ooxml_pack_spec, docx_comment_spec, docx_accept_changes_spec,
      docx_extract_table_spec, excel_describe_spec, excel_normalize_spec, data_query_spec, xlsx_recalc_spec,
      pdf_merge_spec, pdf_split_spec, pdf_rotate_spec, pdf_delete_pages_spec, pdf_render_pages_spec, pdf_read_spec,
      html_to_pdf_spec, typst_to_pdf_spec, typst_list_templates_spec, typst_read_template_spec,
      markdown_to_html_spec, markdown_list_templates_spec, markdown_read_template_spec, web_search_spec,
      web_extract_spec, image_read_spec, image_info_spec, image_download_spec,
  };
  auto registry = std::make_shared<ToolRegistry>();
  registry->specs.reserve(std::size(kEntries));
  for (auto entry : kEntries) registry->specs.push_back(entry());
  return registry;
}

}  // namespace pennorak::tools

// What the program asks of the tool module it opens on first use (it links
// none of the tool subsystems itself). Same compiler and standard library
// on both sides, so C++ values cross by pointer.
extern "C" {

void pennorak_tools_build_registry(std::shared_ptr<const pennorak::tools::ToolRegistry>* out) {
  *out = pennorak::tools::build_tool_registry();
}

void pennorak_tools_read_document_markdown(const std::filesystem::path* path,
                                           std::expected<std::string, std::string>* out) {
  auto text = pennorak::tools::read_office_as_markdown(*path);
  if (text) {
    *out = std::move(*text);
  } else {
    *out = std::unexpected(text.error().text());
  }
}
}
