/*
 * Handles the skill_run and skill_read tool calls and builds the specs that describe them. A run
 * takes its script either inline, saved to the session's scratch folder first, or from a project
 * file, and passes it to runtime::run_script_with_timeout. A failure is returned and, for the
 * session's own script, also stored beside it; a success clears that stored error, checks the
 * written .docx files for style and adds repair hints. The scratch paths derive from the session
 * id, so successive runs of a session share them, and writing there requires a turn context.
 * Reading a skill only resolves a name and looks up its text.
 */
#include "tools/runtime/skill.h"


#include "core/app_state.h"
#include "core/file_read.h"
#include "core/scratch.h"
#include "tools/changed_paths.h"
#include "tools/ooxml/docx_style_lint.h"
#include "tools/io_plan.h"
#include "tools/runtime/file_write.h"
#include "tools/runtime/runtime.h"
#include "tools/runtime/skills.h"
#include "util/result.h"
#include "util/unicode.h"

namespace pennorak::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kNoTurnContext = "skill_run scratch workspace requires turn context";
constexpr const char* kRepairHint =
    "To fix the deliverable, use fs_read + fs_patch on script_path, then skill_run with path. script.js is retained "
    "across turns; new inline code overwrites it.";
constexpr const char* kStyleHint = "检测到排版问题，请修正后重新生成（参考 docx skill 的中文排版章节）";

// The span borrows the bytes of s and must not outlive them.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Writes text to a project-relative path, creating the parent folder first. Failures to resolve
// the path or the root are sandbox errors, while a failed write is an execution error.
std::expected<void, ToolError> write_scratch_file(const ToolContext& ctx, const std::string& rel, std::string_view text) {
  if (!ctx.has_turn_context()) return std::unexpected(ToolError::execution(kNoTurnContext));
  auto path = core::resolve_write_path(ctx.project_root, rel);
  if (!path) return std::unexpected(ToolError::sandbox(path.error()));
  PNK_TRY_VOID(ensure_parent_dir(ctx.project_root, *path));
  auto root = core::canonical_project_root(ctx.project_root.native());
  if (!root) return std::unexpected(ToolError::sandbox(root.error()));
  fs::path target = *path;
  std::error_code ec;
  // The root passed to the write is canonical, so the target has to be spelled the same way: if
  // the project is opened through a link /a to /b, both must start with /b. Only the parent is
  // resolved; the file name is kept as it is, so a link in its place is not followed here. If
  // resolving fails, the path stays as it was.
  if (auto canon_parent = fs::weakly_canonical(path->parent_path(), ec); !ec && !canon_parent.empty())
    target = canon_parent / path->filename();
  auto written = runtime::write_file_beneath(*root, target, bytes_of(text));
  if (!written) return std::unexpected(ToolError::execution(written.error()));
  return {};
}

// Takes the parent of the script's path instead of naming the folder separately, so the two cannot
// drift apart.
std::expected<fs::path, ToolError> skill_run_scratch_dir(const ToolContext& ctx) {
  if (!ctx.has_turn_context()) return std::unexpected(ToolError::execution(kNoTurnContext));
  auto path = core::resolve_write_path(ctx.project_root, core::skill_run_script_path(ctx.session_id));
  if (!path) return std::unexpected(ToolError::sandbox(path.error()));
  if (!path->has_parent_path()) return std::unexpected(ToolError::execution("invalid skill_run scratch path"));
  return path->parent_path();
}

// Best effort: an error file that does not exist or cannot be removed leaves a successful run
// successful.
void clear_skill_run_error(const ToolContext& ctx) {
  if (!ctx.has_turn_context()) return;
  auto path = core::resolve_write_path(ctx.project_root, core::skill_run_error_path(ctx.session_id));
  if (!path) return;
  std::error_code ec;
  fs::remove(*path, ec);
}

// Adds nothing when the two values agree. A request of 300 yields applied 120 and requested 300; a
// request of 0 is raised to 1 and reported too.
void add_timeout_clamped(json& obj, std::uint64_t requested, std::uint64_t applied) {
  if (requested != applied) obj["timeout_clamped"] = {{"applied", applied}, {"requested", requested}};
}

// Looks at the last path component only, so a dot in a folder name does not count. "Out.DOCX"
// gives "docx", without the dot, and a name without an extension gives an empty string.
std::string lower_extension(std::string_view path) {
  auto ext = extension_of(final_component(path));
  return ext ? util::to_lower_full(*ext) : std::string();
}

