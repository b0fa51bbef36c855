#pragma once
// One in-memory DuckDB database for one call: tables are loaded first,
// then the database is locked down (no file access, configuration frozen)
// before any SQL from outside runs. It uses a share of the machine's memory
// and cores, spills into a folder of its own under the system temporary
// folder, and whatever runs is interrupted on cancel or at the time limit.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <functional>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/data/sheet_source.h"
#include "util/cancel.h"

namespace pennorak::tools::data {

struct DuckLimits {
  util::CancelFlag cancel;  // interrupts loading and SQL alike
  // How long SQL may run once start_time_limit was called.
  std::chrono::milliseconds time_limit{};
};

class DuckResult {
 public:
  ~DuckResult();
  DuckResult(DuckResult&&) noexcept;
  DuckResult& operator=(DuckResult&&) = delete;

  std::size_t column_count() const;
  std::size_t row_count() const;
  std::string column_name(std::size_t col) const;
  // Kind name and contents: Int64(3), String("a"), Null, ...
  std::string tagged(std::size_t col, std::size_t row) const;
  // Header line and one line per row; fields quoted only where needed.
  std::expected<void, std::string> write_csv(std::FILE* out) const;

 private:
  friend class DuckSession;
  DuckResult();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A cell's text handed on as a sheet is read: rows in any order, the cells
// of a row by column.
using CellSink = std::function<std::expected<void, std::string>(std::uint32_t row, std::uint32_t col, std::string_view text)>;
// Reads a sheet, handing each cell to the sink.
using SheetFeed = std::function<std::expected<void, std::string>(const CellSink& sink)>;
// The column names of a sheet's table from the texts of its first row, one
// for each column of the used range.
using SheetNamer = std::function<std::expected<std::vector<std::string>, std::string>(const std::vector<std::string>& header)>;

// The most cells a table streamed from a sheet may come to, the empty ones
// between values too: past this it is work and disk, not an answer.
inline constexpr std::uint64_t kMaxStreamedCells = 100'000'000;

class DuckSession {
 public:
  static std::expected<DuckSession, std::string> open(const DuckLimits& limits);
  ~DuckSession();
  DuckSession(DuckSession&&) noexcept;
  DuckSession& operator=(DuckSession&&) = delete;

  // Reads a CSV file (header line, comma, double quotes, kinds inferred
  // from the first 100 rows) into a table of this name.
  std::expected<void, std::string> load_csv(std::string_view name, const std::filesystem::path& path);
  // A table of VARCHAR columns of these names, filled from the texts of
  // the columns from first_row on: names[i] takes column sources[i]. One
  // with no text there is an empty text in a view of the table rather
  // than a text in each row.
  std::expected<void, std::string> load_text_table(std::string_view name, const std::vector<std::string>& names,
                                                   const TextColumns& columns, std::size_t first_row,
                                                   const std::vector<std::size_t>& sources);
  // A table of the used range of a sheet too large to hold, filled as
  // the feed reads it: its first row names the columns, the rows under it
  // are the table's, each column VARCHAR. What is held is the engine's
  // (within its memory limit, spilling past it) and one row.
  std::expected<void, std::string> load_sheet_rows(std::string_view name, const SheetFeed& feed,
                                                   const SheetNamer& namer);
  std::expected<std::vector<std::string>, std::string> column_names(std::string_view name);
  // From here on SQL can read no file and change no setting.
  std::expected<void, std::string> lock_down();
  // The time limit counts from here.
  void start_time_limit();
  // Why the work was interrupted ("cancelled", or the time limit), if it was.
  std::optional<std::string> stopped() const;
  std::expected<DuckResult, std::string> query(std::string_view sql);

 private:
  DuckSession();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string quote_identifier(std::string_view name);
std::string quote_literal(std::string_view text);
// Shortest round-trip text that always shows a fraction; exponent form from
// 1e16 up and below 1e-4.
std::string tagged_float(double v, bool single);

}  // namespace pennorak::tools::data
