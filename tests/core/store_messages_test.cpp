// Messages, tool calls, clarifications and settings against a real SQLite file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/app_state.h"
#include "core/keychain.h"
#include "core/store/store.h"
#include "util/uuid.h"

namespace pennorak::core {
namespace {

namespace fs = std::filesystem;

// Fixture that gives each test a fresh SQLite file, one open connection and one session, which the
// helpers below write to and read from. Tests call the store functions and then read the rows back
// through the same connection. Raw SQL through exec() sets up states the tests need directly, such
// as archived rows, mistyped columns or a trigger that refuses a write.
class StoreMessagesTest : public ::testing::Test {
 protected:
  // The random id in the folder name keeps runs apart. The folder is not created here, so
  // open_database has to make it. No project "p1" is inserted either: foreign keys are declared
  // but not enforced, so the session can name a project that has no row.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("pennorak-messages-" + util::new_uuid_v4());
    auto opened = open_database(dir_ / "pennorak.db");
    ASSERT_TRUE(opened.has_value()) << opened.error();
    db_ = std::move(opened).value();
    session_ = insert_session(db_, "p1", "t", "mock", false, "high").value();
  }
  void TearDown() override {
    // Assigning an empty Db lets go of the connection before its file is removed.
    db_ = Db();
    // With an error code remove_all reports a failure instead of throwing, so a leftover folder
    // does not fail the test.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Appends a message with only role and content set; the other optional columns stay absent. A
  // failed append makes value() throw, which ends the test at once.
  Message add(const std::string& role, const std::string& content = "x") {
    return append_message(db_, session_.id, role, content, {}, {}, {}, {}).value();
  }
  // The ASSERT leaves only this helper, not the calling test: after a failed statement the test is
  // marked failed but carries on.
  void exec(const std::string& sql) {
    auto r = db_.execute(sql);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().text();
  }
  // Pairs content with seq in the order the store lists them. Archived messages are left out, and
  // content is dereferenced unchecked, so use it only while the active messages have a content.
  std::vector<std::pair<std::string, std::int64_t>> contents_by_seq() {
    std::vector<std::pair<std::string, std::int64_t>> out;
    auto messages = list_active_messages(db_, session_.id).value();
    for (auto& m : messages) out.emplace_back(*m.content, m.seq);
    return out;
  }
  // Finds one call by scanning the session's list. ADD_FAILURE works in a function that returns a
  // value, unlike ASSERT; the empty record lets the test run on, already marked as failed.
  ToolCallRecord call(const std::string& id) {
    auto calls = list_session_tool_calls(db_, session_.id).value();
    for (auto& c : calls) {
      if (c.id == id) return c;
    }
    ADD_FAILURE() << "no tool call " << id;
    return {};
  }

  fs::path dir_;
  Db db_;
  Session session_;
};

TEST_F(StoreMessagesTest, AppendNumbersPastArchivedMessages) {
  // Numbering starts at 1 for a session without messages.
  EXPECT_EQ(next_message_seq(db_, session_.id).value(), 1);
  auto first = append_message(db_, session_.id, "user", "hi", "why", "call-1", "[]", "{\"s\":1}").value();
  EXPECT_EQ(first.seq, 1);
  EXPECT_FALSE(first.archived);
  EXPECT_EQ(list_active_messages(db_, session_.id).value(), std::vector<Message>{first});
  // The session moves to the message's time.
  EXPECT_EQ(get_session(db_, session_.id).value()->updated_at, first.created_at);

  add("assistant");
  add("user");
  // Archiving the two highest numbers is the point: counted over active messages only, the next
  // number would be 2 again, but it has to be 4.
  exec("UPDATE messages SET archived = 1 WHERE seq IN (2, 3)");
  EXPECT_EQ(add("assistant").seq, 4);
  EXPECT_EQ(contents_by_seq().size(), 2u);

  exec("UPDATE messages SET archived = 1");
  EXPECT_TRUE(list_active_messages(db_, session_.id).value().empty());
  // Numbers are kept per session, so an id without messages starts at 1 even though this session
  // has reached 4.
  EXPECT_EQ(next_message_seq(db_, "other").value(), 1);
}

TEST_F(StoreMessagesTest, InsertAtShiftsLaterMessages) {
  add("user", "a");
  add("assistant", "b");
  add("user", "c");
  // "c" is archived before the insert so that the test can see whether hidden rows are shifted
  // too.
  exec("UPDATE messages SET archived = 1 WHERE seq = 3");
  // Position 2 is taken by "b", so "b" moves to 3 and the archived "c" from 3 to 4.
  auto summary = insert_user_message_at(db_, session_.id, "summary", 2).value();
  EXPECT_EQ(summary.role, "user");
  EXPECT_EQ(summary.seq, 2);
  EXPECT_FALSE(summary.reasoning_content || summary.tool_call_id || summary.attachments_json);
  using V = std::vector<std::pair<std::string, std::int64_t>>;
  EXPECT_EQ(contents_by_seq(), (V{{"a", 1}, {"summary", 2}, {"b", 3}}));
  // Bringing "c" back shows its new number. Had only active rows moved, "b" and "c" would now both
  // be 3.
  exec("UPDATE messages SET archived = 0");
  EXPECT_EQ(contents_by_seq(), (V{{"a", 1}, {"summary", 2}, {"b", 3}, {"c", 4}}));

  // A position past the end is used as given, not pulled back to 5, which leaves a gap between 4
  // and 10.
  ASSERT_TRUE(insert_user_message_at(db_, session_.id, "end", 10).has_value());
  EXPECT_EQ(contents_by_seq().back(), (std::pair<std::string, std::int64_t>{"end", 10}));
  EXPECT_EQ(contents_by_seq().size(), 5u);
}

TEST_F(StoreMessagesTest, InsertAtFailureLeavesNumberingUntouched) {
  add("user", "a");
  add("assistant", "b");
  // The trigger refuses the new row itself while updates still work, so a shift made before the
  // insert has to be undone. If it were kept, the list would read a=2, b=3.
  exec("CREATE TRIGGER no_insert BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto r = insert_user_message_at(db_, session_.id, "summary", 1);
  ASSERT_FALSE(r.has_value());
  // The error carries the text given to RAISE.
  EXPECT_EQ(r.error().text(), "refused");
  using V = std::vector<std::pair<std::string, std::int64_t>>;
  EXPECT_EQ(contents_by_seq(), (V{{"a", 1}, {"b", 2}}));
}

TEST_F(StoreMessagesTest, ReadConventionsForOptionalColumns) {
  auto m = add("user");
  // attachments_json and provider_state_json fall back to absent on any
  // non-text value (TEXT affinity turns numbers into text, so use blobs).
  exec("UPDATE messages SET attachments_json = X'5B5D', provider_state_json = X'00'");
  auto read = list_active_messages(db_, session_.id).value();
  ASSERT_EQ(read.size(), 1u);
  EXPECT_FALSE(read[0].attachments_json.has_value());
  EXPECT_FALSE(read[0].provider_state_json.has_value());
  // The column has TEXT affinity, so the number 5 is stored as the text "5" and is read back as a
  // value, unlike the blobs above.
  exec("UPDATE messages SET attachments_json = 5");
  EXPECT_EQ(list_active_messages(db_, session_.id).value()[0].attachments_json, "5");

  // Other optional texts: NULL is absent, any other non-text fails the list.
  exec("UPDATE messages SET content = NULL");
  EXPECT_FALSE(list_active_messages(db_, session_.id).value()[0].content.has_value());
  // A second, intact message shows that one bad row fails the whole list; it is not skipped.
  add("assistant");
  exec("UPDATE messages SET reasoning_content = X'41' WHERE id = '" + m.id + "'");
  EXPECT_FALSE(list_active_messages(db_, session_.id).has_value());
}

TEST_F(StoreMessagesTest, ToolCallsListInMessageThenInsertionOrder) {
  auto m1 = add("assistant");
  auto m2 = add("assistant");
  // The call on the later message goes in first, and its id sorts last. Expecting b, a, z-late
  // therefore rules out plain insertion order (z-late, b, a) as well as order by id (a, b,
  // z-late).
  auto first = insert_tool_call(db_, m2.id, "z-late", "read", "{\"a\":1}").value();
  EXPECT_EQ(first.status, "running");
  EXPECT_EQ(first.duration_ms, 0);
  EXPECT_FALSE(first.result_json.has_value());
  ASSERT_TRUE(insert_tool_call(db_, m1.id, "b", "read", "{}").has_value());
  ASSERT_TRUE(insert_tool_call(db_, m1.id, "a", "write", "{}").has_value());
  // Archiving a message hides it from the message list, but its calls must still be listed.
  exec("UPDATE messages SET archived = 1 WHERE id = '" + m1.id + "'");

  std::vector<std::string> ids;
  auto calls = list_session_tool_calls(db_, session_.id).value();
  for (auto& c : calls) ids.push_back(c.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "a", "z-late"}));
  EXPECT_EQ(call("z-late"), first);