std::expected<std::string, ToolError> read_script_file(const ToolContext& ctx, const std::string& path) {
  auto resolved = ctx.read_path(path);
  if (!resolved) return std::unexpected(ToolError::sandbox(resolved.error()));
  auto read = core::read_project_file(ctx.project_root, *resolved);
  if (!read) return std::unexpected(ToolError::execution(read.error()));
  std::string text = std::move(*read);
  // The script later travels to the host inside a JSON line, and JSON strings must be valid UTF-8.
  if (!util::is_valid_utf8(text)) return std::unexpected(ToolError::execution("stream did not contain valid UTF-8"));
  return text;
}

// Exactly one of code and path must be given as a string. A value of another type counts as
// absent, so {"code": 5} fails with "code or path required". Both pointers refer into args, which
// therefore must not be changed while they are in use.
ToolResult skill_run(const ToolContext& ctx, json args) {
  const json* code = args.is_object() && args.contains("code") && args["code"].is_string() ? &args["code"] : nullptr;
  const json* path = args.is_object() && args.contains("path") && args["path"].is_string() ? &args["path"] : nullptr;
  if (code && path) return std::unexpected(ToolError::invalid_args("skill_run accepts either code or path, not both"));
  if (!code && !path) return std::unexpected(ToolError::invalid_args("code or path required"));

  std::string script, script_path;
  bool inline_run = code != nullptr;
  if (inline_run) {
    if (!ctx.has_turn_context()) return std::unexpected(ToolError::execution(kNoTurnContext));
    script = code->get<std::string>();
    script_path = core::skill_run_script_path(ctx.session_id);
    // Saved before the run so that a failing script can be patched in place and rerun by path. It
    // replaces the session's previous script, and if it cannot be written nothing is run.
    PNK_TRY_VOID(write_scratch_file(ctx, script_path, script));
  } else {
    script_path = path->get<std::string>();
    PNK_TRY(auto text, read_script_file(ctx, script_path));
    script = std::move(text);
  }

  // Both start at the default, so a missing, negative, fractional or non-numeric timeout runs with
  // 30 seconds and reports no clamping.
  std::uint64_t requested = 30, applied = 30;
  if (args.contains("timeout_secs")) {
    const json& t = args["timeout_secs"];
    std::optional<std::uint64_t> n;
    // Non-negative numbers from parsed JSON are stored as unsigned; the second test takes those
    // built in code from a signed integer.
    if (t.is_number_unsigned()) n = t.get<std::uint64_t>();
    else if (t.is_number_integer() && t.get<std::int64_t>() >= 0) n = static_cast<std::uint64_t>(t.get<std::int64_t>());
    if (n) {
      requested = *n;
      applied = std::clamp<std::uint64_t>(*n, 1, 120);
    }
  }

  runtime::RunLimits limits;
  limits.timeout = std::chrono::seconds(applied);
  // The prepared hosts stay owned by the application state; without one, ready keeps its null
  // default.
  if (ctx.app_state) limits.ready = ctx.app_state->ready_hosts.get();
  auto run = runtime::run_script_with_timeout(ctx.project_root, script, limits, script_path, ctx.turn_scope, ctx.cancel);
  if (!run) {
    // Built before the scratch write so that the stored report and the returned error have the
    // same content, clamping included.
    json obj = structured_tool_error(run.error());
    add_timeout_clamped(obj, requested, applied);
    // The error file belongs to the session's script. A run of some other project file by path
    // leaves it alone.
    if (ctx.has_turn_context() && (inline_run || script_path == core::skill_run_script_path(ctx.session_id))) {
      // The replace handler puts U+FFFD in place of invalid UTF-8, where the default would throw.
      // The result of the write is dropped, so a failure to store the report does not hide the
      // script's own error.
      std::string text = obj.dump(2, ' ', false, json::error_handler_t::replace);
      (void)write_scratch_file(ctx, core::skill_run_error_path(ctx.session_id), text);
    }
    return std::unexpected(ToolError::structured(std::move(obj)));
  }

  const auto& written = run->written_paths;
  json lint_map = json::object();
  std::vector<std::string> seen;
  for (const auto& p : written) {
    // The list follows write order and may name a file several times; each spelling is checked
    // once, on the file as the run left it.
    if (std::find(seen.begin(), seen.end(), p) != seen.end()) continue;
    seen.push_back(p);
    if (lower_extension(p) != "docx") continue;
    auto resolved = core::resolve_read_path(ctx.project_root, p);
    // The style check is advisory: a path that cannot be resolved, or a document the check cannot
    // handle, is passed over without failing the run.
    if (!resolved) continue;
    auto warnings = lint_docx_style(*resolved);
    if (warnings && !warnings->empty()) lint_map[p] = *warnings;
  }
  // Decides only whether the result points back to the script for repairs; nothing here deletes
  // it. Any written .docx, .pptx, .xlsx or .xlsm file is reason enough, with or without warnings.
  bool retain = !lint_map.empty();
  for (const auto& p : written) {
    auto ext = lower_extension(p);
    if (ext == "docx" || ext == "pptx" || ext == "xlsx" || ext == "xlsm") retain = true;
  }
  clear_skill_run_error(ctx);

  json result = json::object();
  result["result"] = run->result;
  if (!written.empty()) result["written_paths"] = written;
  if (retain) {
    auto dir = skill_run_scratch_dir(ctx);
    std::error_code ec;
    // A failed directory check counts as no directory, and the result then simply lacks the repair
    // fields.
    if (dir && fs::is_directory(*dir, ec)) {
      result["script_path"] = core::skill_run_script_path(ctx.session_id);
      // Has to read lint_map before it is moved into the result below.
      result["script_retain_reason"] = lint_map.empty() ? "deliverable_pending_review" : "style_warnings";
      result["repair_hint"] = kRepairHint;
    }
  }
  if (!lint_map.empty()) {
    result["style_warnings"] = std::move(lint_map);
    result["style_hint"] = kStyleHint;
  }
  add_timeout_clamped(result, requested, applied);
  return result;
}

