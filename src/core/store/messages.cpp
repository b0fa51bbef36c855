/*
 * Keeps each session's messages in order by a seq number, adds new ones at the end or in the
 * middle, and hides old ones without deleting them. Appending takes the next free seq; placing
 * shifts later messages up to make room. Writes that belong together run in one Transaction, which
 * turns into a savepoint when the caller already has one open. The lists at the end read what is
 * not archived, while the numbering counts archived rows too.
 */
#include "core/store/messages.h"

#include "core/store/row_fields.h"
#include "core/store/sessions.h"
#include "util/result.h"
#include "util/time.h"
#include "util/uuid.h"

namespace pennorak::core {
namespace {

// Ends in a space so that callers can append a further condition or the ORDER BY directly. The
// session id is ?1, so added parameters start at ?2.
const std::string& active_messages_select() {
  static const std::string sql =
      "SELECT " + column_list(kMessageFields) + " FROM messages WHERE session_id = ?1 AND archived = 0 ";
  return sql;
}

// The row count is ignored, so an unknown session id is no error here.
std::expected<void, StoreError> touch_session(Db& db, const std::string& session_id, const std::string& now) {
  PNK_TRY(auto st, db.prepare("UPDATE sessions SET updated_at = ?1 WHERE id = ?2"));
  st.bind(1, now).bind(2, session_id);
  PNK_TRY_VOID(st.run());
  return {};
}

// Opens no transaction of its own; both callers have begun one, so a failure halfway undoes the
// earlier marks. An unknown id changes no row and is passed over, and an empty list does nothing.
std::expected<void, StoreError> mark_archived(Db& db, const std::vector<std::string>& message_ids) {
  for (const auto& id : message_ids) {
    // The statement returns to the cache at the end of each pass, so preparing it inside the loop
    // does not parse the SQL again.
    PNK_TRY(auto st, db.prepare("UPDATE messages SET archived = 1 WHERE id = ?1"));
    st.bind(1, id);
    PNK_TRY_VOID(st.run());
  }
  return {};
}

}  // namespace

std::expected<std::int64_t, StoreError> next_message_seq(Db& db, const std::string& session_id) {
  // MAX over no rows is NULL, which COALESCE turns into 0, so the first message gets 1. With seqs
  // 1, 2 and 5 the result is 6: gaps are not filled. The number is not reserved, so reading it and
  // inserting with it belong in one transaction.
  PNK_TRY(auto st, db.prepare("SELECT COALESCE(MAX(seq), 0) FROM messages WHERE session_id = ?1"));
  st.bind(1, session_id);
  PNK_TRY(bool row, st.step());
  if (!row) return 1;
  PNK_TRY(auto max_seq, st.int64(0));
  return max_seq + 1;
}

std::expected<Message, StoreError> append_message(Db& db, const std::string& session_id, const std::string& role,
                                                  const std::optional<std::string>& content,
                                                  const std::optional<std::string>& reasoning_content,
                                                  const std::optional<std::string>& tool_call_id,
                                                  const std::optional<std::string>& attachments_json,
                                                  const std::optional<std::string>& provider_state_json) {
  Message m;
  m.id = util::new_uuid_v4();
  // One commit for the seq, the row and the session's time.
  PNK_TRY(auto tx, Transaction::begin(db));
  // Read only after the transaction has begun: the write lock is then held, and two writers cannot
  // both pick the same seq.
  PNK_TRY(m.seq, next_message_seq(db, session_id));
  m.created_at = util::now_rfc3339();
  m.session_id = session_id;
  m.role = role;
  m.content = content;
  m.reasoning_content = reasoning_content;
  m.tool_call_id = tool_call_id;
  m.attachments_json = attachments_json;
  m.provider_state_json = provider_state_json;
  PNK_TRY_VOID(insert_row(db, "messages", m, kMessageFields));
  // Uses the message's own created_at, so the session's time and its newest message agree exactly.
  PNK_TRY_VOID(touch_session(db, session_id, m.created_at));
  PNK_TRY_VOID(tx.commit());
  return m;
}

namespace {

// Places a user message at seq, moving that seq and the later ones up by
// one, after hiding the given messages; all or nothing, so neither a gap in
// the numbering nor hidden history without its summary can remain.
std::expected<Message, StoreError> place_user_message(Db& db, const std::string& session_id,
                                                      const std::string& content, std::int64_t seq,
                                                      const std::vector<std::string>& archive_ids) {
  Message m;
  m.id = util::new_uuid_v4();
  m.created_at = util::now_rfc3339();
  m.session_id = session_id;
  m.role = "user";
  m.content = content;
  m.seq = seq;

  PNK_TRY(auto tx, Transaction::begin(db));
  // Archiving by id does not depend on seq, so the shift below cannot change which messages are
  // hidden.
  if (!archive_ids.empty()) PNK_TRY_VOID(mark_archived(db, archive_ids));
  // Must run before the insert, or the new row would be moved as well. Placing at 3 among 1, 2, 3,
  // 4 turns 3 and 4 into 4 and 5 and leaves 3 free. Archived rows are shifted too, which keeps one
  // numbering for the whole session.
  PNK_TRY(auto shift, db.prepare("UPDATE messages SET seq = seq + 1 WHERE session_id = ?1 AND seq >= ?2"));
  shift.bind(1, session_id).bind(2, seq);
  PNK_TRY_VOID(shift.run());
  PNK_TRY_VOID(insert_row(db, "messages", m, kMessageFields));
  PNK_TRY_VOID(touch_session(db, session_id, m.created_at));
  PNK_TRY_VOID(tx.commit());
  return m;
}

}  // namespace

std::expected<Message, StoreError> insert_user_message_at(Db& db, const std::string& session_id,
                                                          const std::string& content, std::int64_t seq) {
  // With no ids to archive, this is only the shift and the insert.
  return place_user_message(db, session_id, content, seq, {});
}

std::expected<void, StoreError> archive_messages_with_token_count(Db& db, const std::string& session_id,
                                                                  const std::vector<std::string>& message_ids,
                                                                  std::uint32_t token_count) {
  PNK_TRY(auto tx, Transaction::begin(db));
  PNK_TRY_VOID(mark_archived(db, message_ids));
  // Comes after the marks, so a missing session is noticed late; the early return then rolls the
  // marks back.
  PNK_TRY_VOID(set_last_token_count(db, session_id, token_count));
  PNK_TRY_VOID(tx.commit());
  return {};
}

std::expected<Message, StoreError> archive_messages_and_insert_summary(Db& db, const std::string& session_id,
                                                                       const std::vector<std::string>& message_ids,
                                                                       const std::string& summary_content,
                                                                       std::int64_t seq) {
  // The summary is stored with the role "user", like any message placed this way, and nothing in
  // the row set here tells it apart.
  return place_user_message(db, session_id, summary_content, seq, message_ids);
}

std::expected<std::vector<Message>, StoreError> list_active_messages(Db& db, const std::string& session_id) {
  PNK_TRY(auto st, db.prepare(active_messages_select() + "ORDER BY seq ASC"));
  st.bind(1, session_id);
  // One unreadable row fails the whole list, so a caller never gets a history with a message
  // silently left out.
  return collect_rows<Message>(st, row_reader(kMessageFields));
}

std::expected<std::vector<Message>, StoreError> list_active_messages_after(Db& db, const std::string& session_id,
                                                                        std::int64_t seq) {
  // The bound is exclusive: passing the seq of the last message already seen returns only newer
  // ones, and an empty list when there are none.
  PNK_TRY(auto st, db.prepare(active_messages_select() + "AND seq > ?2 ORDER BY seq ASC"));
  st.bind(1, session_id).bind(2, seq);
  return collect_rows<Message>(st, row_reader(kMessageFields));
}

}  // namespace pennorak::core
