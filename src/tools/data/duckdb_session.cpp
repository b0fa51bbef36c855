#include "tools/data/duckdb_session.h"

#include <fmt/format.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <new>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>

#include "core/sandbox.h"
#include "tools/data/duckdb_library.h"
#include "tools/data/memory_short.h"
#include "tools/data/sheet_source.h"
#include "util/result.h"
#include "util/temp_dir.h"

namespace pennorak::tools::data {
namespace {

// The table behind a view of a sheet's columns; the unit separator keeps
// its name apart from any a source is given.
constexpr std::string_view kCellsTablePrefix = "cells";

// The engine's text, or ours where its memory ran out: the engine's
// first line then says what it could not have.
std::string engine_error(std::string_view e) {
  if (!engine_out_of_memory(e)) return std::string(e);
  return memory_short_text("the query engine could not allocate what it needed (" +
                           std::string(e.substr(0, e.find('\n'))) + ")");
}

std::string result_error(duckdb_result& r) {
  const char* e = duckdb_result_error(&r);
  return e ? engine_error(e) : "unknown DuckDB error";
}

std::string int128_text(bool negative, unsigned __int128 magnitude) {
  if (magnitude == 0) return "0";
  std::string digits;
  while (magnitude) {
    digits += static_cast<char>('0' + static_cast<int>(magnitude % 10));
    magnitude /= 10;
  }
  if (negative) digits += '-';
  return std::string(digits.rbegin(), digits.rend());
}

const char* kind_name(duckdb_type t) {
  switch (t) {
    case DUCKDB_TYPE_DECIMAL: return "Decimal";
    case DUCKDB_TYPE_TIMESTAMP: return "Timestamp";
    case DUCKDB_TYPE_TIMESTAMP_S: return "TimestampSecond";
    case DUCKDB_TYPE_TIMESTAMP_MS: return "TimestampMillisecond";
    case DUCKDB_TYPE_TIMESTAMP_NS: return "TimestampNanosecond";
    case DUCKDB_TYPE_TIMESTAMP_TZ: return "TimestampTz";
    case DUCKDB_TYPE_TIME: return "Time";
    case DUCKDB_TYPE_TIME_TZ: return "TimeTz";
    case DUCKDB_TYPE_INTERVAL: return "Interval";
    case DUCKDB_TYPE_BLOB: return "Blob";
    case DUCKDB_TYPE_LIST: return "List";
    case DUCKDB_TYPE_ARRAY: return "Array";
    case DUCKDB_TYPE_STRUCT: return "Struct";
    case DUCKDB_TYPE_MAP: return "Map";
    case DUCKDB_TYPE_ENUM: return "Enum";
    case DUCKDB_TYPE_UUID: return "Uuid";
    case DUCKDB_TYPE_UNION: return "Union";
    case DUCKDB_TYPE_BIT: return "Bit";
    default: return "Value";
  }
}

}  // namespace

std::string quote_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string quote_literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

std::string tagged_float(double v, bool single) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  double mag = std::fabs(v);
  bool exp = mag >= 1e16 || (mag != 0 && mag < 1e-4);
  auto fmt_kind = exp ? std::chars_format::scientific : std::chars_format::fixed;
  auto r = single ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), fmt_kind)
                  : std::to_chars(buf, buf + sizeof buf, v, fmt_kind);
  std::string s(buf, r.ptr);
  if (exp) {
    // 1.5e-05 -> 1.5e-5, 1e+16 -> 1e16
    auto e = s.find('e');
    std::string mant = s.substr(0, e), ex = s.substr(e + 1);
    bool neg = !ex.empty() && ex[0] == '-';
    if (!ex.empty() && (ex[0] == '-' || ex[0] == '+')) ex.erase(0, 1);
    while (ex.size() > 1 && ex[0] == '0') ex.erase(0, 1);
    return mant + "e" + (neg ? "-" : "") + ex;
  }
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

// ---- result ----

struct DuckResult::Impl {
  duckdb_result result{};
  bool live = false;
  // Columns the engine gave as nested values (lists, structures, maps),
  // fetched as its text of them: the kind they had, by column.
  std::vector<duckdb_type> nested;
  ~Impl() {
    if (live) duckdb_destroy_result(&result);
  }
};

DuckResult::DuckResult() : impl_(std::make_unique<Impl>()) {}
DuckResult::~DuckResult() = default;
DuckResult::DuckResult(DuckResult&&) noexcept = default;

std::size_t DuckResult::column_count() const { return duckdb_column_count(&impl_->result); }
std::size_t DuckResult::row_count() const { return duckdb_row_count(&impl_->result); }
std::string DuckResult::column_name(std::size_t col) const {
  const char* n = duckdb_column_name(&impl_->result, col);
  return n ? n : "";
}

