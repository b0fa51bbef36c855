/*
 * Stores sessions and the state around them: settings, titles, the last token count and deletion.
 * Whole rows are read through kSessionFields, while updates name just the columns they change. A
 * generated title takes two calls, claim_llm_title first and apply_llm_title after it, and a title
 * edit through update_session_settings blocks both. Functions that change a session either report
 * a missing one as session_not_found or return false when no row matched.
 */
#include "core/store/sessions.h"

#include "core/store/row_fields.h"

#include "util/result.h"
#include "util/time.h"
#include "util/uuid.h"

namespace pennorak::core {
namespace {

const std::string& session_select() {
  static const std::string sql = "SELECT " + column_list(kSessionFields) + " FROM sessions ";
  return sql;
}

}  // namespace

std::expected<std::optional<Session>, StoreError> get_session(Db& db, const std::string& id) {
  PNK_TRY(auto st, db.prepare(session_select() + "WHERE id = ?1"));
  st.bind(1, id);
  return first_row<Session>(st, row_reader(kSessionFields));
}

std::expected<std::vector<Session>, StoreError> list_project_sessions(Db& db, const std::string& project_id) {
  PNK_TRY(auto st, db.prepare(session_select() + "WHERE project_id = ?1 ORDER BY updated_at DESC"));
  st.bind(1, project_id);
  return collect_rows<Session>(st, row_reader(kSessionFields));
}

std::expected<bool, StoreError> session_has_conversation(Db& db, const std::string& session_id) {
  PNK_TRY(auto st, db.prepare("SELECT 1 FROM messages WHERE session_id = ?1 AND role IN ('user', 'assistant') "
                              "LIMIT 1"));
  st.bind(1, session_id);
  // A step that yields a row is the answer; LIMIT 1 stops at the first match.
  return st.step();
}

std::expected<std::optional<std::uint32_t>, StoreError> get_last_token_count(Db& db, const std::string& session_id) {
  PNK_TRY(auto st, db.prepare("SELECT last_token_count FROM sessions WHERE id = ?1"));
  st.bind(1, session_id);
  PNK_TRY(bool row, st.step());
  // No row means no such session, which gives the same absent value as a session without a count.
  if (!row) return std::optional<std::uint32_t>();
  return st.optional_u32(0);
}

std::expected<Session, StoreError> insert_session(Db& db, const std::string& project_id, const std::string& title,
                                                  const std::string& model, bool thinking_enabled,
                                                  const std::string& thinking_effort) {
  // One reading of the clock serves both columns, so a new session starts with created_at equal to
  // updated_at.
  std::string now = util::now_rfc3339();
  // The values follow the declaration order of Session; the two closing false values are
  // autotitle_llm_done and title_user_edited.
  Session s{util::new_uuid_v4(), project_id, title, model, thinking_enabled, thinking_effort, now, now, false, false};
  PNK_TRY_VOID(insert_row(db, "sessions", s, kSessionFields));
  return s;
}

// Loads the row, lays the given arguments over it and writes it back; an absent argument keeps the
// stored value.
std::expected<Session, StoreError> update_session_settings(Db& db, const std::string& session_id,
                                                           const std::optional<std::string>& title,
                                                           const std::optional<std::string>& model,
                                                           std::optional<bool> thinking_enabled,
                                                           const std::optional<std::string>& thinking_effort) {
  PNK_TRY(auto found, get_session(db, session_id));
  if (!found) return std::unexpected(StoreError::session_not_found());
  Session s = std::move(*found);
  PNK_TRY(bool has_conversation, session_has_conversation(db, session_id));

  // Values are compared, not just their presence, so a caller may send back unchanged settings.
  // With messages stored and model "a", sending "a" and a new title succeeds; sending "b" fails
  // before any write, so the title stays too.
  bool model_changes = model && *model != s.model;
  bool thinking_changes = thinking_enabled && *thinking_enabled != s.thinking_enabled;
  bool effort_changes = thinking_effort && *thinking_effort != s.thinking_effort;
  if (has_conversation && (model_changes || thinking_changes || effort_changes)) {
    return std::unexpected(StoreError::session_model_locked());
  }

  // Must run before the title is assigned, or the two would always be equal. Sending the current
  // title leaves the flag as it was, and the flag is never cleared here.
  if (title && *title != s.title) s.title_user_edited = true;
  if (title) s.title = *title;
  if (model) s.model = *model;
  if (thinking_enabled) s.thinking_enabled = *thinking_enabled;
  if (thinking_effort) s.thinking_effort = *thinking_effort;
  // Moves even when no value differs, which brings the session to the front of
  // list_project_sessions.
  s.updated_at = util::now_rfc3339();

  // autotitle_llm_done is left out, so this write cannot undo a claim.
  PNK_TRY(auto st, db.prepare("UPDATE sessions SET title = ?1, model = ?2, thinking_enabled = ?3, "
                              "thinking_effort = ?4, updated_at = ?5, title_user_edited = ?6 WHERE id = ?7"));
  st.bind(1, s.title).bind(2, s.model).bind(3, s.thinking_enabled).bind(4, s.thinking_effort);
  st.bind(5, s.updated_at).bind(6, s.title_user_edited).bind(7, s.id);
  PNK_TRY_VOID(st.run());
  return s;
}

// Leaves title_user_edited alone, so a generated title can still replace this one.
std::expected<void, StoreError> set_session_title(Db& db, const std::string& session_id, const std::string& title) {
  PNK_TRY(auto st, db.prepare("UPDATE sessions SET title = ?1, updated_at = ?2 WHERE id = ?3"));
  st.bind(1, title).bind(2, util::now_rfc3339()).bind(3, session_id);
  PNK_TRY(auto changed, st.run());
  if (changed == 0) return std::unexpected(StoreError::session_not_found());
  return {};
}

std::expected<bool, StoreError> apply_llm_title(Db& db, const std::string& session_id, const std::string& title) {
  // The conditions sit in the UPDATE itself, so an edit made between claim and apply is seen at
  // the moment of writing. The result is then false, as it is for a missing session.
  PNK_TRY(auto st, db.prepare("UPDATE sessions SET title = ?1, updated_at = ?2 "
                              "WHERE id = ?3 AND autotitle_llm_done = 1 AND title_user_edited = 0"));
  st.bind(1, title).bind(2, util::now_rfc3339()).bind(3, session_id);
  PNK_TRY(auto changed, st.run());
  return changed > 0;
}

std::expected<bool, StoreError> claim_llm_title(Db& db, const std::string& session_id) {
  // Test and set are one statement: the first call changes one row and returns true, the next
  // finds the flag at 1, changes none and returns false.
  PNK_TRY(auto st, db.prepare("UPDATE sessions SET autotitle_llm_done = 1\n"
                              "WHERE id = ?1 AND autotitle_llm_done = 0 AND title_user_edited = 0"));
  st.bind(1, session_id);
  PNK_TRY(auto changed, st.run());
  return changed > 0;
}

std::expected<void, StoreError> set_last_token_count(Db& db, const std::string& session_id, std::uint32_t count) {
  PNK_TRY(auto st, db.prepare("UPDATE sessions SET last_token_count = ?1 WHERE id = ?2"));
  // Every 32-bit unsigned count fits in the signed 64-bit value. updated_at is not touched, so
  // storing a count does not reorder the session list.
  st.bind(1, static_cast<std::int64_t>(count)).bind(2, session_id);
  PNK_TRY(auto changed, st.run());
  if (changed == 0) return std::unexpected(StoreError::session_not_found());
  return {};
}

std::expected<void, StoreError> delete_session_cascade(Db& db, const std::string& session_id) {
  // Rows go before the rows they refer to: a pending question names a tool call and the session, a
  // tool call its message, a message its session. Tool calls are also found through messages, so
  // they must go while those still exist.
  static constexpr const char* kSteps[] = {
      "DELETE FROM clarify_pending WHERE session_id = ?1",
      "DELETE FROM tool_calls WHERE message_id IN (SELECT id FROM messages WHERE session_id = ?1)",
      "DELETE FROM messages WHERE session_id = ?1",
      "DELETE FROM sessions WHERE id = ?1",
  };
  // Dropping tx without commit rolls everything back.
  PNK_TRY(auto tx, Transaction::begin(db));
  std::int64_t sessions_deleted = 0;
  for (const char* sql : kSteps) {
    PNK_TRY(auto st, db.prepare(sql));
    st.bind(1, session_id);
    // Each step overwrites the count, so the session delete must stay last. Deleting 1 question, 5
    // tool calls, 8 messages and 1 session ends with 1, not 15.
    PNK_TRY(sessions_deleted, st.run());
  }
  if (sessions_deleted == 0) return std::unexpected(StoreError::session_not_found());
  return tx.commit();
}

}  // namespace pennorak::core
