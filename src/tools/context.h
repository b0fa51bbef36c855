#pragma once
// What every tool handler receives for one call: the project and turn it
// runs in, the turn's cancel flag, a sink for its events, and what the
// session lends it (its model, the shell, the web-search key).
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/app_handle.h"
#include "core/file_locks.h"
#include "core/model_catalog.h"
#include "core/sandbox.h"
#include "core/work_pool.h"
#include "util/cancel.h"

namespace pennorak::core {
struct AppState;
}

namespace pennorak::tools {

// The per-turn scratch scope a call gets when its I/O plan asks for one.
struct TurnScope;
using TurnScopeHandle = std::shared_ptr<TurnScope>;
struct IoPlan;

class VisionModel;

// Receives one agent event (a JSON object with its "type") for the page.
using ToolEventSink = std::function<void(const nlohmann::json& event)>;

struct ToolContext {
  std::string project_id;     // owner of the call's file locks
  std::string session_id;     // names the session's scratch folders; empty without a turn
  std::string turn_id;        // empty without a turn
  std::string session_label;  // the session title shown in file_busy texts
  std::shared_ptr<core::AppState> app_state;
  core::FileLockRegistryHandle lock_registry;
  TurnScopeHandle turn_scope;
  std::filesystem::path project_root;  // absolute; every sandbox resolution starts here
  bool is_init_turn = false;
  bool agents_md_approved = false;

  // The turn's cancel flag; long work checks it in its loops and while it
  // waits on a child process. Null: the call cannot be cancelled.
  util::CancelFlag cancel;
  ToolEventSink events;                  // unset: events are dropped
  core::ModelId model = core::ModelId::Mock;  // the session's model
  std::shared_ptr<VisionModel> vision;   // the session's model for image questions; null without one
  core::AppHandle* app = nullptr;        // the shell (print view, events); null in tests
  // The threads the call's work may fan out on (bound by dispatch_tool);
  // null: the work runs on the call's own thread.
  std::shared_ptr<core::WorkPool> work_pool;
  std::optional<std::string> web_search_key;
  // The plan the call was locked by (tools/io_plan.h); null without one.
  const IoPlan* plan = nullptr;

  // resolve_read_path / resolve_write_path under the project root; a text
  // the plan already resolved the same way is not resolved again.
  core::SandboxResult<std::filesystem::path> read_path(std::string_view text) const;
  core::SandboxResult<std::filesystem::path> write_path(std::string_view text) const;
  // resolve_project_path under the project root, or the plan's key for it.
  core::SandboxResult<std::string> project_key(std::string_view text) const;

  bool has_turn_context() const { return !session_id.empty() && !turn_id.empty(); }
  bool cancelled() const { return cancel && cancel->is_cancelled(); }
  void emit(const nlohmann::json& event) const {
    if (events) events(event);
  }
};

inline ToolContext with_turn_scope(const ToolContext& ctx, TurnScopeHandle scope) {
  ToolContext copy = ctx;
  copy.turn_scope = std::move(scope);
  return copy;
}

}  // namespace pennorak::tools
