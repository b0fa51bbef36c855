/*
 * Turns a path to an Excel workbook into a grid of cell texts, or into just its first rows with
 * the sheet's size and merges. The file extension picks the way: xlsx and xlsm are read directly,
 * while xls is first converted by LibreOffice, with the result kept in a cache folder, and then
 * has the values stored in the original laid over the converted cells. The project variants open
 * the file beneath a root and then read through the open descriptor, so the extension has to be
 * taken from the path beforehand. The remaining helpers work on the grid of texts: finding a
 * header row, making column names unique, splitting rows into columns and writing CSV lines.
 */
#include "tools/data/sheet_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "core/file_read.h"
#include "core/sandbox.h"
#include "tools/data/xls_stored_values.h"
#include "tools/data/xlsx_reader.h"
#include "tools/ooxml/office_convert_legacy.h"
#include "util/result.h"
#include "util/temp_dir.h"
#include "util/unicode.h"

namespace pennorak::tools::data {
namespace {

// Used to move merges to the used range's origin: a merge starting at row 3 where the range starts
// at row 5 gives 0, not a wrapped huge number.
std::uint32_t saturating_sub(std::uint32_t a, std::uint32_t b) { return a > b ? a - b : 0; }

// Conversions of .xls files by the hash of their bytes, so LibreOffice
// starts once per content, not per load. A file's times can be set back by
// anyone who writes it; its bytes cannot hide a change. The folder is ours
// alone: made 0700 in the temporary folder, and not used when it is a link,
// someone else's or open to others.
constexpr std::size_t kCachedConversions = 16;

// An empty result means working without a cache: open_xls_source then converts the file and keeps
// nothing.
std::optional<std::filesystem::path> conversion_cache() {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec) / fmt::format("pennorak-xls-{}", ::geteuid());
  if (ec) return std::nullopt;
  // A folder left by an earlier run gives EEXIST and is accepted here; the checks below decide
  // whether it may be used, because mkdir says nothing about what already stands under that name.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  struct stat st {};
  // lstat and not stat, so a link shows as a link and fails S_ISDIR instead of being judged by its
  // target. The mask 077 refuses any permission for group or others.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return std::nullopt;
  return dir;
}

// The 32 hash bytes become 64 hex digits. The .xlsx ending matters too: keep_conversion counts and
// removes only entries with that extension.
std::string conversion_name(std::string_view bytes) {
  unsigned char hash[32];
  crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), nullptr, 0);
  std::string name;
  for (unsigned char b : hash) name += fmt::format("{:02x}", b);
  return name + ".xlsx";
}

// Whether the file stayed the same while LibreOffice read it: the change
// time moves on every write, and no one can set it back.
bool same_file(const struct stat& a, const struct stat& b) {
  // Device and inode are compared as well, so a file replaced by renaming another over it counts
  // as changed even when size and times agree.
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Copies a conversion in under a temporary name and renames it into place,
// so a reader never sees half a file; the least recently used go first.
void keep_conversion(const std::filesystem::path& converted, const std::filesystem::path& dir,
                     const std::filesystem::path& name) {
  // Nothing here is reported: a conversion that cannot be kept only means converting again next
  // time, and the caller already has its grid.
  std::error_code ec;
  // The temporary file lies in the cache folder itself, since rename replaces a name in one step
  // only within one file system. Its name begins with its only dot, so it has no extension and is
  // not counted among the conversions below.
  std::string part = (dir / ".partXXXXXX").string();
  int fd = ::mkstemp(part.data());
  if (fd < 0) return;
  ::close(fd);
  // overwrite_existing is needed because mkstemp has already created the empty target.
  if (!std::filesystem::copy_file(converted, part, std::filesystem::copy_options::overwrite_existing, ec) ||
      ::rename(part.c_str(), name.c_str()) != 0) {
    ::unlink(part.c_str());
    return;
  }
  std::vector<std::pair<std::filesystem::file_time_type, std::filesystem::path>> entries;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    if (e.path().extension() == ".xlsx") entries.emplace_back(e.last_write_time(ec), e.path());
  if (entries.size() <= kCachedConversions) return;
  // Pairs sort by write time first, so the oldest lead. The write time stands for the last use
  // because open_xls_source renews it on each cache hit.
  std::sort(entries.begin(), entries.end());
  // With 18 entries the loop runs for i = 0 and 1 and leaves the newest 16.
  for (std::size_t i = 0; i + kCachedConversions < entries.size(); ++i) std::filesystem::remove(entries[i].second, ec);
}

// Declared ahead because open_xls_source needs it before its body. stored holds cell values by
// sheet name to lay over the read ones; null leaves the cells as read.
std::expected<SheetGrid, ToolError> load_workbook_grid(const std::filesystem::path& path,
                                                       const std::optional<std::string>& sheet,
                                                       const XlsStoredValues* stored);

}  // namespace

