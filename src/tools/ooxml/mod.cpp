#include "tools/ooxml/mod.h"

#include "tools/changed_paths.h"

#include "tools/io_plan.h"
#include "util/result.h"
#include "core/scratch.h"

namespace pennorak::tools {
namespace {

using core::IoAccess;

PlanStep plan_ooxml_unpack(Planner& p) {
  PNK_TRY_VOID(p.required("path", IoAccess::Read));
  if (const std::string* out_dir = p.str("out_dir")) return p.push(*out_dir, IoAccess::WriteTree);
  if (!p.ctx().has_turn_context())
    return std::unexpected(ToolError::execution("ooxml_unpack without out_dir requires turn context"));
  // The source text exactly as written: the tool derives the same folder.
  return p.push(core::ooxml_work_dir(p.ctx().session_id, p.ctx().turn_id, *p.str("path")), IoAccess::WriteTree);
}

PlanStep plan_ooxml_pack(Planner& p) {
  PNK_TRY_VOID(p.required("dir", IoAccess::WriteTree));
  PNK_TRY_VOID(p.required("out_path", IoAccess::Write));
  return p.optional("original", IoAccess::Read);
}

}  // namespace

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
  return {.name = "ooxml_unpack",
          .label = "解压 OOXML",
          .description = "Unpack docx/pptx/xlsx to an editable directory of XML parts. Omit out_dir to get an auto-generated "
          "workspace under .cache/ooxml/<session_key>/<work_key>/ (work_key includes session+turn+source; reuse the "
          "returned out_dir for fs_patch/ooxml_pack). Do not use a fixed shared out_dir like unpacked/ across "
          "parallel sessions.",
          .parameters = std::move(parameters),
          .handler = handler_not_built,
          .plan = plan_ooxml_unpack,
          .changed_paths = changed_unpack_folder};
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
  return {.name = "ooxml_pack",
          .label = "打包 OOXML",
          .description = "Pack an unpacked OOXML directory into docx/pptx/xlsx with validation and auto-repair. dir MUST be the "
          "out_dir returned by ooxml_unpack (often under .cache/ooxml/).",
          .parameters = std::move(parameters),
          .handler = handler_not_built,
          .plan = plan_ooxml_pack,
          .changed_paths = changed_arg_out_path};
}

}  // namespace pennorak::tools
