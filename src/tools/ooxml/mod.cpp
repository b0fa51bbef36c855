/*
 * Defines the tools that unpack an OOXML package into a folder of parts and pack such a folder
 * again. Their specs pair a handler with a plan function that declares the paths the call will
 * read and write. Plan and handler work out the same paths independently, so a change to how one
 * reads its arguments has to be made in the other. The handlers check arguments, resolve paths
 * through the context and hand the work to unpack_package and pack_package.
 */
#include "tools/ooxml/mod.h"

#include "core/sandbox.h"
#include "core/scratch.h"
#include "tools/changed_paths.h"
#include "tools/io_plan.h"
#include "tools/ooxml/pack.h"
#include "tools/ooxml/unpack.h"
#include "util/result.h"

namespace pennorak::tools {
namespace {

using core::IoAccess;

// A given out_dir is declared as it stands. Without one the folder depends on the session and turn
// ids, so a missing turn context ends the plan with an error.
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

using nlohmann::json;
namespace fs = std::filesystem;

// The folder is either the caller's out_dir or one derived from session, turn and source path.
// Checks on the target come before unpack_package, so a refused call has unpacked nothing.
ToolResult ooxml_unpack(const ToolContext& ctx, json args) {
  // Arguments that are no object, such as null, are treated as an empty object, so the required
  // path is what the call fails on.
  if (!args.is_object()) args = json::object();
  PNK_TRY(std::string path, required_str_arg(args, "path"));
  std::string out_dir;
  bool derived = false;
  // An out_dir that is not a string, such as null or 5, counts as left out.
  if (auto it = args.find("out_dir"); it != args.end() && it->is_string()) {
    out_dir = it->get<std::string>();
  } else {
    if (!ctx.has_turn_context())
      return std::unexpected(ToolError::invalid_args("out_dir required when turn context is unavailable"));
    out_dir = core::ooxml_work_dir(ctx.session_id, ctx.turn_id, path);
    derived = true;
  }
  bool merge_runs = true;
  // Only a JSON boolean changes the default: the string "false" still leaves merging on.
  if (auto it = args.find("merge_runs"); it != args.end() && it->is_boolean()) merge_runs = it->get<bool>();

  auto source = ctx.read_path(path);
  if (!source) return std::unexpected(ToolError::sandbox(source.error()));
  auto target = ctx.write_path(out_dir);
  if (!target) return std::unexpected(ToolError::sandbox(target.error()));
  std::error_code ec;
  // The same session, turn and path derive the same folder, so a second unpack would meet the
  // first one's edits. symlink_status does not follow links, so even a dangling link there counts
  // as existing. An out_dir the caller names skips this check.
  if (derived && fs::exists(fs::symlink_status(*target, ec)))
    return std::unexpected(ToolError::execution(
        "该文档已在本轮解包到 " + out_dir +
        "，请直接使用该 out_dir 继续编辑，避免重复解包覆盖已修改内容；如确需重新解包，请显式传入新的 out_dir。"));
  // equivalent compares the folders themselves and not their spelling, so "." or a link to the
  // root is caught too. A target that does not exist yet has nothing to compare.
  if (fs::exists(*target, ec) && fs::equivalent(*target, ctx.project_root, ec))
    return std::unexpected(ToolError::execution("out_dir must not be the project root; choose a new folder"));
  PNK_TRY(std::uint64_t parts, ooxml::unpack_package(ctx.project_root, *source, *target, merge_runs, {}, ctx.cancel,
                                                                ctx.app_state ? ctx.app_state->store : nullptr));
  // Returns out_dir as given or derived, not the resolved target, so that it can serve as the dir
  // of ooxml_pack.
  return json{{"out_dir", out_dir}, {"parts", parts}};
}

ToolResult ooxml_pack(const ToolContext& ctx, json args) {
  if (!args.is_object()) args = json::object();
  PNK_TRY(std::string dir, required_str_arg(args, "dir"));
  PNK_TRY(std::string out_path, required_str_arg(args, "out_path"));
  std::optional<std::string> original;
  if (auto it = args.find("original"); it != args.end() && it->is_string()) original = it->get<std::string>();

  auto folder = ctx.read_path(dir);
  if (!folder) return std::unexpected(ToolError::sandbox(folder.error()));
  auto output = ctx.write_path(out_path);
  if (!output) return std::unexpected(ToolError::sandbox(output.error()));
  // Done before packing, so that out_path may lie in a folder that does not exist yet.
  PNK_TRY_VOID(ensure_parent_dir(ctx.project_root, *output));
  // Stays empty when no original is given, or one that is not a string; a given one that cannot be
  // resolved fails the call.
  std::optional<fs::path> original_path;
  if (original) {
    auto resolved = ctx.read_path(*original);
    if (!resolved) return std::unexpected(ToolError::sandbox(resolved.error()));
    original_path = *resolved;
  }
  PNK_TRY_VOID(ooxml::pack_package(ctx.project_root, *folder, *output, original_path, ctx.cancel));
  // Unlike ooxml_unpack, this reports the resolved path and not the argument's text.
  return json{{"path", output->string()}};
}

}  // namespace

// The default of true for merge_runs is stated here for the caller and set again in the handler;
// the two must be changed together.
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
  // Designated initializers have to follow the order in which ToolSpec declares its fields.
  return {.name = "ooxml_unpack",
          .label = "解压 OOXML",
          .description = "Unpack docx/pptx/xlsx to an editable directory of XML parts. Omit out_dir to get an auto-generated "
          "workspace under .cache/ooxml/<session_key>/<work_key>/ (work_key includes session+turn+source; reuse the "
          "returned out_dir for fs_patch/ooxml_pack). Do not use a fixed shared out_dir like unpacked/ across "
          "parallel sessions.",
          .parameters = std::move(parameters),
          .handler = ooxml_unpack,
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
          .handler = ooxml_pack,
          .plan = plan_ooxml_pack,
          .changed_paths = changed_arg_out_path};
}

}  // namespace pennorak::tools