// Checks the shape by hand and converts only when out is given, so a caller that just asks whether
// s is a number passes null. The whole of s must match: "1.", ".5" and "-2e3" do, while "", ".",
// "1e" and " 1" do not, so callers trim first.
bool parses_as_double(std::string_view s, double* out) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    // The sign is taken off here and applied at the end, because from_chars does not accept a
    // leading plus. A second sign is then no digit and fails the mantissa check.
    body.remove_prefix(1);
  }
  if (ascii_iequal(body, "inf") || ascii_iequal(body, "infinity")) {
    if (out) *out = negative ? -INFINITY : INFINITY;
    return true;
  }
  if (ascii_iequal(body, "nan")) {
    if (out) *out = NAN;
    return true;
  }
  // digits [. digits] [e [sign] digits], at least one digit in the mantissa
  std::size_t i = 0, mant = 0;
  while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++mant;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++mant;
  }
  if (mant == 0) return false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp = 0;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++exp;
    if (exp == 0) return false;
  }
  if (i != body.size()) return false;
  if (out) {
    double v = 0;
    auto r = std::from_chars(body.data(), body.data() + body.size(), v);
    if (r.ec == std::errc::result_out_of_range) {
      // from_chars leaves v alone on overflow/underflow; take the limit.
      v = std::strtod(std::string(body).c_str(), nullptr);
    }
    *out = negative ? -v : v;
  }
  return true;
}

// The text after the last dot, in the case it is written: "a.tar.gz" gives "gz" and "A.XLSX" gives
// "XLSX", which the callers' comparisons do not match. A name whose only dot leads it, such as
// ".xls", has none, while "a." has an empty one.
std::optional<std::string> file_extension(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  if (name == "..") return std::nullopt;
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  if (!util::is_valid_utf8(ext)) return std::nullopt;
  return ext;
}

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
        else out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string debug_optional(const std::optional<std::string>& s) {
  return s ? fmt::format("Some({})", debug_quoted(*s)) : std::string("None");
}

