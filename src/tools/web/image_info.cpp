/*
 * Reports size, type and pixel dimensions of project images without decoding them. The argument
 * array is checked in full first, then the paths are resolved against the project root and probed
 * one after another. The first failure ends the call, so a result covers the whole list or there
 * is none. The spec at the end ties the argument schema and the read plan to the handler.
 */
#include "tools/web/image_info.h"

#include "tools/web/image_probe.h"
#include "tools/io_plan.h"
#include "util/unicode.h"

namespace pennorak::tools {

using nlohmann::json;

namespace {
// The refusal text and the schema's maxItems spell this limit out by hand, so a change here has to
// be made there too.
constexpr std::size_t kImageInfoMaxPaths = 20;
}  // namespace

ToolResult run_image_info(const ToolContext& ctx, json args) {
  const json* paths = nullptr;
  if (args.is_object()) {
    auto it = args.find("paths");
    if (it != args.end()) paths = &*it;
  }
  if (!paths || !paths->is_array()) return std::unexpected(ToolError::invalid_args("paths required"));
  if (paths->empty() || paths->size() > kImageInfoMaxPaths) {
    return std::unexpected(ToolError::invalid_args("paths must contain 1..=20 items"));
  }
  std::vector<std::string> texts;
  // Blank and non-string items are refused before a file is touched; " a.png " is kept as "a.png".
  for (const auto& item : *paths) {
    std::string_view text = item.is_string() ? util::trim_ws(item.get_ref<const std::string&>()) : std::string_view();
    if (text.empty()) return std::unexpected(ToolError::invalid_args("paths must be strings"));
    texts.emplace_back(text);
  }
  json images = json::array();
  for (const auto& text : texts) {
    auto resolved = core::resolve_read_path(ctx.project_root, text);
    if (!resolved) return std::unexpected(ToolError::sandbox(std::move(resolved).error()));
    auto probe = probe_image_file(ctx.project_root, *resolved);
    if (!probe) return std::unexpected(ToolError::execution(std::move(probe).error()));
    // The path goes back as the caller wrote it, trimmed but not resolved. Entries keep the order
    // and the duplicates of the input, so they can be matched by position.
    images.push_back({{"bytes", probe->bytes},
                      {"height", probe->height},
                      {"mime", probe->mime},
                      {"path", text},
                      {"width", probe->width}});
  }
  return json{{"images", std::move(images)}};
}

ToolSpec image_info_spec() {
  json parameters = {
      {"type", "object"},
      {"properties",
       {
           {"paths",
            {{"type", "array"},
             {"items", {{"type", "string"}}},
             {"minItems", 1},
             {"maxItems", 20},
             {"description", "Project-relative image paths (1-20)"}}},
       }},
      {"required", json::array({"paths"})},
      {"additionalProperties", false},
  };
  return {.name = "image_info",
          .label = "读取图片信息",
          .description = "Read image metadata (width, height, mime, bytes) from local project files by inspecting file headers only. "
          "Use before inserting images into documents. Supports PNG, JPEG, GIF, and WebP. paths is a "
          "project-relative array.",
          .parameters = std::move(parameters),
          .handler = run_image_info,
          .plan = plan_read_image_paths};
}

}  // namespace pennorak::tools
