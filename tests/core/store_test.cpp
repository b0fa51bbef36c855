// Schema, migrations, projects and sessions against a real SQLite file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "support/temp_dir.h"
#include "core/store/store.h"
#include "util/uuid.h"

namespace pennorak::core {
namespace {

namespace fs = std::filesystem;

using pennorak::testing::TempDir;

std::set<std::string> columns_of(Db& db, const std::string& table) {
  auto st = db.prepare("PRAGMA table_info(" + table + ")");
  EXPECT_TRUE(st.has_value());
  std::set<std::string> out;
  while (st->step().value()) out.insert(st->text(1).value());
  return out;
}

// Returns the first field of the first row as an integer. It expects the query to yield a row,
// which SELECT COUNT(*) does even when nothing matches.
std::int64_t count(Db& db, const std::string& sql) {
  auto st = db.prepare(sql);
  EXPECT_TRUE(st.has_value());
  EXPECT_TRUE(st->step().value());
  return st->int64(0).value();
}

// The ASSERT returns from this helper only; the calling test goes on after a failed statement,
// marked as failed.
void exec(Db& db, const std::string& sql) {
  auto r = db.execute(sql);
  ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().text();
}

// The columns each listed table must have, no more and no fewer: the tests compare whole sets, so
// a new column has to be added here too. Order does not matter. Tables missing from this list,
// such as unpacked_folders, are not checked.
const std::map<std::string, std::set<std::string>> kSchema = {
    {"projects", {"id", "name", "root_path", "created_at", "hidden"}},
    {"sessions",
     {"id", "project_id", "title", "model", "thinking_enabled", "thinking_effort", "created_at", "updated_at",
      "last_token_count", "autotitle_llm_done", "title_user_edited"}},
    {"messages",
     {"id", "session_id", "role", "content", "reasoning_content", "tool_call_id", "seq", "created_at", "archived",
      "attachments_json", "provider_state_json"}},
    {"tool_calls", {"id", "message_id", "name", "args_json", "result_json", "status", "duration_ms", "created_at"}},
    {"clarify_pending", {"session_id", "turn_id", "tool_call_id", "question_json", "created_at"}},
    {"settings", {"key", "value"}},
};

// Fixture with a fresh database file for each test, opened through open_database so that the
// schema is in place. It starts without sessions; tests make their own with new_session() and fill
// them with add().
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_database(dir_.path() / "pennorak.db");
    ASSERT_TRUE(opened.has_value()) << opened.error();
    db_ = std::move(opened).value();
  }
  // The model, thinking and effort values matter: the "same values" case of the settings test
  // repeats them to show that writing what is already stored is no change. Project "p1" needs no
  // row, since foreign keys are not enforced.
  Session new_session(const std::string& title = "t") {
    return insert_session(db_, "p1", title, "deepseek-flash", true, "high").value();
  }
  // Only the role varies, because the tests that use it care about who spoke and in which order,
  // not about the text.
  void add(const Session& s, const std::string& role) {
    ASSERT_TRUE(append_message(db_, s.id, role, "x", {}, {}, {}, {}).has_value());
  }
  TempDir dir_;
  // Declared after dir_ and so destroyed before it: the connection is closed before the folder
  // object goes.
  Db db_;
};

TEST(StoreSchema, FreshFileHasEveryTableAndColumnAndReopens) {
  TempDir dir;
  // Neither folder exists yet, so opening the file has to create the whole path.
  auto path = dir.path() / "nested" / "deeper" / "pennorak.db";
  // The first round creates the file, the second opens it again. Creating tables and adding
  // columns must therefore do no harm on a schema that is already complete.
  for (int round = 0; round < 2; ++round) {
    auto db = open_database(path);
    ASSERT_TRUE(db.has_value()) << db.error();
    for (const auto& [table, cols] : kSchema) EXPECT_EQ(columns_of(*db, table), cols) << table;
  }
}