namespace {

// A legacy workbook at path (which may be an open descriptor's path, so no
// extension is read from it), converted once while the file is unchanged.
std::expected<SheetGrid, ToolError> open_xls_source(const std::filesystem::path& path,
                                                    const std::optional<std::string>& sheet,
                                                    const util::CancelFlag& cancel) {
  // Taken before the bytes are read, so that the comparison after the conversion spans both the
  // reading here and LibreOffice's own.
  struct stat before {};
  std::optional<std::string> file;
  if (::stat(path.c_str(), &before) == 0 && S_ISREG(before.st_mode))
    if (auto read = core::read_whole_file(path)) file = std::move(*read);
  // Without the bytes there is no name to cache under and there are no stored values, but the
  // conversion is still tried and reports its own error.
  auto cache = file ? conversion_cache() : std::nullopt;
  std::filesystem::path cached = cache ? *cache / conversion_name(*file) : std::filesystem::path();
  // LibreOffice recalculates on opening; the values come as the file stores them.
  auto stored = file ? read_xls_stored_values(std::string_view(*file)) : XlsStoredValues();
  // One call does two things: it succeeds only if the cached conversion exists, and it sets its
  // times to now, which marks it as recently used for the removal in keep_conversion.
  if (cache && ::utimensat(AT_FDCWD, cached.c_str(), nullptr, AT_SYMLINK_NOFOLLOW) == 0)
    return load_workbook_grid(cached, sheet, &stored);
  auto temp = util::TempFile::create(util::TempKind::Workbook);
  if (!temp) return std::unexpected(ToolError::execution(core::os_error_text(temp.error().value())));
  // source_ext is passed because path may be a descriptor's path, which does not show the type.
  auto converted = convert_legacy_office(path, temp->path(), {.cancel = cancel, .source_ext = ".xls"});
  if (!converted) return std::unexpected(converted.error());
  auto grid = load_workbook_grid(temp->path(), sheet, &stored);
  struct stat after {};
  // The cache name comes from the bytes read above, while LibreOffice read the path by itself. If
  // the file changed in between, the conversion may belong to other bytes and must not be kept
  // under this name; the grid is still returned.
  if (cache && ::stat(path.c_str(), &after) == 0 && same_file(before, after)) keep_conversion(temp->path(), *cache, cached);
  return grid;
}

}  // namespace

std::expected<SheetGrid, ToolError> open_excel_source(const std::filesystem::path& path,
                                                      const std::optional<std::string>& sheet,
                                                      const util::CancelFlag& cancel) {
  auto ext = file_extension(path);
  if (ext == "xlsx" || ext == "xlsm") return load_xlsx_table(path, sheet);
  if (ext != "xls") return std::unexpected(ToolError::invalid_args("unsupported excel type: " + debug_optional(ext)));
  return open_xls_source(path, sheet, cancel);
}

std::expected<SheetGrid, ToolError> open_project_excel_source(const std::filesystem::path& root,
                                                              const std::filesystem::path& path,
                                                              const std::optional<std::string>& sheet,
                                                              const util::CancelFlag& cancel) {
  auto ext = file_extension(path);
  // Other types go on only to get the unsupported type error, which open_excel_source returns
  // before it touches the path.
  if (ext != "xlsx" && ext != "xlsm" && ext != "xls") return open_excel_source(path, sheet, cancel);
  // opened has to live until the load returns: the path handed on names this descriptor, so the
  // file read is the one opened beneath root, even if path comes to name another meanwhile.
  auto opened = core::open_beneath(root, path, O_RDONLY);
  if (!opened) return std::unexpected(ToolError::sandbox(opened.error()));
  if (ext == "xls") return open_xls_source(core::fd_path(opened->get()), sheet, cancel);
  return load_xlsx_table(core::fd_path(opened->get()), sheet);
}

std::expected<SheetGrid, ToolError> load_xlsx_table(const std::filesystem::path& path,
                                                    const std::optional<std::string>& sheet) {
  return load_workbook_grid(path, sheet, nullptr);
}