std::string DuckResult::tagged(std::size_t col, std::size_t row) const {
  duckdb_result* r = &impl_->result;
  if (duckdb_value_is_null(r, col, row)) return "Null";
  duckdb_type t = duckdb_column_type(r, col);
  if (col < impl_->nested.size() && impl_->nested[col] != DUCKDB_TYPE_INVALID) {
    duckdb_string s = duckdb_value_string(r, col, row);
    std::string out = fmt::format("{}({})", kind_name(impl_->nested[col]), std::string_view(s.data ? s.data : "", s.size));
    duckdb_free(s.data);
    return out;
  }
  switch (t) {
    case DUCKDB_TYPE_BOOLEAN: return duckdb_value_boolean(r, col, row) ? "Boolean(true)" : "Boolean(false)";
    case DUCKDB_TYPE_TINYINT: return fmt::format("Int8({})", duckdb_value_int64(r, col, row));
    case DUCKDB_TYPE_SMALLINT: return fmt::format("Int16({})", duckdb_value_int64(r, col, row));
    case DUCKDB_TYPE_INTEGER: return fmt::format("Int32({})", duckdb_value_int64(r, col, row));
    case DUCKDB_TYPE_BIGINT: return fmt::format("Int64({})", duckdb_value_int64(r, col, row));
    case DUCKDB_TYPE_UTINYINT: return fmt::format("UInt8({})", duckdb_value_uint64(r, col, row));
    case DUCKDB_TYPE_USMALLINT: return fmt::format("UInt16({})", duckdb_value_uint64(r, col, row));
    case DUCKDB_TYPE_UINTEGER: return fmt::format("UInt32({})", duckdb_value_uint64(r, col, row));
    case DUCKDB_TYPE_UBIGINT: return fmt::format("UInt64({})", duckdb_value_uint64(r, col, row));
    case DUCKDB_TYPE_HUGEINT: {
      duckdb_hugeint h = duckdb_value_hugeint(r, col, row);
      __int128 v = (static_cast<__int128>(h.upper) << 64) | h.lower;
      bool neg = v < 0;
      unsigned __int128 mag = neg ? static_cast<unsigned __int128>(-(v + 1)) + 1 : static_cast<unsigned __int128>(v);
      return fmt::format("Int128({})", int128_text(neg, mag));
    }
    case DUCKDB_TYPE_UHUGEINT: {
      duckdb_uhugeint h = duckdb_value_uhugeint(r, col, row);
      unsigned __int128 v = (static_cast<unsigned __int128>(h.upper) << 64) | h.lower;
      return fmt::format("UInt128({})", int128_text(false, v));
    }
    case DUCKDB_TYPE_FLOAT: return fmt::format("Float32({})", tagged_float(duckdb_value_float(r, col, row), true));
    case DUCKDB_TYPE_DOUBLE: return fmt::format("Float64({})", tagged_float(duckdb_value_double(r, col, row), false));
    case DUCKDB_TYPE_DATE: return fmt::format("Date({})", duckdb_value_date(r, col, row).days);
    case DUCKDB_TYPE_VARCHAR: {
      duckdb_string s = duckdb_value_string(r, col, row);
      std::string out = fmt::format("String({})", debug_quoted(std::string_view(s.data ? s.data : "", s.size)));
      duckdb_free(s.data);
      return out;
    }
    default: {
      char* s = duckdb_value_varchar(r, col, row);
      std::string out = fmt::format("{}({})", kind_name(t), s ? s : "");
      duckdb_free(s);
      return out;
    }
  }
}

std::expected<void, std::string> DuckResult::write_csv(std::FILE* out) const {
  duckdb_result* r = &impl_->result;
  std::size_t cols = column_count(), rows = row_count();
  std::string buf;
  auto field = [&](std::string_view v) {
    if (v.find_first_of(",\"\n\r") == std::string_view::npos) {
      buf.append(v);
      return;
    }
    buf += '"';
    for (char c : v) {
      if (c == '"') buf += '"';
      buf += c;
    }
    buf += '"';
  };
  auto flush = [&]() -> std::expected<void, std::string> {
    if (!buf.empty() && std::fwrite(buf.data(), 1, buf.size(), out) != buf.size())
      return std::unexpected(std::string("could not write the CSV file"));
    buf.clear();
    return {};
  };
  for (std::size_t c = 0; c < cols; ++c) {
    if (c) buf += ',';
    field(column_name(c));
  }
  buf += '\n';
  for (std::size_t row = 0; row < rows; ++row) {
    for (std::size_t c = 0; c < cols; ++c) {
      if (c) buf += ',';
      if (duckdb_value_is_null(r, c, row)) continue;
      if (duckdb_column_type(r, c) == DUCKDB_TYPE_VARCHAR) {
        duckdb_string s = duckdb_value_string(r, c, row);
        field(std::string_view(s.data ? s.data : "", s.size));
        duckdb_free(s.data);
      } else {
        char* s = duckdb_value_varchar(r, c, row);
        field(s ? s : "");
        duckdb_free(s);
      }
    }
    buf += '\n';
    if (buf.size() > (1 << 16)) {
      auto ok = flush();
      if (!ok) return ok;
    }
  }
  auto ok = flush();
  if (!ok) return ok;
  if (std::fflush(out) != 0) return std::unexpected(std::string("could not write the CSV file"));
  return {};
}