// The start-up look for interrupted calls must not read every stored result.
TEST(StoreSchema, RunningCallsAreFoundThroughAnIndex) {
  TempDir dir;
  auto db = open_database(dir.path() / "pennorak.db");
  ASSERT_TRUE(db.has_value()) << db.error();
  // EXPLAIN QUERY PLAN does not run the query; it returns rows that describe how SQLite would. The
  // statement is spelled out here, so if the start-up query changes its form, this text has to
  // follow or the test checks a plan that is no longer used.
  auto st = db->prepare("EXPLAIN QUERY PLAN SELECT tc.id FROM tool_calls tc JOIN messages m ON m.id = tc.message_id "
                        "WHERE tc.status = 'running'");
  ASSERT_TRUE(st.has_value());
  // Field 3 holds the readable step of the plan. A step that fails counts as the end of the rows,
  // and the search below then fails and prints what was collected.
  std::string plan;
  while (st->step().value_or(false)) plan += st->text(3).value_or("") + "\n";
  EXPECT_NE(plan.find("idx_tool_calls_running"), std::string::npos) << plan;
}

TEST(StoreSchema, FolderThatIsAFileFailsWithFileSystemMessage) {
  TempDir dir;
  // A regular file stands where a folder is needed, so the folder for the database cannot be made.
  // The message comes from the system, so the test only asks that there is one.
  std::ofstream(dir.path() / "blocker") << "x";
  auto db = open_database(dir.path() / "blocker" / "pennorak.db");
  ASSERT_FALSE(db.has_value());
  EXPECT_FALSE(db.error().empty());
}

TEST(StoreSchema, LegacyFileIsMigratedAndBackfilled) {
  TempDir dir;
  auto path = dir.path() / "pennorak.db";
  {
    // Db::open gives a bare connection without the schema that open_database would add, so the old
    // tables can be written by hand. The block closes it before the file is opened for migration.
    Db legacy = Db::open(path).value();
    // The old layout lacks projects.hidden, the token count and title flags of sessions, the
    // archived and JSON columns of messages, and the tables for tool calls, pending questions and
    // settings. Session 'two' has three messages, two of them from the user; 'one' has a single
    // exchange.
    ASSERT_TRUE(legacy
                    .execute_batch(
                        "CREATE TABLE projects (id TEXT PRIMARY KEY, name TEXT NOT NULL, root_path TEXT NOT NULL "
                        "UNIQUE, created_at TEXT NOT NULL);"
                        "CREATE TABLE sessions (id TEXT PRIMARY KEY, project_id TEXT NOT NULL, title TEXT NOT NULL, "
                        "model TEXT NOT NULL, thinking_enabled INTEGER NOT NULL, thinking_effort TEXT NOT NULL, "
                        "created_at TEXT NOT NULL, updated_at TEXT NOT NULL);"
                        "CREATE TABLE messages (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, role TEXT NOT NULL, "
                        "content TEXT, reasoning_content TEXT, tool_call_id TEXT, seq INTEGER NOT NULL, "
                        "created_at TEXT NOT NULL);"
                        "INSERT INTO projects VALUES ('p1', 'Old', '/old', '2025-01-01T00:00:00+00:00');"
                        "INSERT INTO sessions VALUES ('two', 'p1', 'A', 'mock', 0, 'high', 't0', 't0');"
                        "INSERT INTO sessions VALUES ('one', 'p1', 'B', 'mock', 0, 'high', 't0', 't0');"
                        "INSERT INTO messages VALUES ('m1', 'two', 'user', 'a', NULL, NULL, 1, 't0');"
                        "INSERT INTO messages VALUES ('m2', 'two', 'assistant', 'b', NULL, NULL, 2, 't0');"
                        "INSERT INTO messages VALUES ('m3', 'two', 'user', 'c', NULL, NULL, 3, 't0');"
                        "INSERT INTO messages VALUES ('m4', 'one', 'user', 'a', NULL, NULL, 1, 't0');"
                        "INSERT INTO messages VALUES ('m5', 'one', 'assistant', 'b', NULL, NULL, 2, 't0');")
                    .has_value());
  }
  Db db = open_database(path).value();
  // After the migration the old file must have exactly the same columns as a fresh one.
  for (const auto& [table, cols] : kSchema) EXPECT_EQ(columns_of(db, table), cols) << table;

  // The old project must still be visible, so the added hidden column has to default to not
  // hidden.
  auto projects = list_visible_projects(db).value();
  ASSERT_EQ(projects.size(), 1u);
  EXPECT_EQ(projects[0].name, "Old");

  auto two = get_session(db, "two").value().value();
  auto one = get_session(db, "one").value().value();
  // The backfill looks at the stored messages: 'two', with a second user message, counts as
  // already titled, while 'one', with one question and one answer, can still get a generated
  // title.
  EXPECT_TRUE(two.autotitle_llm_done);
  EXPECT_FALSE(one.autotitle_llm_done);
  EXPECT_FALSE(two.title_user_edited);
  // Nothing is known about the tokens of an old session, so the count stays absent and is not
  // filled with 0.
  EXPECT_FALSE(get_last_token_count(db, "two").value().has_value());

  auto msgs = list_active_messages(db, "two").value();
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_FALSE(msgs[0].archived);
  EXPECT_FALSE(msgs[0].attachments_json.has_value());
  EXPECT_FALSE(msgs[0].provider_state_json.has_value());

  // The older file gains the indexes and the write-ahead log.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name IN "
                      "('idx_messages_session_seq', 'idx_tool_calls_message')"),
            2);
  {
    auto mode = db.prepare("PRAGMA journal_mode").value();
    ASSERT_TRUE(mode.step().value());
    EXPECT_EQ(mode.text(0).value(), "wal");
  }

  // The backfill belongs to the migration: a flag cleared later stays cleared.
  exec(db, "UPDATE sessions SET autotitle_llm_done = 0");
  // The connection is closed first, so open_database runs again on the migrated file. 'two' still
  // has its three messages; a backfill that ran on every open would set its flag again.
  db = Db();
  db = open_database(path).value();
  EXPECT_FALSE(get_session(db, "two").value()->autotitle_llm_done);
  EXPECT_FALSE(get_session(db, "one").value()->autotitle_llm_done);
}

