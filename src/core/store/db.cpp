/*
 * Wraps a SQLite connection, its prepared statements and its transactions. Db::prepare hands out a
 * Statement, taken from the cache when the same text lies idle there; the caller binds, steps and
 * reads, and the destructor gives the statement back. Db and its statements share the cache
 * through a shared_ptr, so a statement may outlive the Db that made it. Bind errors are held until
 * step, which reports them in place of running the statement. Transaction issues its SQL through
 * the same Db and picks a real transaction or a savepoint by asking whether one is already open.
 */
#include "core/store/db.h"

#include <sqlite3.h>

#include <limits>
#include <unordered_map>

#include "util/unicode.h"

namespace pennorak::core {
namespace {

constexpr int kBusyTimeoutMs = 5000;

// Gives the storage class wording for column_type_error; NULL falls under the default.
const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

// Statements kept by SQL text. A statement in use is out of the cache, so
// the same text prepared twice at once gets two statements.
constexpr std::size_t kCachedStatements = 128;

}  // namespace

class StatementCache {
 public:
  // Removes the entry as well as returning it, so the caller alone holds the statement until
  // give_back. Null means the text has to be compiled.
  sqlite3_stmt* take(const std::string& sql) {
    auto it = idle_.find(sql);
    if (it == idle_.end()) return nullptr;
    sqlite3_stmt* stmt = it->second;
    idle_.erase(it);
    return stmt;
  }

  void give_back(std::string sql, sqlite3_stmt* stmt) {
    // Reset ends the read or write the statement may still have open, for example after first_row
    // stopped at its first row. Clearing the bindings keeps old values from reaching the next user
    // of the same text.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    // With two statements of the same text out, the first to return is kept and the second fails
    // try_emplace and is finalised. The limit counts idle statements only.
    if (closed_ || idle_.size() >= kCachedStatements || !idle_.try_emplace(std::move(sql), stmt).second) {
      sqlite3_finalize(stmt);
    }
  }

  // The connection is closing: statements still out are finalised when they come back.
  void close() {
    closed_ = true;
    for (auto& [sql, stmt] : idle_) sqlite3_finalize(stmt);
    idle_.clear();
  }

 private:
  std::unordered_map<std::string, sqlite3_stmt*> idle_;
  bool closed_ = false;
};

// --- Statement ---

void Statement::release() {
  // A null pointer marks a moved-from or already released statement, which makes a second release
  // harmless.
  if (!stmt_) return;
  if (cache_) {
    cache_->give_back(std::move(sql_), stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  cache_.reset();
}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    // The statement held so far goes back to its own cache before the new one is taken over; the
    // source is left null, so its destructor does nothing.
    release();
    stmt_ = std::exchange(o.stmt_, nullptr);
    cache_ = std::move(o.cache_);
    sql_ = std::move(o.sql_);
    bind_error_ = std::move(o.bind_error_);
  }
  return *this;
}

Statement::~Statement() { release(); }

StoreError Statement::engine_error() const {
  // The message belongs to the connection's latest call, so it has to be read before anything else
  // runs on that connection.
  return StoreError::database(sqlite3_errmsg(sqlite3_db_handle(stmt_)));
}

Statement& Statement::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes the engine copy the bytes, so the caller's buffer may go away before
  // step.
  int rc = sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  // The first failure is kept, since later binds in a chain would otherwise hide its cause.
  if (rc != SQLITE_OK && !bind_error_) bind_error_ = sqlite3_errstr(rc);
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK && !bind_error_) bind_error_ = sqlite3_errstr(rc);
  return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& value) {
  return value ? bind(index, std::string_view(*value)) : bind_null(index);
}

Statement& Statement::bind_null(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK && !bind_error_) bind_error_ = sqlite3_errstr(rc);
  return *this;
}

std::expected<bool, StoreError> Statement::step() {
  // The error lives in this Statement and not in the cached sqlite3_stmt, so a later prepare of
  // the same text starts without it.
  if (bind_error_) return std::unexpected(StoreError::database(*bind_error_));
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(engine_error());
}

