#include "tools/data/query.h"

#include <fmt/format.h>

#include <fcntl.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <future>
#include <memory>
#include <system_error>

#include "core/file_read.h"
#include "core/sandbox.h"
#include "tools/changed_paths.h"
#include "tools/data/duckdb_library.h"
#include "tools/data/duckdb_session.h"
#include "tools/data/memory_short.h"
#include "tools/data/sheet_source.h"
#include "tools/data/xlsx_reader.h"
#include "tools/io_plan.h"
#include "tools/ooxml/zip_archive.h"
#include "util/result.h"

namespace pennorak::tools {
namespace {

using core::IoAccess;
using namespace data;

constexpr std::size_t kInlineRows = 50;

PlanStep plan_data_query(Planner& p) {
  const nlohmann::json* sources = p.value("sources");
  if (!sources || !sources->is_array()) return std::unexpected(ToolError::invalid_args("sources required"));
  for (const auto& source : *sources) {
    if (!source.is_object()) continue;
    auto it = source.find("path");
    if (it != source.end() && it->is_string()) PNK_TRY_VOID(p.push(it->get_ref<const std::string&>(), IoAccess::Read));
  }
  const std::string* out_path = p.str("out_path");
  return p.push(out_path ? std::string_view(*out_path) : std::string_view("query_result.csv"), IoAccess::Write);
}

// A source path: existing inside the project, else "path does not exist"
// unless it leaves the project.
std::expected<std::filesystem::path, ToolError> resolve_source(const ToolContext& ctx, const std::string& text) {
  auto existing = ctx.read_path(text);
  if (existing) return *existing;
  auto target = ctx.write_path(text);
  if (!target) return std::unexpected(ToolError::sandbox(target.error()));
  return std::unexpected(ToolError::sandbox(core::SandboxError::not_found()));
}


// The sheet a source names (the first where it names none); nothing when
// the workbook has no sheet by that name.
std::optional<std::size_t> chosen_sheet(const std::vector<std::string>& names, const std::optional<std::string>& sheet) {
  if (!sheet) return names.empty() ? std::nullopt : std::optional<std::size_t>(0);
  auto at = std::find(names.begin(), names.end(), *sheet);
  return at == names.end() ? std::nullopt : std::optional<std::size_t>(at - names.begin());
}

// The used range of a workbook's sheet, column by column, as
// load_xlsx_table reads it: the chosen sheet (the first by default) for its
// cells, every other sheet for its merges, so that any unreadable sheet
// fails the load as it does there. Nothing for a sheet of more cells than
// this reading holds, which is streamed instead.
std::expected<std::optional<TextColumns>, ToolError> xlsx_columns(const XlsxWorkbook* wb,
                                                                  const std::optional<std::string>& sheet) {
  const auto& names = wb->sheet_names();
  const std::optional<std::size_t> chosen = chosen_sheet(names, sheet);
  std::optional<UsedColumns> used;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!wb->has_part(i)) continue;
    if (chosen == i) {
      auto read = wb->read_columns_at(i);
      if (!read && read.error().starts_with("the sheet holds more than")) return std::nullopt;
      if (!read) return std::unexpected(ToolError::execution(read.error()));
      used = std::move(*read);
    } else if (auto read = wb->read_sheet_at(i, false); !read) {
      return std::unexpected(ToolError::execution("merged regions: " + read.error()));
    }
  }
  if (!sheet && names.empty()) return std::unexpected(ToolError::execution("xlsx has no sheets"));
  if (!used)
    return std::unexpected(ToolError::execution(fmt::format("Worksheet '{}' not found", sheet ? *sheet : names.front())));
  if (used->slots > kMaxRangeCells) return std::nullopt;
  return TextColumns{used->box.width, used->box.height, std::move(used->stretches)};
}

// A legacy workbook goes through its conversion; its rows become columns.
std::expected<TextColumns, ToolError> legacy_columns(const std::filesystem::path& root, const std::filesystem::path& path,
                                                 const std::optional<std::string>& sheet,
                                                 const util::CancelFlag& cancel) {
  PNK_TRY(auto grid, open_project_excel_source(root, path, sheet, cancel));
  const std::size_t width = grid.rows.empty() ? 0 : grid.rows[0].size();
  std::vector<TextColumn> columns(width);
  for (std::size_t c = 0; c < width; ++c)
    for (const auto& row : grid.rows) columns[c].push_back(c < row.size() ? std::string_view(row[c]) : "");
  TextColumns out{width, grid.rows.size(), {}};
  out.stretches.push_back({0, std::move(columns)});
  return out;
}

