/*
 * Registers image_read with its schema and the same read plan as image_info, while the handler is
 * handler_not_built.
 */
#include "tools/image_read.h"

#include "tools/io_plan.h"

namespace pennorak::tools {

using nlohmann::json;

ToolSpec image_read_spec() {
  // Up to 4 paths are allowed here, against 20 for image_info. The limit stands in the schema, as
  // the plan does not count the items, and prompt plays no part in the plan.
  json parameters = {
      {"type", "object"},
      {"properties",
       {
           {"paths",
            {{"type", "array"},
             {"items", {{"type", "string"}}},
             {"minItems", 1},
             {"maxItems", 4},
             {"description", "Project-relative image paths (1-4)"}}},
           {"prompt", {{"type", "string"}, {"description", "Optional instruction for how to interpret the image(s)"}}},
       }},
      {"required", json::array({"paths"})},
      {"additionalProperties", false},
  };
  return {.name = "image_read",
          .label = "读取图片",
          .description = "Read 1-4 image files via vision and return a text description. Use paths array (e.g. rendered PDF pages "
          "under .cache/pdf/ or chat attachments under .cache/attachments/).",
          .parameters = std::move(parameters),
          .handler = handler_not_built,
          .plan = plan_read_image_paths,
          .flags = {.vision_only = true}};
}


}  // namespace pennorak::tools