  // Call ids are unique across the table: a second "a" is refused although its name differs, and
  // the first one stays.
  auto dup = insert_tool_call(db_, m1.id, "a", "read", "{}");
  ASSERT_FALSE(dup.has_value());
  EXPECT_NE(dup.error().text().find("UNIQUE constraint failed: tool_calls.id"), std::string::npos);
  EXPECT_TRUE(tool_call_id_exists(db_, "a").value());
  EXPECT_FALSE(tool_call_id_exists(db_, "nope").value());

  // The result is the number of rows changed, so an unknown id gives 0 and not an error. Callers
  // that need the call to exist must check it.
  EXPECT_EQ(set_tool_call_result(db_, "a", "{\"ok\":true}", "done", 1234).value(), 1);
  EXPECT_EQ(set_tool_call_result(db_, "nope", "{}", "done", 1).value(), 0);
  auto done = call("a");
  EXPECT_EQ(done.result_json, "{\"ok\":true}");
  EXPECT_EQ(done.status, "done");
  EXPECT_EQ(done.duration_ms, 1234);
}

TEST_F(StoreMessagesTest, ClarifyPendingOneRowPerSession) {
  EXPECT_FALSE(get_clarify_pending(db_, session_.id).value().has_value());
  // Deleting when nothing waits is no error; it reports 0 rows.
  EXPECT_EQ(delete_clarify_pending(db_, session_.id).value(), 0);
  auto rec = insert_clarify_pending(db_, session_.id, "turn-1", "c1", "{\"q\":1}").value();
  EXPECT_EQ(get_clarify_pending(db_, session_.id).value(), rec);
  // A second question for the same session is refused and does not replace the first, even with
  // another turn and another call id. The first must be deleted before a new one can wait.
  auto second = insert_clarify_pending(db_, session_.id, "turn-2", "c2", "{}");
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().text().find("UNIQUE constraint failed"), std::string::npos);
  EXPECT_EQ(delete_clarify_pending(db_, session_.id).value(), 1);
  EXPECT_FALSE(get_clarify_pending(db_, session_.id).value().has_value());
}