// The engine works on rows of every column at once, a few thousand rows
// at a time: a grid up to this wide is a table whole, its empty columns
// too.
constexpr std::size_t kWholeGridColumns = 1024;

// The columns of the table: every column of a grid up to
// kWholeGridColumns wide; of a wider one (a few values out at column XFD)
// those holding a text anywhere, the header included, as a table 16,384
// columns wide costs the engine gigabytes. At least the first column
// stays, so that a table has one.
std::vector<std::size_t> held_columns(const TextColumns& columns) {
  std::vector<std::size_t> out;
  if (columns.width <= kWholeGridColumns) {
    for (std::size_t c = 0; c < columns.width; ++c) out.push_back(c);
    return out;
  }
  for (std::size_t c = 0; c < columns.width; ++c)
    if (columns.holds_text(c)) out.push_back(c);
  if (out.empty() && columns.width) out.push_back(0);
  return out;
}

// Where the address space is unbounded, the engine's library loads and
// the engine starts while the first source is read. Under a bound the
// library loads first, on the calling thread, while the most room is left
// (its constructors, short of room, cannot fail but end the process, and
// its allocator's state for a thread that then ends faults), and the engine
// starts where a table first goes into it, after that reading. A source
// refused first never starts it at all.
class OpeningSession {
 public:
  explicit OpeningSession(const DuckLimits& limits) : limits_(limits) {
    if (address_space_bound()) {
      if (auto loaded = load_duckdb(); !loaded) opened_.emplace(std::unexpected(loaded.error()));
      return;
    }
    try {
      loading_ = std::async(std::launch::async, [limits] { return DuckSession::open(limits); });
    } catch (const std::system_error&) {
    }
  }

  std::expected<DuckSession*, ToolError> get() {
    if (!opened_) {
      if (loading_.valid()) opened_.emplace(loading_.get());
      else opened_.emplace(DuckSession::open(limits_));
    }
    if (!*opened_) return std::unexpected(ToolError::execution(opened_->error()));
    return &**opened_;
  }

 private:
  using Opened = std::expected<DuckSession, std::string>;
  DuckLimits limits_;
  std::future<Opened> loading_;
  std::optional<Opened> opened_;
};

// A sheet whose part is larger than a whole reading may hold is streamed
// into the engine row by row: what is held then is the engine's, within its
// memory limit. Under a bound on the address space so is any part read as
// it inflates: the whole reading's columns and its threads' heaps would
// take several times the part.
constexpr std::uint64_t kStreamedUnderBound = 16ull << 20;

bool streamed_part(std::uint64_t size) {
  if (address_space_bound()) return size >= kStreamedUnderBound;
  return size > ooxml::PackageLimits{}.max_part_bytes;
}

// Loads the chosen sheet (the first by default) into the table as it is
// read, when its part is one to stream or always; false when it is to be
// read whole. Every other sheet is read for its merges, as the whole
// reading does.
std::expected<bool, ToolError> stream_xlsx(OpeningSession& opening, const std::string& table, const XlsxWorkbook* wb,
                                           const std::optional<std::string>& sheet, bool always) {
  const auto& names = wb->sheet_names();
  const std::optional<std::size_t> chosen = chosen_sheet(names, sheet);
  if (!chosen || !wb->has_part(*chosen)) return false;
  const auto size = wb->part_size(*chosen);
  if (!size || (!always && !streamed_part(*size))) return false;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (i != *chosen && wb->has_part(i))
      if (auto read = wb->read_sheet_at(i, false); !read)
        return std::unexpected(ToolError::execution("merged regions: " + read.error()));
  PNK_TRY(DuckSession* session, opening.get());
  std::optional<ToolError> naming;
  auto feed = [&](const CellSink& sink) {
    std::string text;
    return wb->visit_sheet_at(*chosen, [&](std::uint32_t row, std::uint32_t col, CellValue&& value) {
      if (value.kind == CellKind::Text || value.kind == CellKind::Error) return sink(row, col, value.text);
      text = cell_text(value);
      return sink(row, col, text);
    }, nullptr, kStreamingBounds);
  };
  auto namer = [&](const std::vector<std::string>& header) -> std::expected<std::vector<std::string>, std::string> {
    auto frame = sheet_to_dataframe({header}, 0);
    if (!frame) {
      naming = frame.error();
      return std::unexpected(std::string("column names"));
    }
    return std::move(frame->names);
  };
  auto loaded = session->load_sheet_rows(table, feed, namer);
  if (naming) return std::unexpected(*naming);
  if (!loaded) return std::unexpected(ToolError::execution(loaded.error()));
  return true;
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

ToolResult data_query(const ToolContext& ctx, nlohmann::json args) {
  auto sources = args.find("sources");
  if (sources == args.end() || !sources->is_array()) return std::unexpected(ToolError::invalid_args("sources required"));
  PNK_TRY(std::string sql, required_str_arg(args, "sql"));
  std::optional<std::string> out_path;
  if (auto it = args.find("out_path"); it != args.end() && it->is_string()) out_path = it->get<std::string>();
  std::vector<nlohmann::json> list(sources->begin(), sources->end());
  // Memory that runs short anywhere in the call (reading, loading, the
  // engine's own threads) is the call's refusal, not the tool's fault.
  try {
    return run_data_query(ctx, list, sql, out_path);
  } catch (const std::bad_alloc&) {
    return std::unexpected(ToolError::execution(memory_short_text("the query could not allocate what it needed")));
  } catch (const std::system_error& e) {
    if (e.code() != std::errc::resource_unavailable_try_again) throw;
    return std::unexpected(ToolError::execution(memory_short_text("no thread could be started for the query")));
  }
}

}  // namespace