namespace {

// The chosen sheet of a workbook (the first by default) and, as the grid
// is loaded, every other sheet read for its merges, so that any unreadable
// one fails as it does there.
std::expected<std::size_t, ToolError> chosen_sheet(const XlsxWorkbook& wb, const std::optional<std::string>& sheet) {
  // Must agree with load_workbook_grid on the sheet chosen and on the order of errors, so that a
  // head and a full load of one workbook fail alike. The first of several equal names wins in
  // both.
  const auto& names = wb.sheet_names();
  std::optional<std::size_t> chosen;
  if (sheet) {
    if (auto at = std::find(names.begin(), names.end(), *sheet); at != names.end()) chosen = at - names.begin();
  } else if (!names.empty()) {
    chosen = 0;
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    // When no sheet has the wanted name, chosen is empty and equals no index, so all sheets with a
    // part are read, and an unreadable one is reported before the missing name.
    if (!wb.has_part(i) || chosen == i) continue;
    if (auto read = wb.read_sheet_at(i, false); !read)
      return std::unexpected(ToolError::execution("merged regions: " + read.error()));
  }
  // Has to come before the next check, whose message takes names.front() when no sheet was asked
  // for.
  if (!sheet && names.empty()) return std::unexpected(ToolError::execution("xlsx has no sheets"));
  if (!chosen || !wb.has_part(*chosen))
    return std::unexpected(ToolError::execution(fmt::format("Worksheet '{}' not found", sheet ? *sheet : names.front())));
  return *chosen;
}

// Text and error cells already carry their text, which is moved out; other kinds are formatted by
// cell_text.
std::string value_text(CellValue&& value) {
  return value.kind == CellKind::Text || value.kind == CellKind::Error ? std::move(value.text) : cell_text(value);
}

// Visits the cells one by one and holds only the texts that may belong to the first keep rows, so
// memory follows keep and not the sheet's length. The size still covers the whole sheet, since
// each visited cell widens the box.
std::expected<SheetHead, ToolError> xlsx_sheet_head(const std::filesystem::path& path,
                                                    const std::optional<std::string>& sheet, std::size_t keep) {
  auto wb = XlsxWorkbook::open(path);
  if (!wb) return std::unexpected(ToolError::execution("xlsx open: " + wb.error()));
  PNK_TRY(const std::size_t index, chosen_sheet(*wb, sheet));
  SheetHead head;
  head.sheet_names = wb->sheet_names();
  head.sheet = head.sheet_names[index];
  // The cells of the rows that may still be the first `keep`: those below
  // the lowest row met so far by less than keep.
  struct Kept {
    std::uint32_t row, col;
    std::string text;
  };
  std::vector<Kept> kept;
  RangeBox box;
  bool any = false;
  std::uint32_t lowest = 0;
  std::vector<CellRange> merges;
  auto visited = wb->visit_sheet_at(index, [&](std::uint32_t row, std::uint32_t col, CellValue&& value)
                                               -> std::expected<void, std::string> {
    box.widen(row, col);
    // Rows may come in any order. With keep = 3 and rows 10, 11 and 12 held, a cell in row 8 makes
    // 8 the lowest: 11 and 12 are dropped and 10 stays, being 2 below it.
    if (!any || row < lowest) {
      const bool lower = any;
      any = true;
      lowest = row;
      if (lower)
        std::erase_if(kept, [&](const Kept& k) { return k.row - lowest >= keep; });
    }
    // The subtraction cannot wrap, as lowest is at most row by now. A cell dropped here never
    // comes back into range, because lowest only falls.
    if (row - lowest < keep) kept.push_back({row, col, value_text(std::move(value))});
    return {};
  }, &merges, kStreamingBounds);
  if (!visited) return std::unexpected(ToolError::execution(visited.error()));
  head.height = box.height;
  head.width = box.width;
  head.first_row = box.first_row;
  head.first_col = box.first_col;
  // Rows are made at full width first, so positions without a cell hold an empty string. Indexing
  // below relies on box.first_row being the lowest row met.
  head.rows.assign(std::min(keep, head.height), std::vector<std::string>(head.width));
  // A later cell at the same position wins, as it does in the grid.
  for (auto& k : kept) head.rows[k.row - box.first_row][k.col - box.first_col] = std::move(k.text);
  kept = {};
  // Anchors inside the kept rows are there; those below them are read in a
  // second pass, only when there are any.
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::string> far;
  for (const auto& m : merges) {
    head.sheet_merged.push_back({m.first_row, m.first_col, m.last_row, m.last_col});
    std::string anchor;
    // The comparisons with first_row and first_col come before the subtractions, which would wrap
    // for a merge starting above or left of the used cells. Such a merge gets an empty anchor.
    const bool inside = head.height && m.first_row >= box.first_row && m.first_col >= box.first_col &&
                        m.first_row - box.first_row < head.height && m.first_col - box.first_col < head.width;
    if (inside && m.first_row - box.first_row < head.rows.size())
      anchor = head.rows[m.first_row - box.first_row][m.first_col - box.first_col];
    else if (inside)
      far.emplace(std::pair(m.first_row, m.first_col), std::string());
    // One anchor per merge, in the order of merges: the second pass finds its places by that
    // index.
    head.anchors.push_back(std::move(anchor));
  }
  if (!far.empty()) {
    auto again = wb->visit_sheet_at(index, [&](std::uint32_t row, std::uint32_t col, CellValue&& value)
                                               -> std::expected<void, std::string> {
      // Assigning over an earlier value keeps the rule that the later cell at a position wins. The
      // text is later copied and not moved out, since two merges may share one starting cell.
      if (auto it = far.find({row, col}); it != far.end()) it->second = value_text(std::move(value));
      return {};
    }, nullptr, kStreamingBounds);
    if (!again) return std::unexpected(ToolError::execution(again.error()));
    for (std::size_t k = 0; k < merges.size(); ++k)
      if (auto it = far.find({merges[k].first_row, merges[k].first_col}); it != far.end()) head.anchors[k] = it->second;
  }
  return head;
}

}  // namespace