TEST_F(StoreMessagesTest, PauseOnClarifyIsAllOrNothing) {
  auto m = add("assistant");
  ASSERT_TRUE(insert_tool_call(db_, m.id, "ask", "clarify_ask", "{\"raw\":1}").has_value());
  // A full copy of the call, compared after the failed pause, so that a change to its arguments or
  // its status would show.
  auto before = call("ask");

  // With an unknown call the pause must stop without leaving a pending row; such a row would
  // refuse the session's next question.
  auto unknown = pause_on_clarify(db_, session_.id, "turn", "nope", "{\"q\":1}");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), "tool call not found");
  EXPECT_FALSE(get_clarify_pending(db_, session_.id).value().has_value());

  // A question already waiting for the session makes the last step fail.
  ASSERT_TRUE(insert_clarify_pending(db_, session_.id, "old-turn", "old", "{}").has_value());
  // The call "ask" exists, so its update can succeed before the pending row clashes. The
  // comparison below proves that update was rolled back: the arguments are still the raw ones and
  // the status is unchanged.
  auto clash = pause_on_clarify(db_, session_.id, "turn", "ask", "{\"q\":1}");
  ASSERT_FALSE(clash.has_value());
  EXPECT_NE(clash.error().find("UNIQUE constraint failed"), std::string::npos);
  EXPECT_EQ(call("ask"), before);
  EXPECT_EQ(get_clarify_pending(db_, session_.id).value()->turn_id, "old-turn");

  ASSERT_EQ(delete_clarify_pending(db_, session_.id).value(), 1);
  // Now that the old row is gone the same pause succeeds. It replaces the call's raw arguments
  // with the question, marks the call as awaiting_user and stores the pending row together with
  // it.
  auto rec = pause_on_clarify(db_, session_.id, "turn", "ask", "{\"q\":1}");
  ASSERT_TRUE(rec.has_value()) << rec.error();
  EXPECT_EQ(rec->question_json, "{\"q\":1}");
  EXPECT_EQ(rec->tool_call_id, "ask");
  auto paused = call("ask");
  EXPECT_EQ(paused.args_json, "{\"q\":1}");
  EXPECT_EQ(paused.status, "awaiting_user");
  EXPECT_EQ(get_clarify_pending(db_, session_.id).value(), *rec);
}