// A doc that is not a string is treated as not given. The answer carries the resolved skill and
// doc, which can differ from the names asked for when an alias was used.
ToolResult skill_read(const ToolContext&, json args) {
  PNK_TRY(auto skill, required_str_arg(args, "skill"));
  std::optional<std::string> doc;
  if (args.is_object() && args.contains("doc") && args["doc"].is_string()) doc = args["doc"].get<std::string>();
  auto resolved = runtime::resolve_skill_alias(skill, doc ? &*doc : nullptr);
  if (!resolved) return std::unexpected(ToolError::execution(resolved.error()));
  auto text = runtime::find_skill_doc(resolved->first, resolved->second);
  if (!text) return std::unexpected(ToolError::execution(text.error()));
  return json{{"skill", resolved->first}, {"doc", resolved->second}, {"content", std::string(*text)}};
}

using core::IoAccess;

// Claims the whole scratch folder for writing and the script file, if named by path, for reading.
// The files a script will write are not known at this point; their locks are requested one by one
// during the run through the turn scope, which is why the plan asks for it. Without a turn
// context, runs by path are refused here as well.
PlanStep plan_skill_run(Planner& p) {
  if (!p.ctx().has_turn_context())
    return std::unexpected(ToolError::execution("skill_run requires turn context for scratch workspace"));
  p.plan().needs_turn_scope = true;
  PNK_TRY_VOID(p.push(core::skill_run_scratch_dir(p.ctx().session_id), IoAccess::WriteTree));
  return p.optional("path", IoAccess::Read);
}

}  // namespace

void remove_skill_run_scratch(const ToolContext& ctx) {
  auto dir = skill_run_scratch_dir(ctx);
  if (!dir) return;
  std::error_code ec;
  // The status is taken without following links, so a link standing in the folder's place is left
  // alone. Errors are ignored, and a folder that does not exist is no error.
  if (fs::is_directory(fs::symlink_status(*dir, ec))) fs::remove_all(*dir, ec);
}

// Only skill is required; skill_read passes an absent doc on as null for the alias lookup to
// settle.
ToolSpec skill_read_spec() {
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
  return {.name = "skill_read",
          .label = "读取 Skill 指南",
          .description = "Read a built-in Document Skill guide. skill MUST be one of: docx, pdf, pptx, xlsx, html-report, clarify, "
          "runtime. Before skill_run: read skill=runtime for JS API reference. doc is optional (default SKILL.md). "
          "docx template editing: doc=editing.md. docx with formulas: doc=math.md (after SKILL.md). pptx API: "
          "doc=pptxgenjs.md; pptx template: skill=pptx, doc=editing.md. Filenames like pptxgenjs.md alone work only "
          "when unique; editing.md requires skill=docx or skill=pptx.",
          .parameters = std::move(parameters),
          .handler = skill_read};
}

ToolSpec skill_run_spec() {
  // The schema states what skill_run enforces itself: exactly one of code and path, a default of
  // 30 seconds and a range of 1 to 120. Change the numbers in both places, and in the description
  // texts that repeat the cap.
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
  // Unlike skill_read, which returns built-in text, this tool touches the project, so it also
  // supplies a plan of its file access and a function for the changed paths.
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
          .handler = skill_run,
          .plan = plan_skill_run,
          .changed_paths = changed_written_paths};
}

}  // namespace pennorak::tools
