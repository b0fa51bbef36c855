/*
 * Applies a list of exact text replacements to one project file, all or none. fs_patch checks the
 * AGENTS.md rule and the shape of the arguments, begins a core::Rewrite on the target and only
 * then reads the text. The edits run in order over that copy in memory, so a later edit sees what
 * the earlier ones produced. Edits that do not match are collected and reported together, and the
 * file is written only when none missed.
 */
#include <cstdint>
#include <string>
#include <vector>

#include "tools/agents_md_guard.h"

#include "tools/io_plan.h"

#include "tools/changed_paths.h"
#include "core/atomic_write.h"
#include "core/sandbox.h"
#include "tools/fs/fs.h"
#include "util/result.h"

namespace pennorak::tools {
using nlohmann::json;

namespace {

// Non-overlapping occurrences, each search resuming after the previous one.
std::size_t count_occurrences(std::string_view text, std::string_view needle) {
  // needle must not be empty, or the search would resume at the same place forever; fs_patch
  // refuses an empty old first. "aa" occurs twice in "aaaa", not three times.
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size()))
    ++count;
  return count;
}

// One left-to-right pass; inserted text is never searched again.
std::string replace_all_occurrences(std::string_view text, std::string_view needle, std::string_view replacement) {
  // from marks the end of the last match. Replacing "x" by "xx" in "axa" copies "a", adds "xx",
  // moves from to 2 and appends the final "a", giving "axxa".
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, from)) {
    out.append(text.substr(from, at - from));
    out.append(replacement);
    from = at + needle.size();
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace

ToolResult fs_patch(const ToolContext& ctx, json args) {
  PNK_TRY(std::string path, required_str_arg(args, "path"));
  // The new text is not known yet, so no content is passed; its size is checked after the edits
  // are applied.
  auto allowed =
      guard_agents_md_write(ctx, path, std::nullopt);
  if (!allowed) return std::unexpected(ToolError::invalid_args(allowed.error()));

  // Points into args, which is held by value for the whole call. A missing, non-array or empty
  // edits all end in the same error.
  const json* edits = nullptr;
  if (args.is_object()) {
    auto it = args.find("edits");
    if (it != args.end() && it->is_array() && !it->empty()) edits = &*it;
  }
  if (!edits) return std::unexpected(ToolError::invalid_args("edits required"));

  auto target = ctx.write_path(path);
  if (!target) return std::unexpected(ToolError::sandbox(target.error()));
  // Held from the reading to the rename, so another writer's edit made
  // meanwhile is neither read past nor written over.
  auto rewrite = core::Rewrite::begin(ctx.project_root, *target, {.cancel = ctx.cancel});
  if (!rewrite) return std::unexpected(write_failure(rewrite.error()));
  PNK_TRY(std::string text, read_utf8_project_file(ctx.project_root, *target));

  std::uint64_t applied = 0;
  json missed = json::array();
  for (const auto& edit : *edits) {
    // A malformed edit ends the call at once, unlike a missed one. Earlier edits have changed only
    // the copy in memory, so nothing needs undoing.
    auto old_text = required_str_arg(edit, "old");
    if (!old_text) return std::unexpected(ToolError::invalid_args("each edit needs old"));
    auto new_text = required_str_arg(edit, "new");
    if (!new_text) return std::unexpected(ToolError::invalid_args("each edit needs new"));
    if (old_text->empty()) return std::unexpected(ToolError::invalid_args("edit old must not be empty"));
    if (*old_text == *new_text) return std::unexpected(ToolError::invalid_args("edit old and new are identical"));
    auto flag = edit.find("replace_all");
    // Only a JSON true counts; "true" or 1 leaves the edit limited to a unique match.
    bool replace_all = flag != edit.end() && flag->is_boolean() && flag->get<bool>();

    // With three occurrences and no replace_all the edit is missed with matches 3; with it, all
    // three are replaced and applied grows by 3.
    std::size_t count = count_occurrences(text, *old_text);
    if (count == 0) {
      missed.push_back({{"old", *old_text}, {"reason", "not found"}});
    } else if (count > 1 && !replace_all) {
      missed.push_back({{"hint", "include more surrounding context or set replace_all"},
                        {"matches", count},
                        {"old", *old_text},
                        {"reason", "multiple matches"}});
    } else {
      // Here count is 1 or replace_all is set, so replacing every occurrence is right in both
      // cases.
      text = replace_all_occurrences(text, *old_text, *new_text);
      applied += count;
    }
  }
  // One miss can cause another: if the first edit should have produced the text the second looks
  // for, both are listed.
  if (!missed.empty()) {
    return std::unexpected(ToolError::structured({{"error", "fs_patch not applied"},
                                                  {"hint",
                                                   "No changes were written. Fix the missed edits (old must match the "
                                                   "file exactly) and retry with the full edit "
                                                   "list."},
                                                  {"missed", std::move(missed)},
                                                  {"path", path}}));
  }

  // The limit applies to the finished text, so it can be tested only after the last edit and must
  // come before the write.
  auto is_agents_md = is_agents_md_path(ctx, path);
  if (!is_agents_md) return std::unexpected(ToolError::sandbox(is_agents_md.error()));
  if (*is_agents_md) {
    auto size_ok = check_agents_md_size(text);
    if (!size_ok) return std::unexpected(ToolError::invalid_args(size_ok.error()));
  }

  PNK_TRY_VOID(write_text_file(ctx.project_root, *target, text));
  // applied counts replacements, not edits: two edits that replace 1 and 3 occurrences give 4.
  return json{{"applied", applied}, {"path", path}};
}

ToolSpec fs_patch_spec() {
  // The handler does not rely on this schema: it checks old, new and a non-empty edits list
  // itself, and treats a missing replace_all as false, like the default here.
  json edit = {
      {"type", "object"},
      {"properties",
       {{"old", {{"type", "string"}, {"description", "Exact substring to find"}}},
        {"new", {{"type", "string"}, {"description", "Replacement text"}}},
        {"replace_all",
         {{"type", "boolean"},
          {"default", false},
          {"description", "Replace every occurrence; default replaces only when old is unique"}}}}},
      {"required", json::array({"old", "new"})},
  };
  json params = {
      {"type", "object"},
      {"properties",
       {{"path", {{"type", "string"}}}, {"edits", {{"type", "array"}, {"minItems", 1}, {"items", edit}}}}},
      {"required", json::array({"path", "edits"})},
  };
  return {.name = "fs_patch",
          .label = "局部修改文件",
          .description = "Apply exact substring replacements in a UTF-8 text file. Prefer over fs_write when fixing a session-scoped "
          "skill_run script_path or other large files: read once, patch locally, rerun skill_run with path. Each edit "
          "must match exactly once unless replace_all is true. Atomic: if any edit fails to match, NO changes are "
          "written and the error lists every missed edit.",
          .parameters = std::move(params),
          .handler = fs_patch,
          .plan = plan_write_path,
          .changed_paths = changed_arg_path};
}

}  // namespace pennorak::tools