// Statements go back to the connection's cache: the same text in use twice
// at once, a statement left mid-way, a pragma after the schema changed and a
// statement that outlives its connection must all behave as fresh ones.
TEST(StoreStatements, CachedStatementsBehaveAsFreshOnes) {
  TempDir dir;
  // A bare connection is enough here, since the test needs only its own table.
  auto db = Db::open(dir.path() / "cache.db").value();
  exec(db, "CREATE TABLE t (a INTEGER, b TEXT)");
  exec(db, "INSERT INTO t VALUES (1, 'x'), (2, 'y'), (3, 'z')");
  const std::string sql = "SELECT a FROM t WHERE a >= ?1 ORDER BY a";
  {
    auto outer = db.prepare(sql).value();
    // With 2 bound the first row is 2, and the statement stays open with row 3 still to come.
    outer.bind(1, std::int64_t{2});
    ASSERT_TRUE(outer.step().value());
    // The cache must not hand out the statement that outer is using. If both shared one, binding
    // and stepping inner would move outer as well, and outer would no longer read 2 below.
    auto inner = db.prepare(sql).value();  // the first one is still stepping
    inner.bind(1, std::int64_t{1});
    ASSERT_TRUE(inner.step().value());
    EXPECT_EQ(inner.int64(0).value(), 1);
    EXPECT_EQ(outer.int64(0).value(), 2);
  }
  {
    // Both statements from the block above have been returned. A binding of 1 or 2 left behind
    // would give a row here; without one the comparison is with NULL, which matches nothing.
    auto again = db.prepare(sql).value();  // reused: reset, no bindings left, so `a >= NULL`
    EXPECT_FALSE(again.step().value());
  }
  EXPECT_EQ(columns_of(db, "t"), (std::set<std::string>{"a", "b"}));
  exec(db, "ALTER TABLE t ADD COLUMN c TEXT");
  EXPECT_EQ(columns_of(db, "t"), (std::set<std::string>{"a", "b", "c"}));
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM t"), 3);
  exec(db, "INSERT INTO t (a) VALUES (4)");
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM t"), 4);

  auto late = db.prepare(sql).value();
  // There is nothing to assert: the test passes if the late release does no harm. `late` was
  // declared after `db` and is destroyed first, when `db` already holds an empty connection.
  db = Db();  // closed while a statement is still out
}  // `late` goes back after the close: finalised, not cached