// ---- session ----

namespace {

// A quarter of the memory and half of the cores: the rest of the machine
// stays usable. Under a bound on the address space, a third of what is left
// of it when the engine starts, and one thread: the engine's allocations
// outside its memory limit (vectors, statistics, a new thread's cache) fault
// rather than fail when the address space itself runs out, so the limit
// keeps them well inside it, and past the limit the engine spills or refuses.
std::pair<std::uint64_t, unsigned> machine_share() {
  const std::uint64_t memory =
      static_cast<std::uint64_t>(sysconf(_SC_PHYS_PAGES)) * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  if (const auto bound = address_space_bound()) {
    const std::uint64_t used = address_space_used(), left = *bound > used ? *bound - used : 0;
    return {std::max<std::uint64_t>(std::min(memory / 4, left / 3), 16ull << 20), 1u};
  }
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return {std::max<std::uint64_t>(memory / 4, 64ull << 20), std::max(1u, cores / 2)};
}

enum class StopReason { None, Cancelled, TimedOut };

// A table of two row groups or more (the engine's, of this many rows) is
// loaded on several connections, at most this many.
constexpr std::size_t kRowGroupRows = 122880;
constexpr std::size_t kLoadConnections = 8;

}  // namespace

struct DuckSession::Impl {
  duckdb_database db = nullptr;
  duckdb_connection conn = nullptr;
  util::TempDir spill_dir;  // removed after the database is closed
  DuckLimits limits;

  // The watcher interrupts the connection for as long as a stop stands:
  // an interrupt that lands between two statements would be lost.
  std::mutex m;
  std::condition_variable_any wake;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::atomic<StopReason> reason{StopReason::None};
  std::jthread watcher;

  ~Impl() {
    if (watcher.joinable()) {
      watcher.request_stop();
      watcher.join();
    }
    if (conn) duckdb_disconnect(&conn);
    if (db) duckdb_close(&db);
  }

  void watch(std::stop_token stop) {
    std::unique_lock lock(m);
    while (!stop.stop_requested()) {
      StopReason why = StopReason::None;
      if (limits.cancel && limits.cancel->is_cancelled()) why = StopReason::Cancelled;
      else if (deadline && std::chrono::steady_clock::now() >= *deadline) why = StopReason::TimedOut;
      if (why != StopReason::None) {
        StopReason none = StopReason::None;
        reason.compare_exchange_strong(none, why);
        duckdb_interrupt(conn);
      }
      wake.wait_for(lock, stop, std::chrono::milliseconds(20), [] { return false; });
    }
  }

  std::optional<std::string> stop_text() const {
    // A cancel stands from the moment it is made, whether or not the
    // watcher has woken to it yet.
    if (reason.load() == StopReason::None && limits.cancel && limits.cancel->is_cancelled()) return "cancelled";
    switch (reason.load()) {
      case StopReason::None: return std::nullopt;
      case StopReason::Cancelled: return std::string("cancelled");
      case StopReason::TimedOut:
        return fmt::format("query stopped: the SQL ran longer than the time limit of {} s",
                           std::chrono::duration<double>(limits.time_limit).count());
    }
    return std::nullopt;
  }

  // A stop stands in for the engine's own "interrupted" text.
  std::string failure(std::string error) const { return stop_text().value_or(std::move(error)); }

  std::expected<void, std::string> exec(const std::string& sql) {
    if (auto stopped = stop_text()) return std::unexpected(*stopped);
    duckdb_result r;
    bool ok = duckdb_query(conn, sql.c_str(), &r) == DuckDBSuccess;
    std::string err = ok ? "" : result_error(r);
    duckdb_destroy_result(&r);
    if (!ok) return std::unexpected(failure(std::move(err)));
    return {};
  }
};

DuckSession::DuckSession() : impl_(std::make_unique<Impl>()) {}
DuckSession::~DuckSession() = default;
DuckSession::DuckSession(DuckSession&&) noexcept = default;

