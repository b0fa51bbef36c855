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
#include "tools/tool_error.h"
#include "util/poison_mutex.h"

namespace pennorak::tools {

struct IoPlan {
  // In the order the tool's rule adds them; a path may occur more than once.
  std::vector<core::PlannedPath> paths;
  bool needs_turn_scope = false;  // only skill_run
};

// The plan of one call. Every path is a lock key from resolve_project_path
// (project-relative, "/" separators, "." for the root) and its owner_id is
// ctx.session_id; acquire_file_locks takes the owner of the locks (the
// project id) as its own argument. Reads file metadata only.
//
// Failures refuse the whole call before anything is locked: InvalidArgs
// "{key} required" and the derived-path texts, Sandbox for a refused path,
// Execution "io_plan missing for tool: {name}" for a name without a rule.
// Arguments that are not an object count as an object without keys.
std::expected<IoPlan, ToolError> plan_tool_io(const ToolContext& ctx, std::string_view name,
                                              const nlohmann::json& args);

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
  std::string session_id;
  std::string scratch_session_id;
  std::string turn_id;
  std::string session_label;
  core::FileLockRegistryHandle lock_registry;
  core::HeldFileLocks held_locks;  // the turn's list; guards stay until the turn ends
  util::PoisonMutex<ScriptLockedPaths> script_locked_paths;
  bool is_init_turn = false;
  bool agents_md_approved = false;
};

// A fresh scope with an empty script_locked_paths set, already in its
// shared holder (the mutex inside cannot move).
TurnScopeHandle new_turn_scope(core::FileLockRegistryHandle lock_registry, core::HeldFileLocks held_locks,
                               const std::filesystem::path& project_root, std::string session_id,
                               std::string scratch_session_id, std::string turn_id, std::string session_label,
                               bool is_init_turn, bool agents_md_approved);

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