// Without a birth time a record is trusted only where the folder's change
// time or generation tells a new folder on the same inode apart.
TEST_F(StoreTest, AnUnpackedFolderIsTrustedOnlyWhereANewOneIsToldApart) {
  // Stores the first value as the record, then asks whether the second is the folder that was
  // recorded. All values share one path, inode and device, so only the times and the generation
  // can make a difference.
  auto trusted = [&](UnpackedFolder recorded, UnpackedFolder now) {
    EXPECT_TRUE(record_unpacked_folder(db_, recorded).has_value());
    return is_recorded_unpacked_folder(db_, now).value();
  };
  // With a birth time on record the folder is recognised although the change time is 0 and the
  // generation is -1, the value for none.
  UnpackedFolder born{"/p/u1", 8, 13, 5'000'000'123, 0, -1};
  EXPECT_TRUE(trusted(born, born));
  // No birth time, and 7'000'000'000 ns is exactly 7 s. Without a fraction the time may come from
  // a clock that counts whole seconds, so even an identical record is not enough.
  UnpackedFolder coarse{"/p/u1", 8, 13, 0, 7'000'000'000, -1};
  EXPECT_FALSE(trusted(coarse, coarse)) << "a change time in whole seconds is shared by a folder made that second";
  UnpackedFolder fine = coarse;
  // One nanosecond more gives the time a fraction, which shows a finer clock, and the same folder
  // is now trusted.
  fine.changed_ns += 1;
  EXPECT_TRUE(trusted(fine, fine));
  UnpackedFolder later = fine;
  // Same path and inode but changed 1'000 ns later: this is treated as another folder, so any
  // later change to the folder itself ends the trust.
  later.changed_ns += 1'000;
  EXPECT_FALSE(trusted(fine, later));
  // Starts from the whole-second time again, so here the generation alone must carry the decision:
  // 42 against 42 is trusted, 42 against 43 is not.
  UnpackedFolder generation = coarse;
  generation.generation = 42;
  EXPECT_TRUE(trusted(generation, generation));
  UnpackedFolder reused = generation;
  reused.generation = 43;
  EXPECT_FALSE(trusted(generation, reused));
  // A record from before these were kept has neither.
  ASSERT_TRUE(db_.execute("UPDATE unpacked_folders SET changed_ns = 0, generation = -1").has_value());
  // The values asked for equal the stored ones, yet the answer is no: a match between absent
  // values proves nothing.
  EXPECT_FALSE(is_recorded_unpacked_folder(db_, UnpackedFolder{"/p/u1", 8, 13, 0, 0, -1}).value());
}

// Covers both directions of nesting: an inner transaction can be undone alone, while a committed
// inner one still depends on the outer.
TEST_F(StoreTest, NestedTransactionRollsBackOnlyItsOwnWrites) {
  auto s = new_session();
  {
    auto outer = Transaction::begin(db_).value();
    add(s, "user");
    {
      auto inner = Transaction::begin(db_).value();
      add(s, "assistant");
    }  // dropped: only the assistant message goes
    // The number 2 was given to the assistant message and is free again after its rollback, so
    // this message takes it. The check on seq below relies on that.
    add(s, "tool");
    ASSERT_TRUE(outer.commit().has_value());
  }
  auto msgs = list_active_messages(db_, s.id).value();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].role, "user");
  EXPECT_EQ(msgs[1].role, "tool");
  EXPECT_EQ(msgs[1].seq, 2);
  {
    auto outer = Transaction::begin(db_).value();
    add(s, "user");
    auto inner = Transaction::begin(db_).value();
    add(s, "assistant");
    // Committing the inner one only merges its writes into the outer. The outer is never
    // committed, so the user and the assistant message both vanish and the list stays at two.
    ASSERT_TRUE(inner.commit().has_value());
  }  // the outer one dropped takes the committed inner one with it
  EXPECT_EQ(list_active_messages(db_, s.id).value().size(), 2u);
  // Dropping the guards must also end the transaction on the connection; otherwise later writes
  // would join one that nobody commits.
  EXPECT_FALSE(db_.in_transaction());
}

TEST_F(StoreTest, ConstraintsAndUnenforcedForeignKeys) {
  // Foreign keys are declared but not enforced.
  EXPECT_TRUE(append_message(db_, "no-such-session", "user", "x", {}, {}, {}, {}).has_value());
  exec(db_, "INSERT INTO projects (id, name, root_path, created_at) VALUES ('a', 'n', '/r', 't')");
  // The id is new and only the root path repeats, so the error must name root_path. It has the
  // general kind Database, unlike the store's own errors such as SessionNotFound.
  auto dup = db_.execute("INSERT INTO projects (id, name, root_path, created_at) VALUES ('b', 'n', '/r', 't')");
  ASSERT_FALSE(dup.has_value());
  EXPECT_NE(dup.error().text().find("UNIQUE constraint failed: projects.root_path"), std::string::npos);
  EXPECT_EQ(dup.error().kind(), StoreError::Kind::Database);
}