std::expected<DuckSession, std::string> DuckSession::open(const DuckLimits& limits) {
  PNK_TRY_VOID(load_duckdb());
  DuckSession s;
  s.impl_->limits = limits;
  // Spilled data goes to a folder of this database's own, never into the
  // working folder.
  std::error_code ec;
  auto temp = std::filesystem::temp_directory_path(ec);
  if (ec) return std::unexpected(ec.message());
  auto spill = util::TempDir::create(temp, util::TempKind::DuckDb);
  if (!spill) return std::unexpected(core::os_error_text(spill.error().value()));
  s.impl_->spill_dir = std::move(*spill);
  const std::string spill_path = s.impl_->spill_dir.path().string();

  duckdb_config config;
  if (duckdb_create_config(&config) != DuckDBSuccess) return std::unexpected(std::string("DuckDB: no configuration"));
  auto [memory, threads] = machine_share();
  const std::string memory_limit = fmt::format("{}MB", memory >> 20), thread_count = std::to_string(threads);
  // Nothing is fetched or loaded from outside while this database lives.
  const char* settings[][2] = {{"autoinstall_known_extensions", "false"},
                               {"autoload_known_extensions", "false"},
                               {"allow_community_extensions", "false"},
                               {"allow_unsigned_extensions", "false"},
                               {"memory_limit", memory_limit.c_str()},
                               {"threads", thread_count.c_str()},
                               {"temp_directory", spill_path.c_str()}};
  for (auto& kv : settings) {
    if (duckdb_set_config(config, kv[0], kv[1]) != DuckDBSuccess) {
      duckdb_destroy_config(&config);
      return std::unexpected(fmt::format("DuckDB refused the setting {}", kv[0]));
    }
  }
  char* err = nullptr;
  duckdb_state st = duckdb_open_ext(nullptr, &s.impl_->db, config, &err);
  duckdb_destroy_config(&config);
  if (st != DuckDBSuccess) {
    std::string text = err ? engine_error(err) : "DuckDB could not open";
    duckdb_free(err);
    return std::unexpected(text);
  }
  if (duckdb_connect(s.impl_->db, &s.impl_->conn) != DuckDBSuccess)
    return std::unexpected(std::string("DuckDB could not connect"));
  Impl* impl = s.impl_.get();
  try {
    impl->watcher = std::jthread([impl](std::stop_token stop) { impl->watch(stop); });
  } catch (const std::system_error&) {
    return std::unexpected(memory_short_text("no thread could be started to watch the query"));
  }
  return s;
}

std::optional<std::string> DuckSession::stopped() const { return impl_->stop_text(); }

void DuckSession::start_time_limit() {
  std::lock_guard lock(impl_->m);
  impl_->deadline = std::chrono::steady_clock::now() + impl_->limits.time_limit;
}

std::expected<void, std::string> DuckSession::load_csv(std::string_view name, const std::filesystem::path& path) {
  // Under a bound on the address space the reader's buffer is a few lines
  // long rather than its 32 MB, which alone would not fit a small bound.
  const std::string buffer = address_space_bound() ? ", buffer_size = 4194304" : "";
  return impl_->exec(fmt::format(
      "CREATE OR REPLACE TABLE {} AS SELECT * FROM read_csv({}, header = true, delim = ',', quote = '\"', "
      "sample_size = 100{})",
      quote_identifier(name), quote_literal(path.string()), buffer));
}

