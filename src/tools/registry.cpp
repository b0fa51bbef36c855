#include "tools/registry.h"

#include <array>
#include <exception>

#include "tools/clarify.h"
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
namespace {

ToolSpec pdf_read_spec() {
  return {pdf_read_parameters(), "pdf_read",
          "Read PDF intelligently: extracts text first; on vision models judges whether full page vision is needed. "
          "Pass path only.",
          pdf_read_sync_stub};
}

using InlineStep = ToolResult (*)(nlohmann::json args, const ToolContext& ctx, core::AppHandle* app,
                                  agent::ModelId model);

ToolResult inline_step_not_built(nlohmann::json, const ToolContext&, core::AppHandle*, agent::ModelId) {
  return std::unexpected(ToolError::not_implemented());
}

struct InlineRoute {
  std::string_view name;
  InlineStep step;
};

// Tools the dispatcher runs itself: they need the network, the shell or the
// session's model. Matched before the registry.
const std::array<InlineRoute, 7>& inline_routes() {
  static const std::array<InlineRoute, 7> routes{{
      {"web_search", inline_step_not_built},
      {"web_extract", inline_step_not_built},
      {"image_read", inline_step_not_built},
      {"image_download", inline_step_not_built},
      {"pdf_read", inline_step_not_built},
      {"html_to_pdf", inline_step_not_built},
      {"typst_to_pdf", inline_step_not_built},
  }};
  return routes;
}

}  // namespace

ToolResult handler_not_built(const ToolContext&, nlohmann::json) {
  return std::unexpected(ToolError::not_implemented());
}

std::shared_ptr<const ToolRegistry> build_tool_registry() {
  auto registry = std::make_shared<ToolRegistry>();
  registry->specs.reserve(kToolCount);
  for (auto build : {fs_list_spec, fs_read_spec, fs_write_spec, fs_patch_spec, fs_search_spec, clarify_ask_spec,
                     office_read_to_markdown_spec, office_convert_spec, excel_read_spec, excel_write_spec,
                     skill_read_spec, skill_run_spec, ooxml_unpack_spec, ooxml_pack_spec, docx_comment_spec,
                     docx_accept_changes_spec, docx_extract_table_spec, excel_describe_spec, excel_normalize_spec,
                     data_query_spec, xlsx_recalc_spec, pdf_merge_spec, pdf_split_spec, pdf_rotate_spec,
                     pdf_delete_pages_spec, pdf_render_pages_spec, pdf_read_spec, html_to_pdf_spec,
                     typst_to_pdf_spec, typst_list_templates_spec, typst_read_template_spec, markdown_to_html_spec,
                     markdown_list_templates_spec, markdown_read_template_spec, web_search_spec, web_extract_spec,
                     image_read_spec, image_info_spec, image_download_spec}) {
    registry->specs.push_back(build());
  }
  return registry;
}

const ToolSpec* find_tool(const ToolRegistry& registry, std::string_view name) {
  for (const auto& spec : registry.specs) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

ToolResult dispatch_tool(nlohmann::json args, const ToolRegistry& registry, const ToolContext& ctx,
                         core::AppHandle* app, std::string_view name, agent::ModelId model) {
  auto panicked = [&] { return std::unexpected(ToolError::execution("tool " + std::string(name) + " panicked")); };
  for (const auto& route : inline_routes()) {
    if (route.name != name) continue;
    // Guarded as well: an escaping exception would end the turn's thread,
    // and with it the whole program.
    try {
      return route.step(std::move(args), ctx, app, model);
    } catch (...) {
      return panicked();
    }
  }
  const ToolSpec* spec = find_tool(registry, name);
  if (!spec) return std::unexpected(ToolError::unknown_tool(std::string(name)));
  try {
    return spec->handler(ctx, std::move(args));
  } catch (...) {
    return panicked();
  }
}

}  // namespace pennorak::tools