TEST_F(StoreTest, UpsertHideAndListProjects) {
  EXPECT_TRUE(list_visible_projects(db_).value().empty());
  auto p = upsert_project(db_, "Docs", "/home/u/docs").value();
  // The length of a UUID in its usual text form: 32 hex digits and 4 hyphens.
  EXPECT_EQ(p.id.size(), 36u);
  EXPECT_EQ(get_project(db_, p.id).value(), p);

  // The result says whether the project exists, not whether its state changed, so hiding twice
  // gives true twice and only an unknown id gives false.
  EXPECT_TRUE(hide_project(db_, p.id).value());
  EXPECT_TRUE(hide_project(db_, p.id).value());  // already hidden still matches
  EXPECT_FALSE(hide_project(db_, "missing").value());
  EXPECT_TRUE(list_visible_projects(db_).value().empty());

  // The root path identifies a project. Adding the hidden one again keeps its id and creation
  // time, so sessions that refer to it stay attached, takes the new name and makes it visible
  // again.
  auto again = upsert_project(db_, "Renamed", "/home/u/docs").value();
  EXPECT_EQ(again.id, p.id);
  EXPECT_EQ(again.created_at, p.created_at);
  EXPECT_EQ(again.name, "Renamed");
  EXPECT_EQ(list_visible_projects(db_).value(), std::vector<Project>{again});

  // Root texts are compared exactly.
  auto other = upsert_project(db_, "Docs", "/home/u/Docs").value();
  EXPECT_NE(other.id, p.id);
  EXPECT_EQ(find_project_by_root(db_, "/home/u/Docs").value(), other);
  // A trailing slash makes a different root, so callers have to pass paths in one fixed form.
  EXPECT_FALSE(find_project_by_root(db_, "/home/u/docs/").value().has_value());
}

TEST_F(StoreTest, SessionsListMostRecentlyActiveFirst) {
  auto a = new_session("a");
  auto b = new_session("b");
  EXPECT_EQ(a.created_at, a.updated_at);
  EXPECT_FALSE(a.autotitle_llm_done || a.title_user_edited);
  EXPECT_EQ(get_session(db_, a.id).value(), a);
  // "a" is the older session; appending a message moves its updated_at and so puts it ahead of
  // "b".
  add(a, "user");
  auto list = list_project_sessions(db_, "p1").value();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, a.id);
  EXPECT_EQ(list[1].id, b.id);
  EXPECT_TRUE(list_project_sessions(db_, "other").value().empty());
  EXPECT_FALSE(get_session(db_, "missing").value().has_value());
}

TEST_F(StoreTest, UpdateSettingsLockRuleAndTitleFlag) {
  // Without user or assistant messages everything may change; tool rows don't count.
  auto fresh = new_session("t");
  add(fresh, "tool");
  // The empty title means "leave as it is", which is why the user-edited flag stays off below.
  auto changed = update_session_settings(db_, fresh.id, {}, "kimi", false, "low");
  ASSERT_TRUE(changed.has_value()) << changed.error().text();
  EXPECT_EQ(changed->model, "kimi");
  EXPECT_FALSE(changed->thinking_enabled);
  EXPECT_EQ(changed->thinking_effort, "low");
  EXPECT_FALSE(changed->title_user_edited);
  EXPECT_EQ(get_session(db_, fresh.id).value(), *changed);

  auto s = new_session("t");
  // A single assistant message is enough to lock the model, the thinking switch and the effort.
  add(s, "assistant");
  // Each row tries one change on the locked session. The last passes the stored values again: this
  // is allowed, and a title equal to the old one does not count as edited by the user.
  struct Case {
    const char* name;
    std::optional<std::string> title, model;
    std::optional<bool> thinking;
    std::optional<std::string> effort;
    bool locked;
  } cases[] = {
      {"model", {}, "kimi", {}, {}, true},
      {"thinking", {}, {}, false, {}, true},
      {"effort", {}, {}, {}, "low", true},
      {"same values", "t", "deepseek-flash", true, "high", false},
  };
  for (const auto& c : cases) {
    auto r = update_session_settings(db_, s.id, c.title, c.model, c.thinking, c.effort);
    if (c.locked) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().text(), "session model is locked") << c.name;
      EXPECT_EQ(r.error().kind(), StoreError::Kind::SessionModelLocked);
    } else {
      ASSERT_TRUE(r.has_value()) << c.name;
      EXPECT_FALSE(r->title_user_edited) << c.name;
    }
  }
  auto stored = get_session(db_, s.id).value().value();
  // The refused updates must have left the row alone.
  EXPECT_EQ(stored.model, "deepseek-flash");

  // The lock does not cover the title, which can be changed at any time. This first real change
  // sets the flag.
  auto renamed = update_session_settings(db_, s.id, "New", {}, {}, {}).value();
  EXPECT_TRUE(renamed.title_user_edited);
  EXPECT_EQ(renamed.id, s.id);
  EXPECT_EQ(renamed.created_at, s.created_at);
  // Once set the flag stays, even when the title goes back.
  EXPECT_TRUE(update_session_settings(db_, s.id, "t", {}, {}, {}).value().title_user_edited);

  auto missing = update_session_settings(db_, "missing", "x", {}, {}, {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "session not found");
}

