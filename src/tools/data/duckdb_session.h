#pragma once
// One in-memory DuckDB database for one call: tables are loaded first,
// then the database is locked down (no file access, configuration frozen)
// before any SQL from outside runs. It uses a share of the machine's memory
// and cores, spills into a folder of its own under the system temporary
// folder, and whatever runs is interrupted on cancel or at the time limit.
#include <chrono>
#include <cstdio>
#include <expected>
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

// The bound on the address space set for this process, if any.
std::optional<std::uint64_t> address_space_bound();

std::string quote_identifier(std::string_view name);
std::string quote_literal(std::string_view text);
// Shortest round-trip text that always shows a fraction; exponent form from
// 1e16 up and below 1e-4.
std::string tagged_float(double v, bool single);

}  // namespace pennorak::tools::data
