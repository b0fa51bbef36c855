#include "tools/image_read.h"

namespace pennorak::tools {

using nlohmann::json;

ToolSpec image_read_spec() {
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
  return {std::move(parameters), "image_read",
          "Read 1-4 image files via vision and return a text description. Use paths array (e.g. rendered PDF pages "
          "under .cache/pdf/ or chat attachments under .cache/attachments/).",
          image_tools_stub};
}

// Shared by image_read and image_download, which the dispatcher runs itself.
ToolResult image_tools_stub(const ToolContext&, nlohmann::json) { return std::unexpected(ToolError::not_implemented()); }

}  // namespace pennorak::tools
