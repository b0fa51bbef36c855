/*
 * Keeps the state of the script run on the current thread and resolves the paths the script reads
 * and writes. The host installs the scope and cancel flag first; host functions then consult them
 * and record written paths, which are taken or cleared at the end. Locking a write works on the
 * TurnScope passed in, not on the thread's cells.
 */
#include "tools/runtime/host_context.h"

#include "core/sandbox.h"
#include "tools/agents_md_guard.h"
#include "tools/io_plan.h"

namespace pennorak::tools::runtime {
namespace {

struct ScriptHostContext {
  RunCancelFlag cancel;
  ScriptWriteScopeHandle scope;
  std::vector<std::string> written;
};

// One instance per thread, created on first use. A flag or scope installed on one thread is
// invisible to another, so setters must run on the script's own thread.
ScriptHostContext& cells() {
  thread_local ScriptHostContext c;
  return c;
}

}  // namespace

void set_script_write_scope(ScriptWriteScopeHandle scope) { cells().scope = std::move(scope); }
void set_script_cancel_flag(RunCancelFlag flag) { cells().cancel = std::move(flag); }
const ScriptWriteScopeHandle& script_write_scope() { return cells().scope; }

// Without an installed flag a run counts as not cancelled.
bool script_cancelled() {
  const auto& c = cells().cancel;
  return c && c->load();
}

std::expected<std::filesystem::path, std::string> script_read_path(const std::filesystem::path& root,
                                                                   std::string_view path) {
  auto resolved = core::resolve_read_path(root, path);
  if (resolved) return *resolved;
  // Judges the path as a write target would be. If that says it escapes, its refusal replaces the
  // "not found" kind of error; otherwise the first error stands.
  if (resolved.error().kind != core::SandboxErrorKind::EscapesSandbox)
    if (auto placed = core::resolve_write_path(root, path);
        !placed && placed.error().kind == core::SandboxErrorKind::EscapesSandbox)
      return std::unexpected(placed.error().text());
  return std::unexpected(resolved.error().text());
}

std::expected<ScriptWriteTarget, std::string> script_write_locked(TurnScope& scope, std::string_view path) {
  auto guard = guard_agents_md_write(scope.project_root, path, scope.is_init_turn, scope.agents_md_approved,
                                     std::nullopt);
  if (!guard) return std::unexpected(guard.error());
  auto key = core::resolve_project_path(scope.project_root, path);
  if (!key) return std::unexpected(key.error().text());
  // The key "." stands for the root, which is used directly so that no trailing "/." enters the
  // path.
  ScriptWriteTarget target{*key, *key == "." ? scope.project_root : scope.project_root / *key};

  // The set stays locked until return, so two calls for the same key cannot both find it absent
  // and both acquire the file lock.
  auto locked = scope.script_locked_paths.lock();
  if (!locked) return std::unexpected(locked.error());
  if ((*locked)->contains(*key)) return target;
  auto lock = core::acquire_script_file_locks(scope.lock_registry, scope.project_id, scope.session_id, scope.turn_id,
                                              scope.session_label, *key);
  if (!lock) return std::unexpected(lock.error().message);
  if (!scope.held_locks) return std::unexpected(std::string(util::kPoisonedLockText));
  // The key enters the set only after the turn has kept the lock; after a failure the next write
  // tries the whole sequence again.
  auto kept = core::keep_turn_file_locks(*scope.held_locks, std::move(*lock));
  if (!kept) return std::unexpected(kept.error());
  (*locked)->insert(*key);
  return target;
}

// Stores forward slashes, so "out\a.png" is listed as "out/a.png". Repeated writes stay as
// repeated entries.
void record_written_path(std::string_view path) {
  std::string p(path);
  for (auto& c : p)
    if (c == '\\') c = '/';
  cells().written.push_back(std::move(p));
}

// Hands the list over and leaves an empty one, so a later run on this thread does not report these
// paths.
std::vector<std::string> take_script_written_paths() { return std::exchange(cells().written, {}); }
void clear_script_written_paths() { cells().written.clear(); }

}  // namespace pennorak::tools::runtime
