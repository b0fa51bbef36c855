#pragma once
// The per-thread state of one script run, reachable from the host
// functions: the run's cancel flag, how its writes are guarded and locked,
// and the paths the script wrote.
#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tools/context.h"

namespace pennorak::tools::runtime {

inline constexpr const char* kScriptCancelledText = "script cancelled by host";

using RunCancelFlag = std::shared_ptr<std::atomic<bool>>;

// A file to write, as one resolution gave it: the project key (also the
// lock key) and the absolute path inside the project that is written.
struct ScriptWriteTarget {
  std::string key;
  std::filesystem::path path;
};

// What a run inside a turn holds for its writes: the AGENTS.md flags of the
// turn and how a path is checked and locked (in the script host, a request
// to the program that holds the turn's locks).
struct ScriptWriteScope {
  bool is_init_turn = false;
  bool agents_md_approved = false;
  std::function<std::expected<ScriptWriteTarget, std::string>(std::string_view path)> lock;
};
using ScriptWriteScopeHandle = std::shared_ptr<ScriptWriteScope>;

// Installs (or, with null, clears) a cell of the calling thread.
void set_script_write_scope(ScriptWriteScopeHandle scope);
void set_script_cancel_flag(RunCancelFlag flag);
const ScriptWriteScopeHandle& script_write_scope();

// True when the run installed on this thread has been given up.
bool script_cancelled();

// The AGENTS.md guard with the scope's flags, the sandbox, and the turn's
// write lock on the path (once per key and turn). The target is the path
// that was locked, so the write cannot land elsewhere.
std::expected<ScriptWriteTarget, std::string> script_write_locked(TurnScope& scope, std::string_view path);

// The existing file a script reads, resolved inside the project root. One
// that cannot be found is judged where it would be, as the file tools judge
// it: outside the project or in a fenced folder it is refused as one there
// is, so no answer tells which files exist elsewhere.
std::expected<std::filesystem::path, std::string> script_read_path(const std::filesystem::path& root,
                                                                   std::string_view path);

void record_written_path(std::string_view path);
std::vector<std::string> take_script_written_paths();
void clear_script_written_paths();

}  // namespace pennorak::tools::runtime