TEST_F(StoreTest, GeneratedTitleOnlyWhenClaimedAndNotEdited) {
  auto s = new_session("first");
  EXPECT_FALSE(apply_llm_title(db_, s.id, "gen").value());  // never claimed
  // Sets the claim directly in the row. Without it apply_llm_title answers false, as the line
  // above shows, and writes no title.
  exec(db_, "UPDATE sessions SET autotitle_llm_done = 1 WHERE id = '" + s.id + "'");
  EXPECT_TRUE(apply_llm_title(db_, s.id, "gen").value());
  EXPECT_EQ(get_session(db_, s.id).value()->title, "gen");

  // A title typed by the user wins over a generated one: from here on the generated title is
  // turned down with false, not with an error, even though the claim is still set.
  ASSERT_TRUE(update_session_settings(db_, s.id, "mine", {}, {}, {}).has_value());
  EXPECT_FALSE(apply_llm_title(db_, s.id, "gen2").value());
  EXPECT_EQ(get_session(db_, s.id).value()->title, "mine");

  // The plain title write leaves both flags alone.
  ASSERT_TRUE(set_session_title(db_, s.id, "plain").has_value());
  auto after = get_session(db_, s.id).value().value();
  EXPECT_EQ(after.title, "plain");
  EXPECT_TRUE(after.autotitle_llm_done && after.title_user_edited);
  EXPECT_EQ(set_session_title(db_, "missing", "x").error().text(), "session not found");
}

TEST_F(StoreTest, LastTokenCountRoundTripsFullRange) {
  auto s = new_session();
  EXPECT_FALSE(get_last_token_count(db_, s.id).value().has_value());
  // An unknown session reads like one without a count. Only the write below tells them apart, with
  // "session not found".
  EXPECT_FALSE(get_last_token_count(db_, "missing").value().has_value());
  auto before = get_session(db_, s.id).value()->updated_at;
  // The largest value of an unsigned 32-bit integer. It must come back whole, not as -1 or cut to
  // the signed range.
  ASSERT_TRUE(set_last_token_count(db_, s.id, 4294967295u).has_value());
  EXPECT_EQ(get_last_token_count(db_, s.id).value(), 4294967295u);
  // Storing a count is not activity: updated_at stays, so the session does not move up in the
  // list.
  EXPECT_EQ(get_session(db_, s.id).value()->updated_at, before);
  EXPECT_EQ(set_last_token_count(db_, "missing", 1).error().text(), "session not found");

  // One above the 32-bit range fits into the SQLite column, but reading it must fail and not wrap
  // round to 0.
  exec(db_, "UPDATE sessions SET last_token_count = 4294967296 WHERE id = '" + s.id + "'");
  EXPECT_FALSE(get_last_token_count(db_, s.id).has_value());
}

