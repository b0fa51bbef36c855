#pragma once
// Which project paths a tool call reads and writes, worked out from its raw
// arguments before the tool runs, so the turn can lock them first; and the
// per-call scope through which a running script locks further files.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/file_locks.h"
#include "tools/context.h"
#include "tools/registry.h"
#include "tools/tool_error.h"
#include "util/poison_mutex.h"

namespace pennorak::tools {

struct IoPlan {
  // In the order the tool's rule adds them; a path may occur more than once.
  std::vector<core::PlannedPath> paths;
  // How each path text was resolved, for the handler to reuse.
  std::vector<core::PathResolution> resolutions;
  bool needs_turn_scope = false;  // only skill_run
};

// The plan of one call, by the rule of the tool's entry. Every path is a
// lock key from resolve_project_path (project-relative, "/" separators, "."
// for the root) and its owner_id is ctx.project_id. Reads file metadata
// only.
//
// Failures refuse the whole call before anything is locked: InvalidArgs
// "{key} required" and the derived-path texts, Sandbox for a refused path,
// Execution "io_plan missing for tool: {name}" for a name not in the
// registry. Arguments that are not an object count as an object without keys.
std::expected<IoPlan, ToolError> plan_tool_io(const ToolRegistry& registry, const ToolContext& ctx,
                                              std::string_view name, const nlohmann::json& args);
// The same for an entry already found.
std::expected<IoPlan, ToolError> plan_tool_io(const ToolSpec& spec, const ToolContext& ctx,
                                              const nlohmann::json& args);
// What plan_tool_io answers for a name not in the registry.
ToolError missing_plan_error(std::string_view name);

using PlanStep = std::expected<void, ToolError>;

// Builds one call's plan; each entry's rule calls these.
class Planner {
 public:
  Planner(const ToolContext& ctx, const nlohmann::json& args);

  const ToolContext& ctx() const { return ctx_; }
  IoPlan& plan() { return plan_; }

  // The argument under `key` when it is a string / present, else null.
  const std::string* str(std::string_view key) const;
  const nlohmann::json* value(std::string_view key) const;

  PlanStep push(std::string_view text, core::IoAccess access);
  // The string argument `key`; InvalidArgs "{key} required" without it.
  PlanStep required(std::string_view key, core::IoAccess access);
  PlanStep optional(std::string_view key, core::IoAccess access);
  // Every string of the array argument `key` as a read.
  PlanStep path_array_reads(std::string_view key);

 private:
  const ToolContext& ctx_;
  const nlohmann::json& args_;
  IoPlan plan_;
};

// Rules many tools share.
PlanStep plan_read_path(Planner& p);            // path: read
PlanStep plan_write_path(Planner& p);           // path: write
PlanStep plan_read_path_write_out(Planner& p);  // path: read; out_path: write
PlanStep plan_read_image_paths(Planner& p);     // every string of paths: read

// The last component of a path text, after its last "/" or "\".
std::string_view final_component(std::string_view text);
// Extension of a file name: after its last dot; a name whose only dot is
// its first character (".env") has none.
std::optional<std::string_view> extension_of(std::string_view name);

// Hashes path keys with keys drawn at random per set, so the model cannot
// pick names that all land in one bucket.
struct SeededPathHash {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
  static SeededPathHash random();
  std::size_t operator()(const std::string& key) const;
};

using ScriptLockedPaths = std::unordered_set<std::string, SeededPathHash>;

// What the script runtime of one skill_run call resolves, locks and guards
// with. Shared: the call's context holds one reference, a running script
// more.
struct TurnScope {
  std::filesystem::path project_root;
  std::string project_id;
  std::string session_id;
  std::string turn_id;
  std::string session_label;
  core::FileLockRegistryHandle lock_registry;
  core::HeldFileLocks held_locks;  // the turn's list; guards stay until the turn ends
  util::PoisonMutex<ScriptLockedPaths> script_locked_paths;
  bool is_init_turn = false;
  bool agents_md_approved = false;
};

// A fresh scope for the call of ctx, with the turn's held locks and an
// empty script_locked_paths set, already in its shared holder (the mutex
// inside cannot move).
TurnScopeHandle new_turn_scope(const ToolContext& ctx, core::HeldFileLocks held_locks);

// "doc" -> "docx", "xls" -> "xlsx", "ppt" -> "pptx" in any ASCII letter
// case; anything else (a leading dot and the empty text included) nothing.
std::optional<std::string_view> legacy_ooxml_extension(std::string_view extension);

// The output file of markdown_to_html for its out_path, or the refusal text
// for a path inside the script scratch area.
std::expected<std::string, std::string> refuse_skill_run_output(std::string_view out_path);

// The normalised image download folder (default "images") for the `dir`
// argument when it is a string, or InvalidArgs.
std::expected<std::string, ToolError> validate_download_dir(std::optional<std::string_view> dir);

}  // namespace pennorak::tools
