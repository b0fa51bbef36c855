/*
 * Describes skill_read and skill_run to the registry: the labels, JSON schemas and instructions,
 * plus the planning rule of skill_run. skill_read serves built-in guides and carries no rule,
 * while skill_run writes to a scratch folder and may load a script from the project, which
 * plan_skill_run declares up front. The workflow between the two, such as reading the runtime
 * guide before the first script, exists here only as text in the descriptions.
 */
#include "tools/skill.h"

#include "tools/changed_paths.h"

#include "tools/io_plan.h"
#include "util/result.h"
#include "core/scratch.h"

namespace pennorak::tools {
namespace {

using core::IoAccess;

// Declares the session's scratch folder as a written tree and the path argument as a read. The
// folder is claimed even when path is given, because a rerun still works with the files kept
// there. It is derived from the session id, so calls of one session name the same tree.
PlanStep plan_skill_run(Planner& p) {
  // Checked first, since the scratch folder belongs to a turn; without one the call fails while
  // planning and nothing is pushed.
  if (!p.ctx().has_turn_context())
    return std::unexpected(ToolError::execution("skill_run requires turn context for scratch workspace"));
  p.plan().needs_turn_scope = true;
  PNK_TRY_VOID(p.push(core::skill_run_scratch_dir(p.ctx().session_id), IoAccess::WriteTree));
  return p.optional("path", IoAccess::Read);
}

}  // namespace

using nlohmann::json;

ToolSpec skill_read_spec() {
  // nlohmann::json turns a brace list into an object when each element is a pair that starts with
  // a string, which is how the nested braces become properties. The required list has to be a JSON
  // array, so it is spelled out with json::array.
  json parameters = {
      {"type", "object"},
      {"properties",
       {
           {"skill",
            {{"type", "string"},
             {"description",
              "Skill id: docx, pdf, pptx, xlsx, html-report, clarify, runtime. Filenames like pptxgenjs.md are "
              "auto-resolved to skill=pptx."}}},
           {"doc", {{"type", "string"}, {"description", "Optional doc filename, e.g. editing.md, math.md, reference.md"}}},
       }},
      {"required", json::array({"skill"})},
  };
  // The texts are string_view members, so they must be literals or other storage that outlives the
  // registry. Designated initializers also have to follow the field order of ToolSpec.
  return {.name = "skill_read",
          .label = "读取 Skill 指南",
          .description = "Read a built-in Document Skill guide. skill MUST be one of: docx, pdf, pptx, xlsx, html-report, clarify, "
          "runtime. Before skill_run: read skill=runtime for JS API reference. doc is optional (default SKILL.md). "
          "docx template editing: doc=editing.md. docx with formulas: doc=math.md (after SKILL.md). pptx API: "
          "doc=pptxgenjs.md; pptx template: skill=pptx, doc=editing.md. Filenames like pptxgenjs.md alone work only "
          "when unique; editing.md requires skill=docx or skill=pptx.",
          .parameters = std::move(parameters),
          .handler = handler_not_built};
}

ToolSpec skill_run_spec() {
  // The oneOf branches make code and path exclusive: with only code the first matches, with both
  // each branch fails on its not clause, and with neither both fail on required. The limit of 120
  // seconds stands in maximum and again in the description, so change them together.
  json parameters = {
      {"type", "object"},
      {"properties",
       {
           {"code",
            {{"type", "string"},
             {"description",
              "Inline JavaScript source. Saved to a session-scoped script_path under .cache/skill-run/<session_key>/ "
              "(returned in the result) before execution."}}},
           {"path",
            {{"type", "string"},
             {"description",
              "Project-relative path to a JavaScript file, e.g. the script_path returned by a previous run, after "
              "repair."}}},
           {"timeout_secs",
            {{"type", "integer"},
             {"default", 30},
             {"minimum", 1},
             {"maximum", 120},
             {"description", "Hard cap 120. Larger values are clamped and reported as timeout_clamped."}}},
       }},
      {"oneOf", json::array({
                    {{"required", json::array({"code"})}, {"not", {{"required", json::array({"path"})}}}},
                    {{"required", json::array({"path"})}, {"not", {{"required", json::array({"code"})}}}},
                })},
  };
  // The model learns the script API and the repair cycle from this text alone, so a change to the
  // helpers, the script location or the cleanup has to be reflected here.
  return {.name = "skill_run",
          .label = "运行 Skill",
          .description = "Execute JavaScript in the embedded skill runtime (JavaScriptCore, not Node). Before skill_run you MUST "
          "skill_read runtime for API reference. Before generating any .docx/.pptx/.xlsx deliverable you MUST first "
          "call skill_read for that format. Formula-heavy .docx: after skill_read docx, also skill_read docx with "
          "doc=math.md before skill_run. Provide exactly one of code (inline script) or path (project-relative .js "
          "file). Long scripts: failed inline runs are saved to the returned script_path (session-scoped, stable "
          "across turns in the same chat session); repair with fs_patch (not fs_write) and rerun with path. After "
          "writing deliverables the script stays at script_path across turns for fs_patch + path rerun; new inline "
          "code overwrites it. error.json is cleared on success; scratch is removed only on turn cancel. Define async "
          "function main() returning JSON-serializable value; do NOT call main() at end. Libraries (auto-loaded): "
          "ExcelJS, PptxGenJS, PDFLib, docx — use globals OR require('exceljs') etc.; no ES import. File helpers: "
          "pnk_exists, pnk_list, fs.existsSync, fs.readdirSync. Save files: await wb.xlsx.writeFile('out.xlsx') "
          "(shimmed), pnk_write(path, base64), pnk_write_bytes(path, bytes). Buffer.from(buf).toString('base64') and "
          "fs.writeFileSync are shimmed. No fetch/npm/shell. Images: use pnk_image_info/pnk_image_resize before "
          "addImage; never parse image headers in JS. After writing .docx files, check style_warnings and verify "
          "content with office_read_to_markdown before finishing.",
          .parameters = std::move(parameters),
          .handler = handler_not_built,
          .plan = plan_skill_run,
          .changed_paths = changed_written_paths};
}

}  // namespace pennorak::tools
