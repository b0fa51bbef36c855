/*
 * Parks a conversation on a question to the user and later closes it with the answer.
 * pause_on_clarify rewrites the tool call and inserts the waiting row; close_clarify_pending takes
 * that row away, stores the result on the same call and appends a tool message. The pending row is
 * the link between the two: it holds the tool call id that the closing step needs. Both run inside
 * a Transaction declared first, so an early return on error undoes whatever was written before it.
 */
#include "core/store/clarify.h"

#include "core/store/messages.h"
#include "core/store/row_fields.h"
#include "core/store/tool_calls.h"

#include "util/result.h"
#include "util/time.h"

namespace pennorak::core {
namespace {

// Runs an update of one tool call; "tool call not found" when no row changed.
std::expected<void, std::string> update_tool_call(Db& db, const char* sql, const std::string& value,
                                                  const std::string& tool_call_id) {
  // The SQL must take the new value as ?1 and the call id as ?2. SQLite counts matched rows even
  // when the value stays the same, so 0 means the id is missing, not that nothing differed.
  auto st = db.prepare(sql);
  if (!st) return std::unexpected(st.error().text());
  st->bind(1, value).bind(2, tool_call_id);
  auto changed = st->run();
  if (!changed) return std::unexpected(changed.error().text());
  if (*changed == 0) return std::unexpected(std::string(kToolCallNotFoundText));
  return {};
}

}  // namespace

std::expected<std::optional<ClarifyPendingRecord>, StoreError> get_clarify_pending(Db& db,
                                                                                   const std::string& session_id) {
  // Built once, so each call passes identical text and can reuse the cached statement. The column
  // list and the row reader come from the same field table, which keeps column order and reading
  // order in step.
  static const std::string sql =
      "SELECT " + column_list(kClarifyPendingFields) + " FROM clarify_pending WHERE session_id = ?1";
  PNK_TRY(auto st, db.prepare(sql));
  st.bind(1, session_id);
  return first_row<ClarifyPendingRecord>(st, row_reader(kClarifyPendingFields));
}

std::expected<ClarifyPendingRecord, StoreError> insert_clarify_pending(Db& db, const std::string& session_id,
                                                                       const std::string& turn_id,
                                                                       const std::string& tool_call_id,
                                                                       const std::string& question_json) {
  // The record returned is the one written, creation time included, so the caller needs no second
  // read.
  ClarifyPendingRecord r{session_id, turn_id, tool_call_id, question_json, util::now_rfc3339()};
  PNK_TRY_VOID(insert_row(db, "clarify_pending", r, kClarifyPendingFields));
  return r;
}

std::expected<std::int64_t, StoreError> delete_clarify_pending(Db& db, const std::string& session_id) {
  // A session with nothing waiting gives 0 rather than an error; close_clarify_pending relies on
  // that difference.
  PNK_TRY(auto st, db.prepare("DELETE FROM clarify_pending WHERE session_id = ?1"));
  st.bind(1, session_id);
  return st.run();
}

std::expected<ClarifyPendingRecord, std::string> pause_on_clarify(Db& db, const std::string& session_id,
                                                                  const std::string& turn_id,
                                                                  const std::string& tool_call_id,
                                                                  const std::string& question_json) {
  // One transaction: a call marked "awaiting_user" without a waiting
  // question could never be answered or cancelled.
  auto tx = Transaction::begin(db);
  if (!tx) return std::unexpected(tx.error().text());
  // The first update also proves that the call exists: an unknown id ends the pause here, before a
  // question is recorded.
  PNK_TRY_VOID(update_tool_call(db, "UPDATE tool_calls SET args_json = ?1 WHERE id = ?2", question_json, tool_call_id));
  PNK_TRY_VOID(update_tool_call(db, "UPDATE tool_calls SET status = ?1 WHERE id = ?2", kToolCallAwaitingUser,
                                tool_call_id));
  // If the session already has a waiting question this insert fails, and the rollback restores the
  // call's old arguments and status.
  auto record = insert_clarify_pending(db, session_id, turn_id, tool_call_id, question_json);
  if (!record) return std::unexpected(record.error().text());
  if (auto c = tx->commit(); !c) return std::unexpected(c.error().text());
  return std::move(record).value();
}

std::expected<std::optional<ClarifyPendingRecord>, std::string> close_clarify_pending(Db& db,
                                                                                     const std::string& session_id,
                                                                                     const std::string& result_json) {
  // One transaction: a question gone without its result (or the reverse)
  // leaves a call the model never sees answered.
  auto tx = Transaction::begin(db);
  if (!tx) return std::unexpected(tx.error().text());
  // Read after the transaction has begun, so no other connection can close the same question
  // between this read and the delete.
  auto pending = get_clarify_pending(db, session_id);
  if (!pending) return std::unexpected(pending.error().text());
  if (!*pending) return std::optional<ClarifyPendingRecord>();
  auto deleted = delete_clarify_pending(db, session_id);
  if (!deleted) return std::unexpected(deleted.error().text());
  // Only the caller that really removed the row goes on to write a result, so one question cannot
  // get two answers.
  if (*deleted == 0) return std::optional<ClarifyPendingRecord>();
  auto updated = set_tool_call_result(db, (*pending)->tool_call_id, result_json, "done", 0);
  if (!updated) return std::unexpected(updated.error().text());
  // append_message opens its own Transaction, which becomes a savepoint here; its commit lasts
  // only if the commit below succeeds.
  auto message = append_message(db, session_id, "tool", result_json, std::nullopt, (*pending)->tool_call_id,
                                std::nullopt, std::nullopt);
  if (!message) return std::unexpected(message.error().text());
  if (auto c = tx->commit(); !c) return std::unexpected(c.error().text());
  return std::move(*pending);
}

}  // namespace pennorak::core
