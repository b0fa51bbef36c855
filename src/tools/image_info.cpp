/*
 * Registers image_info with its schema and a plan that records the listed images as reads, while
 * the handler is handler_not_built.
 */
#include "tools/image_info.h"

#include "tools/io_plan.h"

namespace pennorak::tools {

using nlohmann::json;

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
  // The plan fails if paths is missing or not an array, but passes over items that are not strings
  // and does not count them against the schema's limit.
  return {.name = "image_info",
          .label = "读取图片信息",
          .description = "Read image metadata (width, height, mime, bytes) from local project files by inspecting file headers only. "
          "Use before inserting images into documents. Supports PNG, JPEG, GIF, and WebP. paths is a "
          "project-relative array.",
          .parameters = std::move(parameters),
          .handler = handler_not_built,
          .plan = plan_read_image_paths};
}

}  // namespace pennorak::tools
