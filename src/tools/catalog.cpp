/*
 * Collects the tool specs from clarify_ask_spec and the kToolFolders entries and lays them out in
 * one fixed order. Specs may arrive in any order, because each goes into the slot of its name in
 * kOrder, and the registry is filled from the slots afterwards. List and entries must match
 * exactly: an unknown, repeated or missing name throws std::logic_error, so a new tool needs a
 * line in both.
 */
#include "tools/catalog.h"

#include <algorithm>
#include <array>
#include <optional>
#include <stdexcept>
#include <string>

#include "tools/clarify.h"
#include "tools/entries.h"

namespace pennorak::tools {

std::shared_ptr<const ToolRegistry> build_tool_registry() {
  // The order the model is offered the tools in.
  static constexpr std::string_view kOrder[] = {
      "fs_list", "fs_read", "fs_write", "fs_patch", "fs_search", "clarify_ask", "office_read_to_markdown",
      "office_convert", "excel_read", "excel_write", "skill_read", "skill_run", "ooxml_unpack", "ooxml_pack",
      "docx_comment", "docx_accept_changes", "docx_extract_table", "excel_describe", "excel_normalize", "data_query",
      "xlsx_recalc", "pdf_merge", "pdf_split", "pdf_rotate", "pdf_delete_pages", "pdf_render_pages", "pdf_read",
      "html_to_pdf", "typst_to_pdf", "typst_list_templates", "typst_read_template", "markdown_to_html",
      "markdown_list_templates", "markdown_read_template", "web_search", "web_extract", "image_read", "image_info",
      "image_download",
  };
  std::array<std::optional<ToolSpec>, std::size(kOrder)> placed;
  auto place = [&](ToolSpec spec) {
    auto at = std::ranges::find(kOrder, spec.name);
    // The end test comes first, since an unknown name would index one past the last slot. A filled
    // slot means that two entries carry the same name.
    if (at == std::end(kOrder) || placed[at - std::begin(kOrder)]) {
      throw std::logic_error("tool entry out of the catalogue order: " + std::string(spec.name));
    }
    placed[at - std::begin(kOrder)] = std::move(spec);
  };
  place(clarify_ask_spec());
  for (const ToolFolder& folder : kToolFolders) {
    for (ToolSpec& spec : folder.entries()) place(std::move(spec));
  }
  auto registry = std::make_shared<ToolRegistry>();
  registry->specs.reserve(placed.size());
  // Walking the slots restores the list order, so fs_list comes first whichever folder supplied
  // it.
  for (std::size_t i = 0; i < placed.size(); ++i) {
    if (!placed[i]) throw std::logic_error("tool entry missing: " + std::string(kOrder[i]));
    registry->specs.push_back(std::move(*placed[i]));
  }
  return registry;
}

}  // namespace pennorak::tools

// The whole catalogue for a binary that links every subsystem (the tests),
// found by shell/tools_loader in place of the modules.
extern "C" void pennorak_tools_build_registry(std::shared_ptr<const pennorak::tools::ToolRegistry>* out) {
  *out = pennorak::tools::build_tool_registry();
}