std::expected<void, std::string> DuckSession::load_text_table(std::string_view name,
                                                              const std::vector<std::string>& names,
                                                              const TextColumns& columns, std::size_t first_row,
                                                              const std::vector<std::size_t>& sources) {
  if (sources.size() != names.size()) return std::unexpected(std::string("a column name for each column loaded"));
  const auto& stretches = columns.stretches;
  // The columns holding a text from first_row on; the first is loaded
  // whatever it holds, so that the table has its rows.
  std::vector<std::size_t> filled;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (i == 0 || columns.holds_text(sources[i], first_row)) filled.push_back(i);
  const bool blanks = filled.size() < names.size();
  std::string table_name = blanks ? fmt::format("{}\x1f{}", kCellsTablePrefix, name) : std::string(name);
  std::string ddl = fmt::format("CREATE OR REPLACE TABLE {} (", quote_identifier(table_name));
  for (std::size_t k = 0; k < filled.size(); ++k) {
    if (k) ddl += ", ";
    ddl += quote_identifier(names[filled[k]]) + " VARCHAR";
  }
  ddl += ")";
  auto made = impl_->exec(ddl);
  if (!made) return made;
  if (blanks) {
    std::string view = fmt::format("CREATE OR REPLACE VIEW {} AS SELECT ", quote_identifier(name));
    for (std::size_t i = 0, k = 0; i < names.size(); ++i) {
      if (i) view += ", ";
      if (k < filled.size() && filled[k] == i) view += quote_identifier(names[i]), ++k;
      else view += "''::VARCHAR AS " + quote_identifier(names[i]);
    }
    view += " FROM " + quote_identifier(table_name);
    auto shown = impl_->exec(view);
    if (!shown) return shown;
  }
  const std::size_t cols = filled.size();
  const std::size_t per_chunk = duckdb_vector_size();
  const std::size_t rows = cols ? columns.height : 0;
  // Rows [begin, end) through an appender of conn, whole vectors at a
  // time: appending value by value costs the engine a boxed value per cell.
  auto append_rows = [&](duckdb_connection conn, std::size_t begin, std::size_t end) -> std::expected<void, std::string> {
    duckdb_appender app = nullptr;
    if (duckdb_appender_create(conn, nullptr, table_name.c_str(), &app) != DuckDBSuccess) {
      std::string e = app ? engine_error(duckdb_appender_error(app)) : "DuckDB appender failed";
      duckdb_appender_destroy(&app);
      return std::unexpected(e);
    }
    std::vector<duckdb_logical_type> types(cols);
    for (auto& t : types) t = duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR);
    duckdb_data_chunk chunk = duckdb_create_data_chunk(types.data(), cols);
    for (auto& t : types) duckdb_destroy_logical_type(&t);
    auto finish = [&](std::optional<std::string> error) -> std::expected<void, std::string> {
      if (!error && duckdb_appender_close(app) != DuckDBSuccess) {
        const char* e = duckdb_appender_error(app);
        error = e ? engine_error(e) : "DuckDB appender failed";
      }
      duckdb_destroy_data_chunk(&chunk);
      duckdb_appender_destroy(&app);
      if (error) return std::unexpected(*error);
      return {};
    };
    // A value cut short by a fault is never appended: the chunk goes.
    try {
      std::size_t s = 0;  // the stretch holding row first
      for (std::size_t first = begin; first < end; first += per_chunk) {
        if (auto stopped = impl_->stop_text()) return finish(*stopped);
        const std::size_t n = std::min(per_chunk, end - first);
        duckdb_data_chunk_reset(chunk);
        while (s + 1 < stretches.size() && stretches[s + 1].first <= first) ++s;
        for (std::size_t c = 0; c < cols; ++c) {
          duckdb_vector vec = duckdb_data_chunk_get_vector(chunk, c);
          const std::size_t source = sources[filled[c]];
          std::size_t at = s;
          for (std::size_t i = 0; i < n; ++i) {
            const std::size_t row = first + i;
            while (at + 1 < stretches.size() && stretches[at + 1].first <= row) ++at;
            const TextColumn* col = at < stretches.size() && source < stretches[at].columns.size()
                                                      ? &stretches[at].columns[source] : nullptr;
            const std::size_t k = at < stretches.size() ? row - stretches[at].first : 0;
            if (col && k < col->size()) {
              const std::string_view text = (*col)[k];
              duckdb_vector_assign_string_element_len(vec, i, text.data(), text.size());
            }
            else duckdb_vector_assign_string_element_len(vec, i, "", 0);
          }
        }
        duckdb_data_chunk_set_size(chunk, n);
        if (duckdb_append_data_chunk(app, chunk) != DuckDBSuccess) {
          const char* e = duckdb_appender_error(app);
          return finish(e ? engine_error(e) : std::string("DuckDB appender failed"));
        }
      }
    } catch (const std::bad_alloc&) {
      return finish(memory_short_text("the sheet's rows could not be handed to the query engine"));
    }
    return finish(std::nullopt);
  };
  // A large table is appended in row ranges on several connections at
  // once, each in a transaction of its own; the transactions commit in the
  // order of their ranges, so the table holds the rows in sheet order.
  const std::size_t body = rows > first_row ? rows - first_row : 0;
  // Ranges of whole row groups: a transaction's groups then join the
  // table as they are at its commit, not appended again row by row.
  const std::size_t groups = body / kRowGroupRows;
  const std::size_t parts = std::min<std::size_t>({kLoadConnections, machine_share().second, groups});
  if (parts < 2) return append_rows(impl_->conn, first_row, rows);
  struct Part {
    duckdb_connection conn = nullptr;
    std::size_t begin = 0, end = 0;
    std::expected<void, std::string> done{};
    ~Part() {
      if (conn) duckdb_disconnect(&conn);  // rolls back what was not committed
    }
  };
  std::vector<Part> ranges(parts);
  const std::size_t step = groups / parts * kRowGroupRows;
  auto run = [](duckdb_connection conn, const char* sql) -> std::expected<void, std::string> {
    duckdb_result r;
    bool ok = duckdb_query(conn, sql, &r) == DuckDBSuccess;
    std::string err = ok ? "" : result_error(r);
    duckdb_destroy_result(&r);
    if (!ok) return std::unexpected(std::move(err));
    return {};
  };
  for (std::size_t k = 0; k < parts; ++k) {
    Part& part = ranges[k];
    part.begin = std::min(rows, first_row + k * step);
    part.end = k + 1 == parts ? rows : std::min(rows, part.begin + step);
    if (duckdb_connect(impl_->db, &part.conn) != DuckDBSuccess) {
      part.conn = nullptr;
      return std::unexpected(std::string("DuckDB could not connect"));
    }
    PNK_TRY_VOID(run(part.conn, "BEGIN TRANSACTION"));
  }
  std::vector<std::thread> threads;
  for (std::size_t k = 1; k < parts; ++k) {
    try {
      threads.emplace_back([&, k] { ranges[k].done = append_rows(ranges[k].conn, ranges[k].begin, ranges[k].end); });
    } catch (const std::system_error&) {
      ranges[k].done = append_rows(ranges[k].conn, ranges[k].begin, ranges[k].end);
    }
  }
  ranges[0].done = append_rows(ranges[0].conn, ranges[0].begin, ranges[0].end);
  for (auto& t : threads) t.join();
  for (auto& part : ranges)
    if (!part.done) return std::unexpected(impl_->failure(std::move(part.done.error())));
  for (auto& part : ranges) {
    if (auto stopped = impl_->stop_text()) return std::unexpected(*stopped);
    if (auto committed = run(part.conn, "COMMIT"); !committed) return std::unexpected(impl_->failure(committed.error()));
  }
  return {};
}