std::vector<std::string> format_query_tables(const std::vector<QueryTable>& tables) {
  std::vector<std::string> out;
  for (const auto& t : tables) {
    std::string cols = "[";
    for (std::size_t i = 0; i < t.columns.size(); ++i) {
      if (i) cols += ", ";
      cols += debug_quoted(t.columns[i]);
    }
    cols += "]";
    out.push_back(fmt::format("{}: {}", t.name, cols));
  }
  return out;
}

ToolError query_error_with_schemas(const std::vector<QueryTable>& tables, std::string_view engine_error) {
  std::string joined;
  for (const auto& t : format_query_tables(tables)) {
    if (!joined.empty()) joined += "; ";
    joined += t;
  }
  return ToolError::execution(fmt::format(
      "{}\n可用表结构: {}\n提示: 结构不规则的 Excel 请先用 excel_describe / excel_normalize 清洗为 CSV 再查询",
      engine_error, joined));
}

ToolResult run_data_query(const ToolContext& ctx, const std::vector<nlohmann::json>& sources, const std::string& sql,
                          const std::optional<std::string>& out_path, std::chrono::milliseconds time_limit) {
  OpeningSession opening({.cancel = ctx.cancel, .time_limit = time_limit});
  std::vector<QueryTable> tables;
  for (const auto& source : sources) {
    auto name = source.is_object() ? source.find("name") : source.end();
    if (!source.is_object() || name == source.end() || !name->is_string())
      return std::unexpected(ToolError::invalid_args("source.name required"));
    auto path = source.find("path");
    if (path == source.end() || !path->is_string()) return std::unexpected(ToolError::invalid_args("source.path required"));
    PNK_TRY(auto resolved, resolve_source(ctx, path->get<std::string>()));
    std::optional<std::string> sheet;
    if (auto s = source.find("sheet"); s != source.end() && s->is_string()) sheet = s->get<std::string>();
    const std::string table = name->get<std::string>();

    auto ext = file_extension(resolved);
    if (ext == "csv") {
      // DuckDB reads a file name as a pattern ([1], ?, * in any folder of
      // the path); it gets the file we opened, under a name without any.
      PNK_TRY(auto file, open_input(ctx.project_root, resolved));
      PNK_TRY(DuckSession* session, opening.get());
      auto loaded = session->load_csv(table, core::fd_path(file.get()));
      if (!loaded) return std::unexpected(ToolError::execution(loaded.error()));
    } else if (ext == "xlsx" || ext == "xlsm" || ext == "xls") {
      // A workbook is read through the file opened beneath the root (a
      // legacy one by its loader, which opens it so itself).
      TextColumns columns;
      bool streamed = false;
      std::optional<XlsxWorkbook> wb;
      if (ext == "xls") {
        PNK_TRY(columns, legacy_columns(ctx.project_root, resolved, sheet, ctx.cancel));
      } else {
        PNK_TRY(auto file, open_input(ctx.project_root, resolved));
        auto opened = XlsxWorkbook::open(core::fd_path(file.get()));
        if (!opened) return std::unexpected(ToolError::execution("xlsx open: " + opened.error()));
        wb.emplace(std::move(*opened));
        PNK_TRY(streamed, stream_xlsx(opening, table, &*wb, sheet, false));
        if (!streamed) {
          PNK_TRY(auto read, xlsx_columns(&*wb, sheet));
          if (read) {
            columns = std::move(*read);
          } else {
            PNK_TRY(streamed, stream_xlsx(opening, table, &*wb, sheet, true));
          }
        }
      }
      std::vector<std::string> names;
      std::vector<std::size_t> held;
      if (!streamed) {
        // The column names come from the header row alone; the texts under it
        // go from the columns into the table without another copy.
        std::vector<std::vector<std::string>> header;
        if (columns.width && columns.height) {
          header.emplace_back();
          for (std::size_t c = 0; c < columns.width; ++c) header[0].emplace_back(columns.at(0, c));
        }
        PNK_TRY(auto frame, sheet_to_dataframe(header, 0));
        // The columns kept keep the names they have in the whole sheet.
        held = held_columns(columns);
        for (std::size_t c : held) names.push_back(std::move(frame.names[c]));
        // Every row of a column holding a value goes into the table; an empty
        // column costs nothing per row. A workbook's sheet past what is held
        // so is streamed instead.
        std::uint64_t loaded_cells = 0;
        for (std::size_t c : held)
          if (columns.holds_text(c, 1)) loaded_cells += columns.height - 1;
        if (auto fits = check_answer_cells(loaded_cells); !fits) {
          if (!wb) return std::unexpected(ToolError::execution(fits.error()));
          columns = TextColumns();
          PNK_TRY(streamed, stream_xlsx(opening, table, &*wb, sheet, true));
        }
      }
      if (!streamed) {
        PNK_TRY(DuckSession* session, opening.get());
        auto loaded = session->load_text_table(table, names, columns, 1, held);
        if (!loaded) return std::unexpected(ToolError::execution(loaded.error()));
      }
    } else {
      return std::unexpected(ToolError::invalid_args("unsupported source type: " + debug_optional(ext)));
    }
    PNK_TRY(DuckSession* session, opening.get());
    auto cols = session->column_names(table);
    if (!cols) return std::unexpected(ToolError::execution(cols.error()));
    tables.push_back({table, std::move(*cols)});
  }

  PNK_TRY(DuckSession* session, opening.get());
  auto locked = session->lock_down();
  if (!locked) return std::unexpected(ToolError::execution(locked.error()));
  session->start_time_limit();
  auto result = session->query(sql);
  if (!result) {
    if (auto stopped = session->stopped()) return std::unexpected(ToolError::execution(*stopped));
    return std::unexpected(query_error_with_schemas(tables, result.error()));
  }

  const std::size_t n = result->row_count();
  if (n <= kInlineRows && !out_path) {
    nlohmann::json data = nlohmann::json::array();
    for (std::size_t row = 0; row < n; ++row) {
      nlohmann::json obj = nlohmann::json::object();
      for (std::size_t c = 0; c < result->column_count(); ++c) obj[result->column_name(c)] = result->tagged(c, row);
      data.push_back(std::move(obj));
    }
    return nlohmann::json{{"data", std::move(data)}, {"rows", n}};
  }

  auto target = ctx.write_path(out_path ? *out_path : std::string("query_result.csv"));
  if (!target) return std::unexpected(ToolError::sandbox(target.error()));
  PNK_TRY(core::PendingFile pending, pending_output(ctx.project_root, *target));
  std::unique_ptr<std::FILE, FileCloser> file(pending.open_stream());
  if (!file) return std::unexpected(ToolError::execution(core::os_error_text(errno)));
  auto written = result->write_csv(file.get());
  if (!written) return std::unexpected(ToolError::execution(written.error()));
  if (std::fclose(file.release()) != 0) return std::unexpected(ToolError::execution(core::os_error_text(errno)));
  PNK_TRY_VOID(commit_output(pending));
  return nlohmann::json{{"path", target->string()}, {"rows", n}};
}

ToolSpec data_query_spec() {
  return {.name = "data_query",
          .label = "SQL 数据查询",
          .description = "Run SQL (DuckDB) over sandbox CSV/xlsx/xls sources. For .xls, reads in-memory without creating a converted "
          "project file. For irregular Excel (merged cells, header not on row 0, column name errors), use "
          "excel_describe then excel_normalize to produce a clean CSV first.",
          .parameters = nlohmann::json::parse(R"json({
            "type": "object",
            "properties": {
              "sources": {
                "type": "array",
                "items": {
                  "type": "object",
                  "properties": {
                    "name": {"type": "string"},
                    "path": {"type": "string"},
                    "sheet": {"type": "string"}
                  },
                  "required": ["name", "path"]
                }
              },
              "sql": {"type": "string"},
              "out_path": {"type": "string"}
            },
            "required": ["sources", "sql"]
          })json"),
          .handler = data_query,
          .plan = plan_data_query,
          .changed_paths = changed_arg_out_path};
}

}  // namespace pennorak::tools
