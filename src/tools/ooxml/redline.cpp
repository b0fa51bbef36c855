#include "tools/ooxml/redline.h"

#include "tools/changed_paths.h"

#include "tools/io_plan.h"
#include "util/result.h"

namespace pennorak::tools {
namespace {

using core::IoAccess;

PlanStep plan_docx_accept_changes(Planner& p) {
  PNK_TRY_VOID(p.required("path", IoAccess::Read));
  if (p.str("out_path")) return p.required("out_path", IoAccess::Write);
  return p.required("path", IoAccess::Write);
}

}  // namespace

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
  return {.name = "docx_accept_changes",
          .label = "接受修订",
          .description = "Accept all tracked changes in a docx and write a clean copy",
          .parameters = std::move(parameters),
          .handler = handler_not_built,
          .plan = plan_docx_accept_changes,
          .changed_paths = changed_accept_changes_output};
}

}  // namespace pennorak::tools
