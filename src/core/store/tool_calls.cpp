/*
 * Stores tool calls and takes them from "running" to a stored result. A call is inserted without a
 * result, and one later update fills in its result, status and duration. Calls are tied to a
 * session only through their message, so the listings and the sweep for abandoned calls join with
 * the messages table. The sweep goes through the same result update as a call that ended normally,
 * then appends the tool message that answers the call, all inside one transaction.
 */
#include "core/store/tool_calls.h"

#include "core/store/messages.h"
#include "core/store/row_fields.h"
#include "util/result.h"
#include "util/time.h"

namespace pennorak::core {
namespace {

// The calls made by one session's messages; each caller adds its order.
const std::string& session_tool_calls_select() {
  // Ends right after the session condition, so a caller may append either "AND ..." or an ORDER
  // BY. Parameter ?1 is taken by the session id, and a caller's own parameters start at ?2.
  static const std::string sql = "SELECT " + column_list(kToolCallFields, "tc") +
                                 " FROM tool_calls tc JOIN messages m ON m.id = tc.message_id "
                                 "WHERE m.session_id = ?1 ";
  return sql;
}

}  // namespace

std::expected<ToolCallRecord, StoreError> insert_tool_call(Db& db, const std::string& message_id,
                                                           const std::string& id, const std::string& name,
                                                           const std::string& args_json) {
  // The absent result is what tool_call_has_result tests for. The record returned is the one
  // written, so the caller sees the stored time without reading the row back.
  ToolCallRecord r{id, message_id, name, args_json, std::nullopt, kToolCallRunning, 0, util::now_rfc3339()};
  PNK_TRY_VOID(insert_row(db, "tool_calls", r, kToolCallFields));
  return r;
}

std::expected<std::int64_t, StoreError> set_tool_call_result(Db& db, const std::string& id,
                                                             const std::string& result_json, const std::string& status,
                                                             std::int64_t duration_ms) {
  // The current status is not looked at: a second update of the same id replaces the earlier
  // result. A caller that must not overwrite asks tool_call_has_result first.
  PNK_TRY(auto st, db.prepare("UPDATE tool_calls SET result_json = ?1, status = ?2, duration_ms = ?3 WHERE id = ?4"));
  st.bind(1, result_json).bind(2, status).bind(3, duration_ms).bind(4, id);
  return st.run();
}

std::expected<bool, StoreError> tool_call_id_exists(Db& db, const std::string& id) {
  PNK_TRY(auto st, db.prepare("SELECT 1 FROM tool_calls WHERE id = ?1 LIMIT 1"));
  st.bind(1, id);
  return st.step();
}

std::expected<bool, StoreError> tool_call_has_result(Db& db, const std::string& id) {
  PNK_TRY(auto st, db.prepare("SELECT 1 FROM tool_calls WHERE id = ?1 AND result_json IS NOT NULL LIMIT 1"));
  st.bind(1, id);
  return st.step();
}

std::expected<std::vector<ToolCallRecord>, StoreError> list_session_tool_calls(Db& db, const std::string& session_id) {
  // Calls made by one message share its seq, so rowid settles their order.
  PNK_TRY(auto st, db.prepare(session_tool_calls_select() + "ORDER BY m.seq ASC, tc.rowid ASC"));
  st.bind(1, session_id);
  return collect_rows<ToolCallRecord>(st, row_reader(kToolCallFields));
}

std::expected<std::int64_t, StoreError> close_abandoned_tool_calls(Db& db,
                                                                   const std::optional<std::string>& session_id) {
  // Begun before the select, so the list of open calls and the writes based on it belong to one
  // transaction. Any failure below returns before the commit.
  PNK_TRY(auto tx, Transaction::begin(db));
  // With no session given, ?1 is null and the first half of the OR lets all sessions through.
  PNK_TRY(auto st, db.prepare("SELECT tc.id, m.session_id FROM tool_calls tc JOIN messages m ON m.id = tc.message_id "
                              "WHERE tc.status = 'running' AND (?1 IS NULL OR m.session_id = ?1) "
                              "AND m.session_id NOT IN (SELECT session_id FROM clarify_pending) "
                              "ORDER BY m.session_id, m.seq ASC, tc.rowid ASC"));
  st.bind(1, session_id);
  // The calls are collected first and changed afterwards, because the loop below updates
  // tool_calls and adds messages, the very tables this select is still stepping through.
  std::vector<std::pair<std::string, std::string>> open_calls;
  for (;;) {
    PNK_TRY(bool row, st.step());
    if (!row) break;
    PNK_TRY(auto id, st.text(0));
    PNK_TRY(auto session, st.text(1));
    open_calls.emplace_back(std::move(id), std::move(session));
  }
  const std::string result = kToolCallCancelledResult;
  // Follows the select's order, so replies are appended in the order the calls were made: a
  // message that left calls A and B open gets the reply to A, then the one to B.
  for (const auto& [id, session] : open_calls) {
    PNK_TRY_VOID(set_tool_call_result(db, id, result, "done", 0));
    PNK_TRY_VOID(append_message(db, session, "tool", result, std::nullopt, id, std::nullopt, std::nullopt));
  }
  PNK_TRY_VOID(tx.commit());
  return static_cast<std::int64_t>(open_calls.size());
}

std::expected<std::vector<ToolCallRecord>, StoreError> list_active_tool_calls_after(Db& db,
                                                                               const std::string& session_id,
                                                                               std::int64_t seq) {
  // The bound is exclusive: with seq 7, the calls of message 7 are left out and those of message 8
  // are the first that can appear.
  PNK_TRY(auto st, db.prepare(session_tool_calls_select() +
                              "AND m.archived = 0 AND m.seq > ?2 ORDER BY m.seq ASC, tc.rowid ASC"));
  st.bind(1, session_id).bind(2, seq);
  return collect_rows<ToolCallRecord>(st, row_reader(kToolCallFields));
}

}  // namespace pennorak::core