std::expected<SheetHead, ToolError> open_project_sheet_head(const std::filesystem::path& root,
                                                            const std::filesystem::path& path,
                                                            const std::optional<std::string>& sheet, std::size_t rows,
                                                            const util::CancelFlag& cancel) {
  auto ext = file_extension(path);
  if (ext == "xlsx" || ext == "xlsm") {
    auto opened = core::open_beneath(root, path, O_RDONLY);
    if (!opened) return std::unexpected(ToolError::sandbox(opened.error()));
    return xlsx_sheet_head(core::fd_path(opened->get()), sheet, rows);
  }
  // A legacy workbook, at most 65,536 rows of 256 columns, goes through
  // its conversion and grid.
  PNK_TRY(auto grid, open_project_excel_source(root, path, sheet, cancel));
  SheetHead head;
  head.sheet_names = std::move(grid.sheet_names);
  head.sheet = std::move(grid.sheet);
  // Height and anchors are taken from the full grid, before it is cut to the wanted rows: a merge
  // may start below them.
  head.height = grid.rows.size();
  head.width = grid.rows.empty() ? 0 : grid.rows[0].size();
  head.first_row = grid.first_row;
  head.first_col = grid.first_col;
  for (const auto& m : grid.sheet_merged) {
    std::string anchor;
    if (m.start_row >= grid.first_row && m.start_col >= grid.first_col) {
      const std::size_t r = m.start_row - grid.first_row, c = m.start_col - grid.first_col;
      // The row's own length is checked, so a merge starting outside the grid keeps an empty
      // anchor but still takes its place in the list.
      if (r < grid.rows.size() && c < grid.rows[r].size()) anchor = grid.rows[r][c];
    }
    head.anchors.push_back(std::move(anchor));
  }
  head.sheet_merged = std::move(grid.sheet_merged);
  if (grid.rows.size() > rows) grid.rows.resize(rows);
  head.rows = std::move(grid.rows);
  return head;
}