namespace {

// The table a sheet's rows are streamed into, apart from any name a source
// is given, and the one its gaps are filled into when it has any.
constexpr std::string_view kRowsTablePrefix = "rows";
constexpr std::string_view kFilledTablePrefix = "filled";
constexpr std::string_view kWiderTablePrefix = "wider";
// Up to this wide, a table has every column of the used range, the empty
// ones too (as the whole reading does).
constexpr std::size_t kEveryColumnWidth = 1024;

std::string staged_column(std::uint32_t col) { return quote_identifier(fmt::format("c{}", col)); }

}  // namespace

std::expected<void, std::string> DuckSession::load_sheet_rows(std::string_view name, const SheetFeed& feed,
                                                              const SheetNamer& namer) {
  Impl& impl = *impl_;
  const std::string staging = fmt::format("{}\x1f{}", kRowsTablePrefix, name);
  PNK_TRY_VOID(impl.exec(fmt::format("CREATE OR REPLACE TABLE {} (r BIGINT)", quote_identifier(staging))));
  // The sheet column of each staged column, in the order each first held
  // a cell, and the staged position (from 1: 0 is the row) of each.
  std::vector<std::uint32_t> staged;
  std::vector<std::uint32_t> position;
  duckdb_appender app = nullptr;
  duckdb_data_chunk chunk = nullptr;
  std::vector<duckdb_vector> vectors;
  std::size_t filled = 0;
  const std::size_t per_chunk = duckdb_vector_size();
  auto appender_error = [&] {
    const char* e = app ? duckdb_appender_error(app) : nullptr;
    return e ? engine_error(e) : std::string("DuckDB appender failed");
  };
  auto take_vectors = [&] {
    vectors.resize(staged.size() + 1);
    for (std::size_t k = 0; k < vectors.size(); ++k) vectors[k] = duckdb_data_chunk_get_vector(chunk, k);
  };
  auto flush = [&]() -> std::expected<void, std::string> {
    if (!chunk || filled == 0) return {};
    duckdb_data_chunk_set_size(chunk, filled);
    if (duckdb_append_data_chunk(app, chunk) != DuckDBSuccess) return std::unexpected(appender_error());
    duckdb_data_chunk_reset(chunk);
    take_vectors();
    filled = 0;
    if (auto stopped = impl.stop_text()) return std::unexpected(*stopped);
    return {};
  };
  auto close = [&]() -> std::expected<void, std::string> {
    auto done = flush();
    if (app) {
      if (done && duckdb_appender_close(app) != DuckDBSuccess) done = std::unexpected(appender_error());
      duckdb_appender_destroy(&app);
      app = nullptr;
    }
    if (chunk) duckdb_destroy_data_chunk(&chunk);
    chunk = nullptr;
    return done;
  };
  // On a fault the chunk being filled is dropped, never appended: a value
  // the fault cut short would be read as a text.
  struct Dropping {
    duckdb_appender& app;
    duckdb_data_chunk& chunk;
    ~Dropping() {
      if (chunk) duckdb_destroy_data_chunk(&chunk);
      if (app) duckdb_appender_destroy(&app);
    }
  } dropping{app, chunk};
  auto open = [&]() -> std::expected<void, std::string> {
    if (duckdb_appender_create(impl.conn, nullptr, staging.c_str(), &app) != DuckDBSuccess) {
      std::string e = appender_error();
      duckdb_appender_destroy(&app);
      app = nullptr;
      return std::unexpected(e);
    }
    std::vector<duckdb_logical_type> types(staged.size() + 1);
    types[0] = duckdb_create_logical_type(DUCKDB_TYPE_BIGINT);
    for (std::size_t k = 1; k < types.size(); ++k) types[k] = duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR);
    chunk = duckdb_create_data_chunk(types.data(), types.size());
    for (auto& t : types) duckdb_destroy_logical_type(&t);
    take_vectors();
    return {};
  };

  // The row being read, its cells by column (a later one at a column wins).
  bool have_row = false;
  std::uint32_t row = 0;
  std::vector<std::pair<std::uint32_t, std::string>> cells;
  // The first row of the used range and its cells: the header.
  bool any = false;
  std::uint32_t lowest = 0, highest = 0, first_col = UINT32_MAX, last_col = 0;
  std::vector<std::pair<std::uint32_t, std::string>> header;
  std::uint64_t rows_staged = 0;
  bool ordered = true;
  // Which staged columns the row set, by the row's serial.
  std::vector<std::uint64_t> set_in;
  std::string empty;

  auto put_row = [&]() -> std::expected<void, std::string> {
    if (any && row <= highest) ordered = false;
    if (!any || row < lowest) header = cells;
    else if (row == lowest) header.insert(header.end(), cells.begin(), cells.end());
    if (!any) lowest = highest = row;
    any = true;
    lowest = std::min(lowest, row);
    highest = std::max(highest, row);
    std::vector<std::uint32_t> added;
    for (const auto& [col, text] : cells) {
      first_col = std::min(first_col, col);
      last_col = std::max(last_col, col);
      if (col < position.size() && position[col]) continue;
      if (position.size() <= col) position.resize(col + 1, 0);
      staged.push_back(col);
      position[col] = static_cast<std::uint32_t>(staged.size());
      added.push_back(col);
    }
    // Columns first holding a cell in this row, empty in the rows above:
    // one at a time by the engine's own change, several by one copy (a
    // header of thousands of columns would otherwise cost a change each
    // over all the columns before it).
    if (added.size() == 1) {
      PNK_TRY_VOID(close());
      PNK_TRY_VOID(impl.exec(fmt::format("ALTER TABLE {} ADD COLUMN {} VARCHAR DEFAULT ''", quote_identifier(staging),
                                         staged_column(added[0]))));
    } else if (!added.empty()) {
      PNK_TRY_VOID(close());
      const std::string wider = fmt::format("{}\x1f{}", kWiderTablePrefix, name);
      std::string select = "SELECT *";
      for (std::uint32_t col : added) select += fmt::format(", ''::VARCHAR AS {}", staged_column(col));
      PNK_TRY_VOID(impl.exec(fmt::format("CREATE OR REPLACE TABLE {} AS {} FROM {}", quote_identifier(wider), select,
                                         quote_identifier(staging))));
      PNK_TRY_VOID(impl.exec("DROP TABLE " + quote_identifier(staging)));
      PNK_TRY_VOID(impl.exec(fmt::format("ALTER TABLE {} RENAME TO {}", quote_identifier(wider), quote_identifier(staging))));
    }
    if (!chunk) PNK_TRY_VOID(open());
    ++rows_staged;
    if (rows_staged * staged.size() > kMaxStreamedCells)
      return std::unexpected(fmt::format(
          "the sheet's table comes to more than {} cells with the empty ones between its values, the most "
          "data_query loads", kMaxStreamedCells));
    static_cast<std::int64_t*>(duckdb_vector_get_data(vectors[0]))[filled] = row;
    set_in.resize(staged.size() + 1, 0);
    for (const auto& [col, text] : cells) {
      const std::uint32_t k = position[col];
      duckdb_vector_assign_string_element_len(vectors[k], filled, text.data(), text.size());
      set_in[k] = rows_staged;
    }
    for (std::size_t k = 1; k <= staged.size(); ++k)
      if (set_in[k] != rows_staged) duckdb_vector_assign_string_element_len(vectors[k], filled, empty.data(), 0);
    if (++filled == per_chunk) PNK_TRY_VOID(flush());
    return {};
  };
  // Where in cells each column of the row is (1-based; 0 for none).
  std::vector<std::uint32_t> in_row;
  CellSink sink = [&](std::uint32_t at_row, std::uint32_t col, std::string_view text) -> std::expected<void, std::string> {
    if (!have_row || at_row != row) {
      if (have_row) PNK_TRY_VOID(put_row());
      have_row = true;
      row = at_row;
      for (const auto& cell : cells) in_row[cell.first] = 0;
      cells.clear();
    }
    if (in_row.size() <= col) in_row.resize(col + 1, 0);
    if (const std::uint32_t at = in_row[col]) {
      cells[at - 1].second.assign(text);
      return {};
    }
    cells.emplace_back(col, std::string(text));
    in_row[col] = static_cast<std::uint32_t>(cells.size());
    return {};
  };
  try {
    PNK_TRY_VOID(feed(sink));
    if (have_row) PNK_TRY_VOID(put_row());
    PNK_TRY_VOID(close());
  } catch (const std::bad_alloc&) {
    return std::unexpected(memory_short_text("the sheet's rows could not be handed to the query engine"));
  }

  // The header's texts across the used range, a later cell at a column winning.
  const std::size_t width = any ? last_col - first_col + 1 : 0;
  std::vector<std::string> head(width);
  for (auto& [col, text] : header) head[col - first_col] = std::move(text);
  PNK_TRY(const auto names, namer(head));
  if (names.size() != width) return std::unexpected(std::string("a column name for each column loaded"));
  // Rows missing between those read, or read out of order, are filled in
  // and put in order once, into a table of their own.
  std::string source = quote_identifier(staging);
  if (any && (!ordered || rows_staged != static_cast<std::uint64_t>(highest - lowest) + 1)) {
    const std::string full = fmt::format("{}\x1f{}", kFilledTablePrefix, name);
    std::string select = "g.r";
    for (std::uint32_t col : staged) select += fmt::format(", COALESCE(s.{0}, '') AS {0}", staged_column(col));
    PNK_TRY_VOID(impl.exec(fmt::format(
        "CREATE OR REPLACE TABLE {} AS SELECT {} FROM range({}, {}) AS g(r) LEFT JOIN {} AS s ON s.r = g.r ORDER BY g.r",
        quote_identifier(full), select, lowest, static_cast<std::uint64_t>(highest) + 1, source)));
    PNK_TRY_VOID(impl.exec("DROP TABLE " + source));
    source = quote_identifier(full);
  }
  std::string view = fmt::format("CREATE OR REPLACE VIEW {} AS SELECT ", quote_identifier(name));
  bool first = true;
  for (std::size_t i = 0; i < width; ++i) {
    const std::uint32_t col = first_col + static_cast<std::uint32_t>(i);
    const bool held = col < position.size() && position[col];
    if (!held && width > kEveryColumnWidth) continue;
    if (!first) view += ", ";
    first = false;
    view += fmt::format("{} AS {}", held ? staged_column(col) : std::string("''::VARCHAR"), quote_identifier(names[i]));
  }
  if (first) view += "''::VARCHAR AS " + quote_identifier(width ? names[0] : std::string("column_1"));
  view += fmt::format(" FROM {} WHERE r > {}", source, lowest);
  return impl.exec(view);
}