std::expected<std::int64_t, StoreError> Statement::run() {
  // Any rows are stepped over unread, because a statement has finished its work only once it
  // reports done.
  for (;;) {
    auto more = step();
    if (!more) return std::unexpected(std::move(more).error());
    if (!*more) break;
  }
  // SQLite keeps this count from the last INSERT, UPDATE or DELETE on the connection, so after
  // BEGIN or COMMIT it does not describe that statement.
  return static_cast<std::int64_t>(sqlite3_changes64(sqlite3_db_handle(stmt_)));
}

StoreError Statement::column_type_error(int col) const {
  const char* name = sqlite3_column_name(stmt_, col);
  return StoreError::database(std::string("Invalid column type ") + type_name(sqlite3_column_type(stmt_, col)) +
                              " at index: " + std::to_string(col) + ", name: " + (name ? name : ""));
}

StoreError Statement::range_error(int col, std::int64_t value) const {
  return StoreError::database("Integer " + std::to_string(value) + " out of range at index " + std::to_string(col));
}

std::expected<std::string, StoreError> Statement::text(int col) const {
  // The type is tested before the value is fetched, as sqlite3_column_text would turn a number
  // into text and hide the mismatch.
  if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) return std::unexpected(column_type_error(col));
  auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col));
  // Nothing checks text on its way in (an older build or another program
  // may have written the file), so it is checked here, once per read.
  if (!util::is_valid_utf8(std::string_view(p, n))) {
    return std::unexpected(StoreError::database("invalid UTF-8 in column at index " + std::to_string(col)));
  }
  // Built from the byte count, so a NUL inside the text does not cut it short.
  return std::string(p, n);
}

std::expected<std::optional<std::string>, StoreError> Statement::optional_text(int col) const {
  // NULL has to be handled first, because text() rejects it as a wrong column type.
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::optional<std::string>();
  auto t = text(col);
  if (!t) return std::unexpected(std::move(t).error());
  return std::optional<std::string>(std::move(t).value());
}

std::optional<std::string> Statement::lenient_text(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) return std::nullopt;
  auto t = text(col);
  if (!t) return std::nullopt;
  return std::move(t).value();
}

std::expected<std::int64_t, StoreError> Statement::int64(int col) const {
  // No conversion takes place: a stored 3.0 or '3' is an error, not 3.
  if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) return std::unexpected(column_type_error(col));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, col));
}

std::expected<bool, StoreError> Statement::flag(int col) const {
  auto v = int64(col);
  if (!v) return std::unexpected(std::move(v).error());
  // Thus 2 reads as true, while 2147483648 is an error although it is non-zero.
  if (*v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max()) {
    return std::unexpected(range_error(col, *v));
  }
  return *v != 0;
}

std::expected<std::optional<std::uint32_t>, StoreError> Statement::optional_u32(int col) const {
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::optional<std::uint32_t>();
  auto v = int64(col);
  if (!v) return std::unexpected(std::move(v).error());
  // 4294967295 is the largest value accepted; -1 and 4294967296 fail instead of wrapping in the
  // cast.
  if (*v < 0 || *v > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(range_error(col, *v));
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(*v));
}

// --- Db ---

Db::Db(sqlite3* handle) : handle_(handle), cache_(std::make_shared<StatementCache>()) {}

void Db::close() {
  // Idle statements are finalised now, while those still out find the cache closed when they
  // return and finalise themselves. A moved-from Db has neither cache nor handle, and closing a
  // null handle does nothing.
  if (cache_) cache_->close();
  cache_.reset();
  // close_v2 waits for statements still out to be finalised.
  sqlite3_close_v2(handle_);
  handle_ = nullptr;
}

Db& Db::operator=(Db&& o) noexcept {
  if (this != &o) {
    close();
    handle_ = std::exchange(o.handle_, nullptr);
    cache_ = std::move(o.cache_);
  }
  return *this;
}

Db::~Db() { close(); }

StoreError Db::last_error() const { return StoreError::database(sqlite3_errmsg(handle_)); }