namespace {

std::expected<SheetGrid, ToolError> load_workbook_grid(const std::filesystem::path& path,
                                                       const std::optional<std::string>& sheet,
                                                       const XlsStoredValues* stored) {
  auto wb = XlsxWorkbook::open(path);
  if (!wb) return std::unexpected(ToolError::execution("xlsx open: " + wb.error()));
  const auto& names = wb->sheet_names();
  // The chosen sheet is read once, for its cells and merges together; the
  // others only for their merges, and any unreadable one fails the load.
  std::optional<std::size_t> chosen;
  if (sheet) {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == *sheet) {
        chosen = i;
        break;
      }
  } else if (!names.empty()) {
    chosen = 0;
  }
  std::optional<SheetContents> contents;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!wb->has_part(i)) continue;
    // The flag asks for the cells as well, which only the chosen sheet needs.
    auto read = wb->read_sheet_at(i, chosen == i);
    // Another sheet is read for its merges alone; the chosen one's fault is
    // its cells' as much as its merges'.
    if (!read) return std::unexpected(ToolError::execution((chosen == i ? "" : "merged regions: ") + read.error()));
    if (chosen == i) contents = std::move(*read);
  }
  if (!sheet && names.empty()) return std::unexpected(ToolError::execution("xlsx has no sheets"));
  std::string sheet_name = sheet ? *sheet : names.front();
  // Empty contents mean either that no sheet has this name or that the sheet has no part; both
  // read as not found.
  if (!contents) return std::unexpected(ToolError::execution(fmt::format("Worksheet '{}' not found", sheet_name)));

  if (stored)
    if (auto it = stored->find(sheet_name); it != stored->end()) apply_stored_values(contents->cells, it->second);
  SheetGrid grid;
  grid.sheet_names = names;
  grid.sheet = std::move(sheet_name);
  // Takes the cells away, so stored values have to be applied before this. The merges in contents
  // stay in place for the loop below.
  auto used = used_range(std::move(contents->cells));
  if (!used) return std::unexpected(ToolError::execution(used.error()));
  UsedRange& range = *used;
  grid.rows = std::move(range.rows);
  grid.first_row = range.first_row;
  grid.first_col = range.first_col;
  for (const auto& m : contents->merges) {
    // Merges are kept twice: here relative to the grid's first cell, below in the sheet's own
    // coordinates. With first_row = 5, a merge over rows 3 to 7 becomes 0 to 2.
    grid.merged.push_back({saturating_sub(m.first_row, range.first_row), saturating_sub(m.first_col, range.first_col),
                           saturating_sub(m.last_row, range.first_row), saturating_sub(m.last_col, range.first_col)});
    grid.sheet_merged.push_back({m.first_row, m.first_col, m.last_row, m.last_col});
  }
  return grid;
}

}  // namespace

std::string_view TextColumns::at(std::size_t row, std::size_t col) const {
  // Finds the first stretch beginning after row; the one before it is the candidate, which needs
  // stretches in ascending order of first. With stretches at 0 and 1000, row 1200 falls to the
  // second, at index 200.
  auto after = std::upper_bound(stretches.begin(), stretches.end(), row,
                                [](std::size_t r, const ColumnStretch& s) { return r < s.first; });
  if (after == stretches.begin() || row >= height) return {};
  const ColumnStretch& s = *(after - 1);
  // A stretch may have fewer columns, or a column fewer rows, than asked for; both read as empty
  // text.
  if (col >= s.columns.size() || row - s.first >= s.columns[col].size()) return {};
  return s.columns[col][row - s.first];
}

// from counts rows of the whole table and is turned into each stretch's own count: from = 1200
// asks a stretch at 1000 from its row 200, and one at 2000 from its row 0.
bool TextColumns::holds_text(std::size_t col, std::size_t from) const {
  for (const auto& stretch : stretches)
    if (col < stretch.columns.size() && stretch.columns[col].any_text(from > stretch.first ? from - stretch.first : 0))
      return true;
  return false;
}