TEST_F(StoreMessagesTest, WebSearchSettingUpserts) {
  // A setting that was never written is absent, which differs from a stored "false". The flag is
  // kept as text, and the second write replaces the first.
  EXPECT_FALSE(get_setting(db_, "web_search_enabled").value().has_value());
  ASSERT_TRUE(store_web_search_enabled(db_, true).has_value());
  EXPECT_EQ(get_setting(db_, "web_search_enabled").value(), "true");
  ASSERT_TRUE(store_web_search_enabled(db_, false).has_value());
  EXPECT_EQ(get_setting(db_, "web_search_enabled").value(), "false");
}

TEST_F(StoreMessagesTest, CallsCutOffByTheProgramsEndAreClosedLikeACancel) {
  // One finished call with its tool message, and two calls that never got a result. Only the last
  // two may be touched by the repair.
  auto asked = add("assistant");
  ASSERT_TRUE(insert_tool_call(db_, asked.id, "done-1", "fs_read", "{}").has_value());
  ASSERT_TRUE(insert_tool_call(db_, asked.id, "open-1", "fs_write", "{}").has_value());
  ASSERT_TRUE(insert_tool_call(db_, asked.id, "open-2", "fs_list", "{}").has_value());
  ASSERT_TRUE(set_tool_call_result(db_, "done-1", R"({"content":"x"})", "done", 5).has_value());
  append_message(db_, session_.id, "tool", R"({"content":"x"})", {}, "done-1", {}, {}).value();
  // Another session's open call, and one that waits for the user's answer.
  auto other = insert_session(db_, "p1", "t", "mock", false, "high").value();
  auto other_msg = append_message(db_, other.id, "assistant", "", {}, {}, {}, {}).value();
  ASSERT_TRUE(insert_tool_call(db_, other_msg.id, "other-1", "fs_read", "{}").has_value());
  auto waiting = insert_session(db_, "p1", "t", "mock", false, "high").value();
  auto waiting_msg = append_message(db_, waiting.id, "assistant", "", {}, {}, {}, {}).value();
  ASSERT_TRUE(insert_tool_call(db_, waiting_msg.id, "ask-1", "clarify_ask", "{}").has_value());
  // "ask-2" stays running beside the paused "ask-1". It shows that the start-up repair skips the
  // whole waiting session, not just the call that holds the question.
  ASSERT_TRUE(insert_tool_call(db_, waiting_msg.id, "ask-2", "clarify_ask", "{}").has_value());
  ASSERT_TRUE(pause_on_clarify(db_, waiting.id, "turn", "ask-1", "{}").has_value());

  // Given a session id, the repair stays inside that session and returns how many calls it closed:
  // open-1 and open-2.
  EXPECT_EQ(close_abandoned_tool_calls(db_, session_.id).value(), 2);
  for (const char* id : {"open-1", "open-2"}) {
    auto c = call(id);
    EXPECT_EQ(c.status, "done") << id;
    EXPECT_EQ(c.result_json, std::optional<std::string>(kToolCallCancelledResult)) << id;
  }
  auto messages = list_active_messages(db_, session_.id).value();
  // The assistant message, the tool message of done-1, and one new tool message for each closed
  // call, in the order the calls were made. The finished call gets no second answer.
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[2].tool_call_id, std::optional<std::string>("open-1"));
  EXPECT_EQ(messages[3].tool_call_id, std::optional<std::string>("open-2"));
  EXPECT_EQ(messages[3].content, std::optional<std::string>(kToolCallCancelledResult));
  EXPECT_EQ(list_session_tool_calls(db_, other.id).value()[0].status, "running");

  // At start-up every session is repaired but the one awaiting an answer.
  EXPECT_EQ(close_abandoned_tool_calls(db_, std::nullopt).value(), 1);
  EXPECT_EQ(list_session_tool_calls(db_, other.id).value()[0].status, "done");
  auto waiting_calls = list_session_tool_calls(db_, waiting.id).value();
  EXPECT_EQ(waiting_calls[0].status, "awaiting_user");
  EXPECT_EQ(waiting_calls[1].status, "running");
  // A second run finds nothing more to close, so repeating the repair adds no messages.
  EXPECT_EQ(close_abandoned_tool_calls(db_, std::nullopt).value(), 0);
}