std::expected<std::vector<std::string>, std::string> DuckSession::column_names(std::string_view name) {
  auto r = query(fmt::format("SELECT * FROM {} LIMIT 0", quote_identifier(name)));
  if (!r) return std::unexpected(r.error());
  std::vector<std::string> out;
  for (std::size_t i = 0; i < r->column_count(); ++i) out.push_back(r->column_name(i));
  return out;
}

std::expected<void, std::string> DuckSession::lock_down() {
  auto a = impl_->exec("SET enable_external_access = false");
  if (!a) return a;
  return impl_->exec("SET lock_configuration = true");
}

namespace {

bool is_nested(duckdb_type t) {
  return t == DUCKDB_TYPE_LIST || t == DUCKDB_TYPE_STRUCT || t == DUCKDB_TYPE_MAP || t == DUCKDB_TYPE_ARRAY ||
         t == DUCKDB_TYPE_UNION;
}

// A query whose result holds nested values is run inside one that turns
// them into the engine's text of them, which its plain value reading
// cannot give; the kinds they had, by column. Nothing for any other text
// (several statements, no nested column, or a text the engine refuses).
std::optional<std::pair<std::string, std::vector<duckdb_type>>> nested_as_text(duckdb_connection conn,
                                                                              const std::string& sql) {
  duckdb_prepared_statement stmt = nullptr;
  std::optional<std::pair<std::string, std::vector<duckdb_type>>> out;
  if (duckdb_prepare(conn, sql.c_str(), &stmt) == DuckDBSuccess &&
      duckdb_prepared_statement_type(stmt) == DUCKDB_STATEMENT_TYPE_SELECT) {
    const idx_t n = duckdb_prepared_statement_column_count(stmt);
    std::vector<duckdb_type> kinds(n, DUCKDB_TYPE_INVALID);
    std::string select;
    for (idx_t i = 0; i < n; ++i) {
      const duckdb_type t = duckdb_prepared_statement_column_type(stmt, i);
      // The engine's copy of the name is ours to free.
      const char* name = duckdb_prepared_statement_column_name(stmt, i);
      const std::string quoted = quote_identifier(name ? name : "");
      duckdb_free(const_cast<char*>(name));
      if (is_nested(t)) kinds[i] = t;
      if (i) select += ", ";
      const std::string column = fmt::format("#{}", i + 1);
      select += fmt::format("{} AS {}", is_nested(t) ? "CAST(" + column + " AS VARCHAR)" : column, quoted);
    }
    if (std::any_of(kinds.begin(), kinds.end(), [](duckdb_type t) { return t != DUCKDB_TYPE_INVALID; })) {
      std::string_view inner = sql;
      while (!inner.empty() && (std::isspace(static_cast<unsigned char>(inner.back())) || inner.back() == ';'))
        inner.remove_suffix(1);
      // Line breaks keep a trailing comment of the text from swallowing the end.
      out.emplace(fmt::format("SELECT {} FROM (\n{}\n) AS pnk_result", select, inner), std::move(kinds));
    }
  }
  duckdb_destroy_prepare(&stmt);
  return out;
}

}  // namespace

std::expected<DuckResult, std::string> DuckSession::query(std::string_view sql) {
  if (auto stopped = impl_->stop_text()) return std::unexpected(*stopped);
  DuckResult out;
  std::string text(sql);
  if (auto wrapped = nested_as_text(impl_->conn, text)) {
    if (duckdb_query(impl_->conn, wrapped->first.c_str(), &out.impl_->result) == DuckDBSuccess) {
      out.impl_->live = true;
      out.impl_->nested = std::move(wrapped->second);
      return out;
    }
    duckdb_destroy_result(&out.impl_->result);
    out.impl_->result = {};
    if (auto stopped = impl_->stop_text()) return std::unexpected(*stopped);
  }
  if (duckdb_query(impl_->conn, text.c_str(), &out.impl_->result) != DuckDBSuccess) {
    std::string err = result_error(out.impl_->result);
    duckdb_destroy_result(&out.impl_->result);
    return std::unexpected(impl_->failure(std::move(err)));
  }
  out.impl_->live = true;
  return out;
}

}  // namespace pennorak::tools::data
