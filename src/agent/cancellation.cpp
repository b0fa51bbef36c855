/*
 * Closes the calls a cancelled turn leaves open and, at the turn's end, clears its scratch folder
 * and sends the event. finalize_cancelled_step checks the flag, drops the pending question and
 * picks out the calls still without a result. cancel_remaining_tool_calls then gives each of those
 * the cancelled result and adds its size to growth. Ending the turn is a separate call, made
 * through emit_turn_cancelled.
 */
#include "agent/cancellation.h"

#include <system_error>

#include "agent/compaction.h"
#include "agent/emit.h"
#include "agent/loop_tool_batch.h"
#include "core/sandbox.h"
#include "core/scratch.h"
#include "core/store/clarify.h"
#include "core/store/tool_calls.h"
#include "core/store_access.h"

namespace pennorak::agent {
namespace {

// Removes the session's script scratch folder, but only when it really lies
// inside the project (a linked .cache must not send the removal elsewhere).
void remove_skill_run_scratch(const std::filesystem::path& project_root, const std::string& session_id,
                              const std::string& turn_id) {
  // The turn id serves only this guard; the folder is found by the session id.
  if (session_id.empty() || turn_id.empty()) return;
  std::error_code ec;
  auto root = std::filesystem::canonical(project_root, ec);
  if (ec) return;
  auto dir = root / core::skill_run_scratch_dir(session_id);
  // Only the parent is resolved. Resolving the folder too would follow a link in its place, and
  // the link test below could no longer see it. A missing parent ends the removal here.
  auto parent = std::filesystem::canonical(dir.parent_path(), ec);
  if (ec || !core::lies_within(root, parent)) return;
  auto target = parent / dir.filename();
  // A link goes by itself; what it points at stays.
  if (std::filesystem::is_symlink(target, ec)) {
    std::filesystem::remove(target, ec);
    return;
  }
  // A failure is dropped on purpose of the error code, so the turn's end is still announced when
  // files remain.
  std::filesystem::remove_all(target, ec);
}

}  // namespace

void emit_turn_cancelled(core::AppHandle* app, const std::filesystem::path& project_root,
                         const std::string& session_id, const std::string& turn_id) {
  remove_skill_run_scratch(project_root, session_id, turn_id);
  emit_event(app, TurnCancelledEvent{session_id, turn_id});
}

std::expected<void, std::string> cancel_remaining_tool_calls(core::AppHandle* app, core::AppState& state,
                                                             const std::string& session_id,
                                                             const std::string& turn_id,
                                                             std::span<const PreparedToolCall* const> calls,
                                                             std::vector<ChatMessage>& history,
                                                             std::uint32_t& growth) {
  const std::string result(kCancelledResult);
  // Calls are closed in order and the first failure returns at once, so earlier calls keep their
  // results and later ones stay open.
  for (const PreparedToolCall* call : calls) {
    emit_tool_call(app, session_id, turn_id, *call, call->args, "running");
    PNK_TRY_VOID(finish_tool_call(state, app, session_id, turn_id, *call, true, result, 0, {}, history));
    // The last history entry is counted as the reply just written.
    if (!history.empty()) growth = saturating_add_u32(growth, estimate_message_tokens(history.back()));
  }
  return {};
}

std::expected<StepCancel, std::string> finalize_cancelled_step(core::AppHandle* app, core::AppState& state,
                                                               const std::string& session_id,
                                                               const std::string& turn_id, std::size_t calls_from_here,
                                                               std::span<const PreparedToolCall* const> open_calls,
                                                               std::vector<ChatMessage>& history,
                                                               std::uint32_t& growth, const util::CancelFlag& cancel) {
  // A turn without a flag counts as not cancelled.
  if (!cancel || !cancel->is_cancelled()) return StepCancel::NotCancelled;
  if (calls_from_here == 0) return StepCancel::Cancelled;
  // The question is dropped and the results are looked up in one store access, so no answer can
  // come in between. With calls a, b and c open and b answered meanwhile, a and c are left to
  // close. The pointers still refer to the caller's calls.
  PNK_TRY(auto still_open,
          core::with_store(state, [&](core::Db& db) -> TextResult<std::vector<const PreparedToolCall*>> {
            PNK_TRY_VOID(core::as_text(core::delete_clarify_pending(db, session_id)));
            // A question the user dismissed meanwhile already has its reply.
            std::vector<const PreparedToolCall*> open;
            for (const PreparedToolCall* call : open_calls) {
              PNK_TRY(bool answered, core::as_text(core::tool_call_has_result(db, call->id)));
              if (!answered) open.push_back(call);
            }
            return open;
          }));
  // Runs after the store access has ended, since finish_tool_call is handed the state itself.
  PNK_TRY_VOID(cancel_remaining_tool_calls(app, state, session_id, turn_id, still_open, history, growth));
  return StepCancel::Cancelled;
}

}  // namespace pennorak::agent