// Leaves a running call in a file, closes it and then builds the application state on the same
// folder, as a restart after a sudden end would. Building the state must run the repair by itself,
// since the test never calls it.
TEST(StoreStartUp, BuildingTheStateClosesCutOffCallsAndKeepsTheFileForTheOwner) {
  auto dir = fs::temp_directory_path() / ("pennorak-startup-" + util::new_uuid_v4());
  // Kept outside the block because the session object goes away together with the first
  // connection.
  std::string session_id;
  {
    auto db = open_database(dir / "pennorak.db").value();
    auto session = insert_session(db, "p1", "t", "mock", false, "high").value();
    session_id = session.id;
    auto m = append_message(db, session.id, "assistant", "", {}, {}, {}, {}).value();
    ASSERT_TRUE(insert_tool_call(db, m.id, "cut", "fs_write", "{}").has_value());
  }
  // Compared under the full permission mask, so any right for group or others fails the test, not
  // only a missing owner right.
  EXPECT_EQ(fs::status(dir / "pennorak.db").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  {
    auto state = build_app_state(dir, {}, new_memory_keychain());
    ASSERT_TRUE(state.has_value()) << state.error();
    // The lock gives access to the state's own connection. It and the state end with this block,
    // before the folder is removed.
    auto db = (*state)->store->lock();
    ASSERT_TRUE(db.has_value());
    auto calls = list_session_tool_calls(**db, session_id).value();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].status, "done");
    EXPECT_EQ(calls[0].result_json, std::optional<std::string>(kToolCallCancelledResult));
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace pennorak::core
