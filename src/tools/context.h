#pragma once
// What every tool handler and inline step receives for one call.
#include <filesystem>
#include <memory>
#include <string>

#include "core/file_locks.h"

namespace pennorak::core {
struct AppState;
}

namespace pennorak::tools {

// The per-turn scratch scope a call gets when its I/O plan asks for one.
struct TurnScope;
using TurnScopeHandle = std::shared_ptr<TurnScope>;

struct ToolContext {
  std::string session_id;          // owner of the call's file locks
  std::string scratch_session_id;  // names the session's scratch folders; empty without a turn
  std::string turn_id;             // empty without a turn
  std::string session_label;       // the session title shown in file_busy texts
  std::shared_ptr<core::AppState> app_state;
  core::FileLockRegistryHandle lock_registry;
  TurnScopeHandle turn_scope;
  std::filesystem::path project_root;  // absolute; every sandbox resolution starts here
  bool is_init_turn = false;
  bool agents_md_approved = false;

  bool has_turn_context() const { return !scratch_session_id.empty() && !turn_id.empty(); }
};

inline ToolContext with_turn_scope(const ToolContext& ctx, TurnScopeHandle scope) {
  ToolContext copy = ctx;
  copy.turn_scope = std::move(scope);
  return copy;
}

}  // namespace pennorak::tools
