/*
 * Works out which project files a tool call touches and with what access. plan_tool_io wraps the
 * call's arguments in a Planner and runs the spec's plan function, which pushes paths; each push
 * resolves the text and records both the key with its access and the resolution. ToolContext's
 * path methods look in that plan first and resolve afresh only when the text is not there, so a
 * handler can act on the very file that was planned. Turn scopes and checks on output paths are
 * also built here.
 */
#include "tools/io_plan.h"

#include <array>
#include <random>
#include <utility>

#include "core/sandbox.h"
#include "core/scratch.h"
#include "tools/agents_md_guard.h"
#include "util/result.h"
#include "util/siphash.h"
#include "util/unicode.h"

namespace pennorak::tools {
namespace {

using core::IoAccess;

// Static, so a reference to it stays valid for as long as a planner may need it.
const nlohmann::json& empty_object() {
  static const nlohmann::json empty = nlohmann::json::object();
  return empty;
}

bool is_sep(char c) { return c == '/' || c == '\\'; }

// Changes A to Z only and ignores the locale, so the bytes of multi-byte UTF-8 characters pass
// through unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

}  // namespace

// Arguments that are not an object read as having no keys, so a required path fails with its usual
// message.
Planner::Planner(const ToolContext& ctx, const nlohmann::json& args)
    : ctx_(ctx), args_(args.is_object() ? args : empty_object()) {}

// Null stands for both a missing key and a value that is not a string. The result points into the
// arguments and is not a copy.
const std::string* Planner::str(std::string_view key) const {
  auto it = args_.find(key);
  if (it == args_.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

const nlohmann::json* Planner::value(std::string_view key) const {
  auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

PlanStep Planner::push(std::string_view text, IoAccess access) {
  core::PathResolution resolution;
  // The key is resolved and judged before anything is recorded, so a refused path leaves the plan
  // as it was.
  auto key = core::resolve_project_path(ctx_.project_root, text, &resolution);
  if (!key) return std::unexpected(ToolError::sandbox(key.error()));
  // The key is the resolved file, so a link among the folders or in the
  // last name is judged by where it leads: no tool writes AGENTS.md, or a
  // folder of that name in its place, outside /init, whatever the path text.
  if (access != IoAccess::Read && (is_agents_md_name(*key) || is_below_agents_md(*key))) {
    auto allowed = guard_agents_md_write(ctx_.project_root, *key, ctx_.is_init_turn, ctx_.agents_md_approved,
                                         std::nullopt);
    if (!allowed) return std::unexpected(ToolError::invalid_args(allowed.error()));
  }
  // Both lists grow together, so index i means the same push in each; project_key depends on that.
  // Repeated paths are kept.
  plan_.paths.push_back({ctx_.project_id, std::move(*key), access});
  plan_.resolutions.push_back(std::move(resolution));
  return {};
}

PlanStep Planner::required(std::string_view key, IoAccess access) {
  const std::string* text = str(key);
  if (!text) return std::unexpected(ToolError::invalid_args(std::string(key) + " required"));
  return push(*text, access);
}

// A missing or non-string value succeeds and records nothing, where required would fail.
PlanStep Planner::optional(std::string_view key, IoAccess access) {
  const std::string* text = str(key);
  if (!text) return {};
  return push(*text, access);
}

PlanStep Planner::path_array_reads(std::string_view key) {
  const nlohmann::json* list = value(key);
  if (!list || !list->is_array()) return std::unexpected(ToolError::invalid_args(std::string(key) + " required"));
  for (const auto& item : *list) {
    // Items that are not strings are passed over, and an empty array succeeds with nothing
    // planned. The first path refused ends the loop.
    if (item.is_string()) PNK_TRY_VOID(push(item.get_ref<const std::string&>(), IoAccess::Read));
  }
  return {};
}

PlanStep plan_read_path(Planner& p) { return p.required("path", IoAccess::Read); }

PlanStep plan_write_path(Planner& p) { return p.required("path", IoAccess::Write); }

PlanStep plan_read_path_write_out(Planner& p) {
  // The input is pushed first, so when both paths are bad the error names the trouble with path.
  PNK_TRY_VOID(p.required("path", IoAccess::Read));
  return p.required("out_path", IoAccess::Write);
}

PlanStep plan_read_image_paths(Planner& p) { return p.path_array_reads("paths"); }

// Either slash ends a component: "a/b\c.html" gives "c.html", and "a/" gives an empty view. i
// stays one past the character tested, so the unsigned count cannot wrap.
std::string_view final_component(std::string_view text) {
  for (std::size_t i = text.size(); i > 0; --i)
    if (is_sep(text[i - 1])) return text.substr(i);
  return text;
}

// "a.tar.gz" gives "gz", ".bashrc" gives none because its only dot comes first, and "name." gives
// an empty extension. ".." needs its own test, or it would also give an empty one.
std::optional<std::string_view> extension_of(std::string_view name) {
  if (name == "..") return std::nullopt;
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

ToolError missing_plan_error(std::string_view name) {
  return ToolError::execution("io_plan missing for tool: " + std::string(name));
}

std::expected<IoPlan, ToolError> plan_tool_io(const ToolSpec& spec, const ToolContext& ctx,
                                              const nlohmann::json& args) {
  Planner planner(ctx, args);
  // A spec without a plan function gives an empty plan, not an error; missing_plan_error is for
  // names the registry does not hold.
  if (spec.plan) PNK_TRY_VOID(spec.plan(planner));
  return std::move(planner.plan());
}

std::expected<IoPlan, ToolError> plan_tool_io(const ToolRegistry& registry, const ToolContext& ctx,
                                              std::string_view name, const nlohmann::json& args) {
  const ToolSpec* spec = find_tool(registry, name);
  if (!spec) return std::unexpected(missing_plan_error(name));
  return plan_tool_io(*spec, ctx, args);
}

namespace {

// The plan's resolution of exactly this text by the same resolver, if any.
const std::filesystem::path* planned_resolution(const IoPlan* plan, std::string_view text, bool existed) {
  if (!plan) return nullptr;
  // The text must match byte for byte, so "a/./b" does not find "a/b". The existed flag must match
  // too; otherwise the caller resolves the path again.
  for (const auto& r : plan->resolutions)
    if (r.existed == existed && r.text == text) return &r.path;
  return nullptr;
}

}  // namespace

core::SandboxResult<std::filesystem::path> ToolContext::read_path(std::string_view text) const {
  if (const auto* planned = planned_resolution(plan, text, true)) return *planned;
  return core::resolve_read_path(project_root, text);
}

core::SandboxResult<std::filesystem::path> ToolContext::write_path(std::string_view text) const {
  if (const auto* planned = planned_resolution(plan, text, false)) return *planned;
  return core::resolve_write_path(project_root, text);
}

core::SandboxResult<std::string> ToolContext::project_key(std::string_view text) const {
  if (plan)
    for (std::size_t i = 0; i < plan->resolutions.size() && i < plan->paths.size(); ++i)
      if (plan->resolutions[i].text == text) return plan->paths[i].path;
  return core::resolve_project_path(project_root, text);
}

SeededPathHash SeededPathHash::random() {
  std::random_device rd;
  // Joins two draws into each 64-bit key, the first forming the upper half.
  auto draw = [&rd] { return (static_cast<std::uint64_t>(rd()) << 32) | rd(); };
  return {draw(), draw()};
}

std::size_t SeededPathHash::operator()(const std::string& key) const {
  // Equal strings hash alike only under the same k0 and k1, so a hasher with other keys cannot
  // stand in for the one a set was built with.
  util::SipHasher13 h(k0, k1);
  h.write(key);
  return static_cast<std::size_t>(h.finish());
}

TurnScopeHandle new_turn_scope(const ToolContext& ctx, core::HeldFileLocks held_locks) {
  auto scope = std::make_shared<TurnScope>();
  scope->project_root = ctx.project_root;
  scope->project_id = ctx.project_id;
  scope->session_id = ctx.session_id;
  scope->turn_id = ctx.turn_id;
  scope->session_label = ctx.session_label;
  scope->lock_registry = ctx.lock_registry;
  scope->held_locks = std::move(held_locks);
  // The hasher is set at construction, so the whole set is replaced, under its lock and before the
  // scope is handed out.
  if (auto set = scope->script_locked_paths.lock()) **set = ScriptLockedPaths(0, SeededPathHash::random());
  scope->is_init_turn = ctx.is_init_turn;
  scope->agents_md_approved = ctx.agents_md_approved;
  return scope;
}

// Expects the extension without its dot and ignores ASCII case: "DOC" gives "docx", while ".doc"
// and "docx" give none.
std::optional<std::string_view> legacy_ooxml_extension(std::string_view extension) {
  if (equals_ascii_nocase(extension, "doc")) return "docx";
  if (equals_ascii_nocase(extension, "xls")) return "xlsx";
  if (equals_ascii_nocase(extension, "ppt")) return "pptx";
  return std::nullopt;
}

std::expected<std::string, std::string> refuse_skill_run_output(std::string_view out_path) {
  // Only this copy has its backslashes turned, so ".cache\skill-run\x" is caught as well; the
  // returned path keeps the separators it came with.
  std::string slashed(out_path);
  for (char& c : slashed)
    if (c == '\\') c = '/';
  if (slashed.find(".cache/skill-run") != std::string::npos)
    return std::unexpected(std::string("禁止写入 .cache/skill-run/，请使用项目目录内路径"));
  bool trailing_sep = !out_path.empty() && is_sep(out_path.back());
  auto ext = extension_of(final_component(out_path));
  // "a/b.HTML" is kept as it is, "out/" and an empty path gain "index.html", and "out/report"
  // becomes "out/report/index.html". Another extension counts as a folder name: "r.pdf" becomes
  // "r.pdf/index.html".
  if (!trailing_sep && ext && equals_ascii_nocase(*ext, "html")) return std::string(out_path);
  if (out_path.empty() || trailing_sep) return std::string(out_path) + "index.html";
  return std::string(out_path) + "/index.html";
}

std::expected<std::string, ToolError> validate_download_dir(std::optional<std::string_view> dir) {
  std::string text(dir ? util::trim_ws(*dir) : std::string_view());
  if (text.empty()) text = "images";
  for (char& c : text)
    if (c == '\\') c = '/';

  // These are views into text, which must not change from here on.
  std::vector<std::string_view> segments;
  std::string_view rest = text;
  while (true) {
    auto slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    // "." is dropped but empty segments stay, so "/tmp" becomes "", "tmp" and is joined again with
    // its leading slash for the check below. "./a\b/" ends as "a/b" once the trailing slash is
    // removed.
    if (segment != ".") segments.push_back(segment);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::string folder;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) folder += '/';
    folder += segments[i];
  }
  while (!folder.empty() && folder.back() == '/') folder.pop_back();

  const std::string outside = "dir must be a project-relative folder without '..'";
  if (!folder.empty() && folder.front() == '/') return std::unexpected(ToolError::invalid_args(outside));
  // Whole segments are compared, so "a..b" is accepted while "a/../b" is refused.
  for (auto segment : segments)
    if (segment == "..") return std::unexpected(ToolError::invalid_args(outside));
  // ".", "./" and "/" come down to nothing and land here; blank input has already become "images".
  if (folder.empty())
    return std::unexpected(
        ToolError::invalid_args("dir must not be the project root; use a subfolder (default 'images')"));
  // The slash in the prefix keeps names such as ".cached" allowed.
  if (folder == ".cache" || folder.starts_with(".cache/"))
    return std::unexpected(
        ToolError::invalid_args("dir must not be under .cache/ (those files are hidden from the workspace)"));
  return folder;
}

}  // namespace pennorak::tools
