#include "tools/ooxml/mod.h"

namespace pennorak::tools {

using nlohmann::json;

ToolSpec ooxml_unpack_spec() {
  json parameters = {
      {"type", "object"},
      {"properties",
       {
           {"path", {{"type", "string"}}},
           {"out_dir",
            {{"type", "string"},
             {"description", "Optional output directory; omit for auto-generated .cache/ooxml/<session_key>/<work_key>/"}}},
           {"merge_runs", {{"type", "boolean"}, {"default", true}}},
       }},
      {"required", json::array({"path"})},
  };
  return {std::move(parameters), "ooxml_unpack",
          "Unpack docx/pptx/xlsx to an editable directory of XML parts. Omit out_dir to get an auto-generated "
          "workspace under .cache/ooxml/<session_key>/<work_key>/ (work_key includes session+turn+source; reuse the "
          "returned out_dir for fs_patch/ooxml_pack). Do not use a fixed shared out_dir like unpacked/ across "
          "parallel sessions.",
          handler_not_built};
}

ToolSpec ooxml_pack_spec() {
  json parameters = {
      {"type", "object"},
      {"properties",
       {
           {"dir", {{"type", "string"}}},
           {"out_path", {{"type", "string"}}},
           {"original", {{"type", "string"}}},
       }},
      {"required", json::array({"dir", "out_path"})},
  };
  return {std::move(parameters), "ooxml_pack",
          "Pack an unpacked OOXML directory into docx/pptx/xlsx with validation and auto-repair. dir MUST be the "
          "out_dir returned by ooxml_unpack (often under .cache/ooxml/).",
          handler_not_built};
}

}  // namespace pennorak::tools
