#include "core/store/schema.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

namespace pennorak::core {
namespace {

constexpr const char* kCreateTables = R"sql(
CREATE TABLE IF NOT EXISTS projects (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  root_path TEXT NOT NULL UNIQUE,
  created_at TEXT NOT NULL,
  hidden INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS sessions (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL,
  title TEXT NOT NULL,
  model TEXT NOT NULL,
  thinking_enabled INTEGER NOT NULL,
  thinking_effort TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  FOREIGN KEY(project_id) REFERENCES projects(id)
);
CREATE TABLE IF NOT EXISTS messages (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  role TEXT NOT NULL,
  content TEXT,
  reasoning_content TEXT,
  tool_call_id TEXT,
  seq INTEGER NOT NULL,
  created_at TEXT NOT NULL,
  FOREIGN KEY(session_id) REFERENCES sessions(id)
);
CREATE TABLE IF NOT EXISTS tool_calls (
  id TEXT PRIMARY KEY,
  message_id TEXT NOT NULL,
  name TEXT NOT NULL,
  args_json TEXT NOT NULL,
  result_json TEXT,
  status TEXT NOT NULL,
  duration_ms INTEGER NOT NULL,
  created_at TEXT NOT NULL,
  FOREIGN KEY(message_id) REFERENCES messages(id)
);
CREATE TABLE IF NOT EXISTS clarify_pending (
  session_id TEXT PRIMARY KEY,
  turn_id TEXT NOT NULL,
  tool_call_id TEXT NOT NULL,
  question_json TEXT NOT NULL,
  created_at TEXT NOT NULL,
  FOREIGN KEY(session_id) REFERENCES sessions(id),
  FOREIGN KEY(tool_call_id) REFERENCES tool_calls(id)
);
CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
)sql";

// Each adds a column that older files lack; on an up-to-date file the
// statement fails and that failure is the expected outcome.
constexpr const char* kColumnMigrations[] = {
    "ALTER TABLE projects ADD COLUMN hidden INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE messages ADD COLUMN archived INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE sessions ADD COLUMN last_token_count INTEGER",
    "ALTER TABLE messages ADD COLUMN attachments_json TEXT",
    "ALTER TABLE sessions ADD COLUMN title_user_edited INTEGER NOT NULL DEFAULT 0",
};
constexpr const char* kAddTitleFlag = "ALTER TABLE sessions ADD COLUMN autotitle_llm_done INTEGER NOT NULL DEFAULT 0";

// Without them the next seq of a session and its tool calls are found by
// scanning every stored message, and the start-up look for interrupted
// calls reads every stored result (status sits after result_json). Added to older files too; an index does
// not change what older versions of the program can read.
constexpr const char* kIndexes = R"sql(
CREATE INDEX IF NOT EXISTS idx_messages_session_seq ON messages(session_id, seq);
CREATE INDEX IF NOT EXISTS idx_tool_calls_message ON tool_calls(message_id);
CREATE INDEX IF NOT EXISTS idx_tool_calls_running ON tool_calls(status) WHERE status = 'running';
)sql";

// The folders ooxml_unpack filled (core/store/unpacked_folders.h); a table
// of its own beside the six, which older versions of the program ignore.
constexpr const char* kCreateUnpackedFolders = R"sql(
CREATE TABLE IF NOT EXISTS unpacked_folders (
  path TEXT PRIMARY KEY,
  device INTEGER NOT NULL,
  inode INTEGER NOT NULL,
  birth_ns INTEGER NOT NULL,
  created_at TEXT NOT NULL
)
)sql";

// Sessions that already had a second user message got their title before
// the flag existed; mark them so no second title is generated.
constexpr const char* kBackfillTitleFlag =
    "UPDATE sessions SET autotitle_llm_done = 1 WHERE id IN ("
    "SELECT session_id FROM messages WHERE role = 'user' GROUP BY session_id HAVING COUNT(*) >= 2)";

std::expected<bool, StoreError> table_has_column(Db& db, const char* table, std::string_view column) {
  auto st = db.prepare(std::string("PRAGMA table_info(") + table + ")");
  if (!st) return std::unexpected(std::move(st).error());
  for (;;) {
    auto more = st->step();
    if (!more) return std::unexpected(std::move(more).error());
    if (!*more) return false;
    auto name = st->text(1);
    if (!name) return std::unexpected(std::move(name).error());
    if (*name == column) return true;
  }
}

}  // namespace

std::expected<Db, std::string> open_database(const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
  }
  // The file holds the conversations: for the owner only (the journal files
  // take its mode).
  const bool is_file = !path.empty() && path.native().front() != ':' && !path.native().starts_with("file:");
  if (!is_file) {
  } else if (int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); fd >= 0) {
    ::close(fd);
  } else if (struct stat st; ::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0 && S_ISREG(st.st_mode)) {
    ::chmod(path.c_str(), st.st_mode & 0700);
  }
  auto db = Db::open(path);
  if (!db) return std::unexpected(db.error().text());

  // Every early return below drops the connection, which closes it.
  // The write-ahead log: a commit appends to the log instead of rewriting
  // pages behind a rollback journal, and readers do not block the writer.
  // A file on a system without shared memory keeps its journal.
  (void)db->execute("PRAGMA journal_mode=WAL");
  // NORMAL: a commit is in the log when it returns, so it outlives the
  // process being killed; the log is synced at each checkpoint, so after a
  // power cut the file is whole but may miss the last commits. FULL would
  // add a sync to every commit of a turn.
  if (auto r = db->execute("PRAGMA synchronous=NORMAL"); !r) return std::unexpected(r.error().text());

  auto tx = Transaction::begin(*db);
  if (!tx) return std::unexpected(tx.error().text());
  if (auto r = db->execute_batch(kCreateTables); !r) return std::unexpected(r.error().text());
  for (const char* sql : kColumnMigrations) (void)db->execute(sql);
  bool flag_added = db->execute(kAddTitleFlag).has_value();

  auto has_state = table_has_column(*db, "messages", "provider_state_json");
  if (!has_state) return std::unexpected(has_state.error().text());
  if (!*has_state) {
    auto r = db->execute("ALTER TABLE messages ADD COLUMN provider_state_json TEXT");
    if (!r) return std::unexpected(r.error().text());
  }
  if (auto r = db->execute_batch(kIndexes); !r) return std::unexpected(r.error().text());
  if (auto r = db->execute(kCreateUnpackedFolders); !r) return std::unexpected(r.error().text());
  // Records made before these columns have 0 and -1: without a birth time
  // they are never trusted.
  for (auto [column, sql] : {std::pair{"changed_ns", "ALTER TABLE unpacked_folders ADD COLUMN changed_ns INTEGER "
                                                     "NOT NULL DEFAULT 0"},
                             std::pair{"generation", "ALTER TABLE unpacked_folders ADD COLUMN generation INTEGER "
                                                     "NOT NULL DEFAULT -1"}}) {
    auto has = table_has_column(*db, "unpacked_folders", column);
    if (!has) return std::unexpected(has.error().text());
    if (*has) continue;
    if (auto r = db->execute(sql); !r) return std::unexpected(r.error().text());
  }

  // Only when the flag column is new: later a cleared flag is the program's
  // own decision, and the scan over every message is not paid at each open.
  if (flag_added) (void)db->execute(kBackfillTitleFlag);
  if (auto r = tx->commit(); !r) return std::unexpected(r.error().text());
  return std::move(db).value();
}

}  // namespace pennorak::core