std::expected<Db, StoreError> Db::open(const std::filesystem::path& path) {
  sqlite3* handle = nullptr;
  // SQLITE_OPEN_NOMUTEX leaves locking to the caller: two threads must not use one connection at
  // the same time.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
  Db db(handle);  // closes the handle on every early return
  if (rc != SQLITE_OK) {
    // SQLite usually returns a handle even when opening fails, and it carries the fuller message.
    // The text is copied before db closes that handle.
    std::string msg = handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
    return std::unexpected(StoreError::database(std::move(msg)));
  }
  rc = sqlite3_busy_timeout(handle, kBusyTimeoutMs);
  if (rc != SQLITE_OK) return std::unexpected(db.last_error());
  return db;
}

std::expected<Statement, StoreError> Db::prepare(std::string_view sql) {
  std::string text(sql);
  // The key is the exact text, so a difference in spacing or case means a separate statement.
  if (sqlite3_stmt* cached = cache_->take(text)) return Statement(cached, cache_, std::move(text));
  // A pragma's answer can be fixed when it is prepared (table_info lists the
  // columns of that moment), so pragmas are never kept.
  bool keep = !(sql.size() >= 6 && sqlite3_strnicmp(sql.data(), "PRAGMA", 6) == 0);
  sqlite3_stmt* stmt = nullptr;
  // The tail pointer is null, so only the first statement in the text is compiled; several at once
  // belong in execute_batch.
  int rc = sqlite3_prepare_v2(handle_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(last_error());
  }
  return Statement(stmt, keep ? cache_ : nullptr, std::move(text));
}

std::expected<std::int64_t, StoreError> Db::execute(std::string_view sql) {
  auto st = prepare(sql);
  if (!st) return std::unexpected(std::move(st).error());
  return st->run();
}

std::expected<void, StoreError> Db::execute_batch(const char* sql) {
  char* err = nullptr;
  // Execution stops at the first failing statement. Those before it keep their effect unless a
  // surrounding transaction is rolled back.
  int rc = sqlite3_exec(handle_, sql, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    // The engine allocated this message, so it is released with sqlite3_free, after the copy has
    // been made.
    sqlite3_free(err);
    return std::unexpected(StoreError::database(std::move(msg)));
  }
  return {};
}

// Autocommit is off from BEGIN until the commit or rollback.
bool Db::in_transaction() const { return handle_ && sqlite3_get_autocommit(handle_) == 0; }

// --- Transaction ---

std::expected<Transaction, StoreError> Transaction::begin(Db& db) {
  // IMMEDIATE takes the write lock at once: a deferred reader turned writer
  // could otherwise fail on another process's newer snapshot without waiting.
  bool nested = db.in_transaction();
  // One savepoint name serves every depth, because SQLite applies RELEASE and ROLLBACK TO to the
  // most recent savepoint of that name.
  auto r = db.execute(nested ? "SAVEPOINT pnk_step" : "BEGIN IMMEDIATE");
  if (!r) return std::unexpected(std::move(r).error());
  // Holds a plain pointer to db, which must stay in place and alive until the transaction ends.
  return Transaction(&db, nested);
}

Transaction::~Transaction() {
  // A failed rollback leaves nothing more to do.
  if (!db_) return;
  // ROLLBACK TO undoes the writes but leaves the savepoint on the stack, so RELEASE must follow.
  // The outer transaction stays open and can still commit.
  if (nested_) {
    (void)db_->execute("ROLLBACK TO pnk_step");
    (void)db_->execute("RELEASE pnk_step");
  } else {
    (void)db_->execute("ROLLBACK");
  }
}

std::expected<void, StoreError> Transaction::commit() {
  // A nested commit only merges its writes into the outer transaction, which can still undo them.
  auto r = db_->execute(nested_ ? "RELEASE pnk_step" : "COMMIT");
  if (!r) return std::unexpected(std::move(r).error());
  // Cleared only on success, so a failed COMMIT is still rolled back by the destructor. After a
  // success commit must not be called again, as the pointer is null.
  db_ = nullptr;
  return {};
}

}  // namespace pennorak::core