// Looks at the first ten rows at most, though width is the widest of all rows. A row scores filled
// cells plus distinct texts minus twice the numbers: three different texts give 6, two texts and a
// number give 4. Ties go to the earlier row, and 0 is returned when none scores.
std::size_t suggest_header_row(const std::vector<std::vector<std::string>>& rows) {
  std::size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.size());
  std::size_t best = 0, best_score = 0;
  for (std::size_t i = 0; i < rows.size() && i < 10; ++i) {
    std::size_t n = 0, k = 0;
    std::unordered_set<std::string_view> distinct;
    for (const auto& cell : rows[i]) {
      auto t = util::trim_ws(cell);
      if (t.empty()) continue;
      ++n;
      distinct.insert(t);
      if (parses_as_double(t)) ++k;
    }
    // A row with a single filled cell, such as a title line, is no candidate.
    if (n < 2) continue;
    std::size_t d = distinct.size();
    // A full row of distinct texts without numbers ends the search at once, whatever an earlier
    // row scored.
    if (n == width && d == n && k == 0) return i;
    // Four cells all holding the same number give n = 4, d = 1 and k = 4; the test keeps the
    // unsigned 5 - 8 from wrapping into the best score.
    std::size_t score = 2 * k > n + d ? 0 : n + d - 2 * k;
    if (score > best_score) {
      best = i;
      best_score = score;
    }
  }
  return best;
}

// Gives one name per cell, in order, no two equal when ASCII case is ignored. renamings lists the
// cells whose name differs from their text, including those only trimmed.
ColumnNaming unique_column_names(const std::vector<std::string>& cells) {
  ColumnNaming out;
  std::unordered_map<std::string, std::size_t> counts;
  // Kept in lower case: the SQL engine takes ID and id for one column.
  std::unordered_set<std::string> given;
  auto folded = [](std::string name) {
    for (char& c : name)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return name;
  };
  for (std::size_t i = 0; i < cells.size(); ++i) {
    std::string stripped;
    // Line breaks and tabs are removed, not replaced by a space: a cell with Unit and Price on two
    // lines becomes UnitPrice.
    for (char c : cells[i])
      if (c != '\t' && c != '\n' && c != '\r') stripped += c;
    std::string base(util::trim_ws(stripped));
    if (base.empty()) base = fmt::format("column_{}", i + 1);
    // counts goes by the exact text, given by the lower case one. For "ID", "id" the second is the
    // first of its spelling, but id is taken, so it becomes id_2. For "a", "a_2", "a" the third
    // tries a_2, finds it taken and becomes a_3.
    std::size_t k = ++counts[base];
    std::string candidate = k == 1 ? base : fmt::format("{}_{}", base, k);
    while (given.contains(folded(candidate))) candidate = fmt::format("{}_{}", base, ++counts[base]);
    given.insert(folded(candidate));
    if (candidate != cells[i]) out.renamings.emplace_back(cells[i], candidate);
    out.names.push_back(std::move(candidate));
  }
  return out;
}

// Turns the rows below the header into columns. The header decides their number: shorter rows are
// filled with empty strings, and cells beyond the header's width are left out. Rows above the
// header are dropped.
std::expected<TextTable, ToolError> sheet_to_dataframe(const std::vector<std::vector<std::string>>& rows,
                                                       std::size_t header_row) {
  if (header_row >= rows.size())
    return std::unexpected(
        ToolError::execution(fmt::format("header row {} out of range ({} rows)", header_row, rows.size())));
  TextTable t;
  t.names = unique_column_names(rows[header_row]).names;
  // Cannot wrap, as header_row is below rows.size() here: 5 rows with the header at 1 leave 3.
  t.row_count = rows.size() - header_row - 1;
  t.columns.assign(t.names.size(), {});
  for (std::size_t c = 0; c < t.names.size(); ++c) {
    auto& col = t.columns[c];
    col.reserve(t.row_count);
    for (std::size_t r = header_row + 1; r < rows.size(); ++r) col.push_back(c < rows[r].size() ? rows[r][c] : "");
  }
  return t;
}

// Quotes each field whether it needs it or not, so commas and line breaks inside one need no test;
// a quote is doubled. No line end is added, and an empty list gives an empty line.
std::string csv_line(std::vector<std::string_view> fields) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ',';
    out += '"';
    for (char c : fields[i]) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out;
}

std::string csv_line_of_strs(const std::vector<std::string>& fields) {
  return csv_line(std::vector<std::string_view>(fields.begin(), fields.end()));
}

}  // namespace pennorak::tools::data
