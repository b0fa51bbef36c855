#pragma once
// A thin owner of one SQLite connection and its statements. A statement
// goes back to the connection's cache when it goes out of scope, so the same
// SQL text is parsed once per connection; every failure comes back as a
// StoreError carrying the engine's message.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/store/store_error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace pennorak::core {

class StatementCache;

class Statement {
 public:
  Statement(Statement&& o) noexcept
      : stmt_(std::exchange(o.stmt_, nullptr)),
        cache_(std::move(o.cache_)),
        sql_(std::move(o.sql_)),
        bind_error_(std::move(o.bind_error_)) {}
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are 1-based. A failed bind is reported by the next step().
  Statement& bind(int index, std::string_view value);
  Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
  Statement& bind(int index, const std::optional<std::string>& value);
  Statement& bind_null(int index);

  // True when a row is ready, false when the statement is done.
  std::expected<bool, StoreError> step();
  // Steps to the end; the rows changed by the statement.
  std::expected<std::int64_t, StoreError> run();

  // Column reads of the current row (0-based).
  std::expected<std::string, StoreError> text(int col) const;
  // NULL is absent; any other non-text value fails.
  std::expected<std::optional<std::string>, StoreError> optional_text(int col) const;
  // Anything that is not readable text, NULL included, is absent.
  std::optional<std::string> lenient_text(int col) const;
  std::expected<std::int64_t, StoreError> int64(int col) const;
  // A 32-bit integer; non-zero is set, a value outside 32 bits fails.
  std::expected<bool, StoreError> flag(int col) const;
  std::expected<std::optional<std::uint32_t>, StoreError> optional_u32(int col) const;

 private:
  friend class Db;
  Statement(sqlite3_stmt* stmt, std::shared_ptr<StatementCache> cache, std::string sql)
      : stmt_(stmt), cache_(std::move(cache)), sql_(std::move(sql)) {}
  void release();
  StoreError column_type_error(int col) const;
  StoreError range_error(int col, std::int64_t value) const;
  StoreError engine_error() const;
  sqlite3_stmt* stmt_;
  std::shared_ptr<StatementCache> cache_;  // where the statement goes back to
  std::string sql_;
  std::optional<std::string> bind_error_;
};

class Db {
 public:
  Db() = default;
  Db(Db&& o) noexcept : handle_(std::exchange(o.handle_, nullptr)), cache_(std::move(o.cache_)) {}
  Db& operator=(Db&& o) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db();

  // Read-write, create, URI names, no engine mutex, 5000 ms busy wait.
  static std::expected<Db, StoreError> open(const std::filesystem::path& path);

  bool is_open() const { return handle_ != nullptr; }
  std::expected<Statement, StoreError> prepare(std::string_view sql);
  // Runs one statement with no parameters and no rows to read.
  std::expected<std::int64_t, StoreError> execute(std::string_view sql);
  // Runs several statements separated by semicolons.
  std::expected<void, StoreError> execute_batch(const char* sql);
  // Whether a transaction is open on this connection.
  bool in_transaction() const;

 private:
  explicit Db(sqlite3* handle);
  StoreError last_error() const;
  void close();
  sqlite3* handle_ = nullptr;
  std::shared_ptr<StatementCache> cache_;
};

// A write transaction that rolls back unless committed. Inside an open
// transaction it is a savepoint, so a step made of several writes can
// wrap writes that are all-or-nothing on their own.
class Transaction {
 public:
  static std::expected<Transaction, StoreError> begin(Db& db);
  Transaction(Transaction&& o) noexcept : db_(std::exchange(o.db_, nullptr)), nested_(o.nested_) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();
  std::expected<void, StoreError> commit();

 private:
  Transaction(Db* db, bool nested) : db_(db), nested_(nested) {}
  Db* db_;
  bool nested_;
};

// Reads every row with from_row; the first unreadable row fails the list.
template <class T, class F>
std::expected<std::vector<T>, StoreError> collect_rows(Statement& st, F from_row) {
  std::vector<T> out;
  for (;;) {
    auto more = st.step();
    if (!more) return std::unexpected(std::move(more).error());
    if (!*more) return out;
    auto row = from_row(st);
    if (!row) return std::unexpected(std::move(row).error());
    out.push_back(std::move(row).value());
  }
}

// The first row read with from_row, or absent when there is none.
template <class T, class F>
std::expected<std::optional<T>, StoreError> first_row(Statement& st, F from_row) {
  auto more = st.step();
  if (!more) return std::unexpected(std::move(more).error());
  if (!*more) return std::optional<T>();
  auto row = from_row(st);
  if (!row) return std::unexpected(std::move(row).error());
  return std::optional<T>(std::move(row).value());
}

}  // namespace pennorak::core
