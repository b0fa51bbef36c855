#include "tools/ooxml/redline.h"

namespace pennorak::tools {

using nlohmann::json;

ToolSpec docx_accept_changes_spec() {
  json parameters = {
      {"type", "object"},
      {"properties",
       {
           {"path", {{"type", "string"}}},
           {"out_path", {{"type", "string"}}},
       }},
      {"required", json::array({"path"})},
  };
  return {std::move(parameters), "docx_accept_changes", "Accept all tracked changes in a docx and write a clean copy",
          handler_not_built};
}

}  // namespace pennorak::tools
