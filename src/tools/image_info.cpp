#include "tools/image_info.h"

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
  return {std::move(parameters), "image_info",
          "Read image metadata (width, height, mime, bytes) from local project files by inspecting file headers only. "
          "Use before inserting images into documents. Supports PNG, JPEG, GIF, and WebP. paths is a "
          "project-relative array.",
          handler_not_built};
}

}  // namespace pennorak::tools
