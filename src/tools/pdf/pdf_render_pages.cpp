/*
 * Handles the tool call that renders chosen PDF pages to PNG files and returns their
 * project-relative paths. The handler checks the path, dpi and selection, opens the file beneath
 * the project root and leaves drawing and caching to render_pdf_pages_cached. Its answer is built
 * from the returned manifest, so a cache hit and a fresh rendering have the same shape.
 */
#include "tools/pdf/pdf_render_pages.h"

#include <fcntl.h>

#include <fmt/format.h>

#include "core/file_read.h"
#include "core/sandbox.h"
#include "tools/io_plan.h"
#include "tools/pdf/pdf_pages_spec.h"
#include "tools/pdf/pdf_read.h"
#include "tools/pdf/pdf_render_cache.h"

namespace pennorak::tools {
namespace {

bool has_pdf_extension(const std::filesystem::path& p) {
  // extension() includes the dot, hence the size of 4 and the letters from index 1. A file named
  // just ".pdf" has no extension by this rule and is refused.
  std::string ext = p.extension().string();
  return ext.size() == 4 && (ext[1] | 0x20) == 'p' && (ext[2] | 0x20) == 'd' && (ext[3] | 0x20) == 'f';
}

}  // namespace

ToolResult pdf_render_pages(const ToolContext& ctx, nlohmann::json args) {
  PNK_TRY(std::string path_arg, required_str_arg(args, "path"));
  auto resolved = ctx.read_path(path_arg);
  if (!resolved) return std::unexpected(ToolError::sandbox(resolved.error()));
  if (!has_pdf_extension(*resolved)) return std::unexpected(ToolError::invalid_args("path must be a .pdf file"));

  PNK_TRY(std::uint32_t dpi, pdf_dpi_arg(args));

  // end() only gives the iterator a value when the arguments are no object; the next line tests
  // for an object again before comparing or dereferencing it.
  auto pages_it = args.is_object() ? args.find("pages") : args.end();
  auto spec = normalize_pages_arg(args.is_object() && pages_it != args.end() ? &*pages_it : nullptr);
  if (!spec) return std::unexpected(ToolError::invalid_args(spec.error()));

  // Rendered from the file opened beneath the root, never from its path.
  // The engine reads the file as it needs it: no whole-read limit.
  PNK_TRY(auto opened, open_input(ctx.project_root, *resolved, O_RDONLY, core::kNoWholeReadLimit));
  // The caller's path text feeds the cache key, while the file is read through its descriptor. A
  // descriptor's number can differ from call to call, so a key made from it would miss. `opened`
  // must stay in scope until this returns.
  auto rendered =
      render_pdf_pages_cached(ctx.project_root, path_arg, core::fd_path(opened.get()), dpi, *spec, ctx.cancel);
  // A selection that does not fit the document also ends here, as an execution error: the page
  // count is known only once the file has been read.
  if (!rendered) return std::unexpected(ToolError::execution(rendered.error()));

  nlohmann::json pages = nlohmann::json::array();
  for (const auto& e : rendered->manifest.pages) pages.push_back(e.path);
  // page_count is the number of pages rendered, so "1-4" of a 30-page file gives 4.
  return nlohmann::json{{"cache_hit", rendered->cache_hit},
                        {"cache_key", rendered->cache_key},
                        {"dpi", rendered->manifest.dpi},
                        {"manifest_path", fmt::format(".cache/pdf/{}/manifest.json", rendered->cache_key)},
                        {"page_count", rendered->manifest.page_count},
                        {"pages", std::move(pages)},
                        {"pages_spec", rendered->manifest.pages_spec}};
}

ToolSpec pdf_render_pages_spec() {
  // The dpi bounds are checked by the handler, not declared here.
  return {.name = "pdf_render_pages",
          .label = "渲染 PDF 页面",
          .description = "Render PDF pages to PNG in .cache/pdf/ (cached). Usually unnecessary — pdf_read renders internally when "
          "vision is needed. Use for manual image_read workflows.",
          .parameters = nlohmann::json::parse(R"json({
            "type": "object",
            "properties": {
              "path": {"type": "string", "description": "Project-relative PDF path"},
              "pages": {"type": "string", "description": "1-based pages: all, 1-4, or 1,3,5 (default all)"},
              "dpi": {"type": "integer", "description": "Render DPI (default 150)"}
            },
            "required": ["path"]
          })json"),
          .handler = pdf_render_pages,
          .plan = plan_read_path};
}

}  // namespace pennorak::tools