TEST_F(StoreTest, FlagsReadAsThirtyTwoBitAndBadColumnsFailTheList) {
  auto s = new_session();
  // Any value other than 0 counts as true, negative ones included.
  exec(db_, "UPDATE sessions SET thinking_enabled = -7 WHERE id = '" + s.id + "'");
  EXPECT_TRUE(get_session(db_, s.id).value()->thinking_enabled);
  exec(db_, "UPDATE sessions SET thinking_enabled = 0 WHERE id = '" + s.id + "'");
  EXPECT_FALSE(get_session(db_, s.id).value()->thinking_enabled);

  // 2147483648 is one more than a signed 32-bit integer can hold, so the row cannot be read. The
  // list fails with it; the session is not silently dropped.
  exec(db_, "UPDATE sessions SET title_user_edited = 2147483648 WHERE id = '" + s.id + "'");
  EXPECT_FALSE(get_session(db_, s.id).has_value());
  EXPECT_FALSE(list_project_sessions(db_, "p1").has_value());

  // TEXT affinity turns a number into text, so a blob is the mistyped value.
  exec(db_, "UPDATE sessions SET title_user_edited = 0, title = X'41' WHERE id = '" + s.id + "'");
  auto bad = list_project_sessions(db_, "p1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), StoreError::Kind::Database);
}

TEST_F(StoreTest, DeleteCascadeRemovesEverythingOfTheSessionOnly) {
  // Two sessions with the same kinds of rows: one is deleted, the other shows that the delete
  // reaches no further.
  auto s = new_session();
  auto keep = new_session();
  auto m = append_message(db_, s.id, "assistant", "a", {}, {}, {}, {}).value();
  auto km = append_message(db_, keep.id, "assistant", "a", {}, {}, {}, {}).value();
  ASSERT_TRUE(insert_tool_call(db_, m.id, "c1", "clarify_ask", "{}").has_value());
  ASSERT_TRUE(insert_tool_call(db_, km.id, "c2", "read", "{}").has_value());
  ASSERT_TRUE(insert_clarify_pending(db_, s.id, "turn", "c1", "{}").has_value());
  ASSERT_TRUE(insert_clarify_pending(db_, keep.id, "turn", "c2", "{}").has_value());

  auto missing = delete_session_cascade(db_, "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), StoreError::Kind::SessionNotFound);

  ASSERT_TRUE(delete_session_cascade(db_, s.id).has_value());
  EXPECT_FALSE(get_session(db_, s.id).value().has_value());
  EXPECT_FALSE(get_clarify_pending(db_, s.id).value().has_value());
  EXPECT_FALSE(tool_call_id_exists(db_, "c1").value());
  // Counted with SQL because list_active_messages would leave out archived rows, and because the
  // session itself is already gone.
  EXPECT_EQ(count(db_, "SELECT COUNT(*) FROM messages WHERE session_id = '" + s.id + "'"), 0);

  EXPECT_TRUE(get_session(db_, keep.id).value().has_value());
  EXPECT_TRUE(get_clarify_pending(db_, keep.id).value().has_value());
  EXPECT_TRUE(tool_call_id_exists(db_, "c2").value());
  EXPECT_EQ(list_active_messages(db_, keep.id).value().size(), 1u);
  // Deleting the same session again reports that it is missing, so the call cannot be repeated as
  // a silent success.
  EXPECT_EQ(delete_session_cascade(db_, s.id).error().text(), "session not found");
}

TEST_F(StoreTest, DeleteCascadeFailureRollsBackEarlierSteps) {
  auto s = new_session();
  auto m = append_message(db_, s.id, "assistant", "a", {}, {}, {}, {}).value();
  ASSERT_TRUE(insert_tool_call(db_, m.id, "c1", "t", "{}").has_value());
  ASSERT_TRUE(insert_clarify_pending(db_, s.id, "turn", "c1", "{}").has_value());
  // The trigger refuses to delete the session row itself but leaves the other tables alone. Their
  // rows can therefore be deleted before the failure, and the checks below show that the question,
  // the call and the message are back.
  exec(db_, "CREATE TRIGGER no_delete BEFORE DELETE ON sessions BEGIN SELECT RAISE(ABORT, 'refused'); END");

  auto r = delete_session_cascade(db_, s.id);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "refused");
  EXPECT_TRUE(get_clarify_pending(db_, s.id).value().has_value());
  EXPECT_TRUE(tool_call_id_exists(db_, "c1").value());
  EXPECT_EQ(list_active_messages(db_, s.id).value().size(), 1u);
}

}  // namespace
}  // namespace pennorak::core
