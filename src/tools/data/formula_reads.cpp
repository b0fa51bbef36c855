/*
 * Walks a formula's text once from left to right and turns the references it meets into boxes of
 * cells, giving up with false at the first thing it cannot follow. Plain references are parsed
 * into column and row ends, structured ones are cut down to a part of their table, and sheets,
 * names and tables are looked up in the lists the book was built with. A defined name sends its
 * own formula through the same walk, one level deeper. Boxes are appended as they are found, so
 * after a false result the output may already hold some of them.
 */
#include "tools/data/formula_reads.h"

#include <algorithm>
#include <cctype>

#include "tools/data/structured_refs.h"
#include "tools/data/xlsx_edit.h"
#include "tools/data/xlsx_reader.h"
#include "util/unicode.h"

namespace pennorak::tools::data {
namespace {

// 0-based, while formulas count from 1: row 1048576 in the text is kLastRow here.
constexpr std::uint32_t kLastRow = 1048575, kLastCol = kMaxCols - 1;
// Names naming names: deeper than this is taken as a loop.
constexpr int kMaxNameDepth = 16;

// The dollar sign is included so that $B$3 stays one word, and bytes from 0x80 up so that UTF-8
// names are not split. The cast matters: isalnum on a negative char is undefined.
bool word_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '$' || c == '\\' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// One end of a reference: B3, $B$3, a column (B) or a row (3).
struct RefEnd {
  bool has_col = false, has_row = false;
  std::uint32_t col = 0, row = 0;  // 0-based
};

// The whole text must fit the pattern, otherwise it is no reference and the caller may try it as a
// name. AB12 gives column 1 * 26 + 2 = 28, stored as 27, and row 11.
std::optional<RefEnd> ref_end(std::string_view t) {
  RefEnd e;
  std::size_t i = 0;
  if (i < t.size() && t[i] == '$') ++i;
  std::uint32_t col = 0;
  std::size_t letters = 0;
  while (i < t.size() && std::isalpha(static_cast<unsigned char>(t[i]))) {
    // This limit also keeps col small enough that it cannot overflow.
    if (++letters > 3) return std::nullopt;
    // A counts as 1, not 0, so that AA (27) differs from A (1).
    col = col * 26 + static_cast<std::uint32_t>(std::toupper(static_cast<unsigned char>(t[i])) - 'A' + 1);
    ++i;
  }
  // A second dollar sign is accepted only after letters, so $$3 is refused by the check that all
  // the text was used.
  if (letters && i < t.size() && t[i] == '$') ++i;
  std::uint64_t row = 0;
  std::size_t digits = 0;
  while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) {
    row = row * 10 + static_cast<std::uint64_t>(t[i] - '0');
    // Checked at each digit, so a long run of digits ends here before row could overflow.
    if (row > kLastRow + 1) return std::nullopt;
    ++i, ++digits;
  }
  if (i != t.size() || (!letters && !digits)) return std::nullopt;
  if (letters && (col == 0 || col > kMaxCols)) return std::nullopt;
  if (digits && row == 0) return std::nullopt;
  e.has_col = letters > 0;
  e.has_row = digits > 0;
  e.col = letters ? col - 1 : 0;
  e.row = digits ? static_cast<std::uint32_t>(row - 1) : 0;
  return e;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Functions whose references are made from their arguments' values.
bool unknowable_function(std::string_view name) {
  // The prefixes are taken off in this order, so a name carrying both, as in _xlfn._xlws.NAME,
  // loses both.
  std::string n = upper(name);
  for (std::string_view prefix : {"_XLFN.", "_XLWS."})
    if (std::string_view(n).starts_with(prefix)) n.erase(0, prefix.size());
  return n == "INDIRECT" || n == "OFFSET";
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// The part of the table a structured reference names (what stands between
// its outer brackets): its rows by the special items, its columns by name.
// What this cannot follow is the whole table.
CellBox table_box(std::string_view content, const TableArea& t) {
  bool all = false, data = false, headers = false, totals = false, columns_unknown = false;
  // Offsets from the table's first column. They grow to span what was named: columns 0 and 2
  // listed apart give 0 to 2, a box that also covers column 1.
  std::optional<std::uint32_t> first, last;
  std::optional<std::uint32_t> range_from;
  auto column = [&](std::string_view raw, bool range_end) {
    const std::string name = unescape_column_name(trimmed(raw));
    std::optional<std::uint32_t> at;
    for (std::size_t k = 0; k < t.columns.size(); ++k)
      if (ascii_iequal(t.columns[k], name)) at = static_cast<std::uint32_t>(k);
    if (!at) {
      columns_unknown = true;
      return;
    }
    std::uint32_t lo = *at, hi = *at;
    // For [B]:[D] with B at 1 and D at 3, range_from is 1 when D arrives, which gives 1 to 3 in
    // either order of the ends.
    if (range_end && range_from) lo = std::min(lo, *range_from), hi = std::max(hi, *range_from);
    first = first ? std::min(*first, lo) : lo;
    last = last ? std::max(*last, hi) : hi;
    range_from = *at;
  };
  auto item = [&](std::string_view raw, bool range_end) {
    std::string_view s = trimmed(raw);
    if (s.starts_with("@")) {
      // The formula's row is not passed in, so @ and #This Row widen to all the data rows.
      data = true;
      s.remove_prefix(1);
      if (s.empty()) return;
    }
    if (s.starts_with("#")) {
      const std::string u = upper(s);
      if (u == "#ALL") all = true;
      else if (u == "#HEADERS") headers = true;
      else if (u == "#TOTALS") totals = true;
      else data = true;  // #Data, #This Row
      return;
    }
    column(s, range_end);
  };
  std::string_view c = trimmed(content);
  // Without inner brackets the content is a single item, so a column name with spaces or commas in
  // it stays whole.
  if (c.starts_with("[") || c.starts_with("@[")) {
    bool after_colon = false;
    std::size_t i = 0;
    while (i < c.size()) {
      const char ch = c[i];
      if (ch == ' ' || ch == ',') {
        ++i;
        continue;
      }
      if (ch == ':') {
        after_colon = true;
        ++i;
        continue;
      }
      if (ch == '@') {
        data = true;
        ++i;
        continue;
      }
      std::size_t j = i;
      std::string_view raw;
      if (ch == '[') {
        // An apostrophe escapes the character after it, so an escaped ] does not close the item.
        // The step of two can pass the end of the text, hence the min calls below.
        for (j = i + 1; j < c.size() && c[j] != ']'; j += c[j] == '\'' ? 2 : 1) {
        }
        raw = c.substr(i + 1, std::min(j, c.size()) - i - 1);
        j = std::min(j + 1, c.size());
      } else {
        // A column without brackets after a special item, as some writers store [@Col].
        while (j < c.size() && c[j] != ',' && c[j] != ':') j += c[j] == '\'' ? 2 : 1;
        j = std::min(j, c.size());
        raw = c.substr(i, j - i);
      }
      item(raw, after_colon);
      // A colon joins just the item right after it to the one before.
      after_colon = false;
      i = j;
    }
  } else if (!c.empty()) {
    item(c, false);
  }
  CellBox box{t.sheet, t.r0, t.c0, t.r1, t.c1};
  // #All outweighs the other items. Empty brackets match neither branch and leave the whole table.
  if (!all && (data || headers || totals)) {
    // A table on rows 4 to 10 with one header and one totals row has its data on rows 5 to 9.
    const std::uint32_t data_r0 = t.r0 + t.header_rows;
    const std::uint32_t data_r1 = t.r1 >= t.totals_rows ? t.r1 - t.totals_rows : t.r0;
    // Starts inverted, so that take can widen it from nothing. If no rows are taken, as for
    // #Totals in a table of several rows without a totals row, the box keeps all the rows.
    std::uint32_t lo = t.r1, hi = t.r0;
    auto take = [&](std::uint32_t a, std::uint32_t b) {
      // A table without data rows gives an inverted span, which must not widen the result.
      if (b < a) return;
      lo = std::min(lo, a);
      hi = std::max(hi, b);
    };
    if (headers && t.header_rows) take(t.r0, data_r0 - 1);
    if (data) take(data_r0, data_r1);
    if (totals && t.totals_rows) take(data_r1 + 1, t.r1);
    if (lo <= hi) box.r0 = lo, box.r1 = hi;
  } else if (!all && !c.empty() && first) {
    // Columns alone name their data.
    const std::uint32_t data_r0 = t.r0 + t.header_rows;
    const std::uint32_t data_r1 = t.r1 >= t.totals_rows ? t.r1 - t.totals_rows : t.r0;
    if (data_r0 <= data_r1) box.r0 = data_r0, box.r1 = data_r1;
  }
  // One unknown column is enough to keep the full width, since the box must not leave out a cell
  // that may be read.
  if (first && !columns_unknown) box.c0 = t.c0 + *first, box.c1 = t.c0 + *last;
  return box;
}

}  // namespace

std::optional<std::uint32_t> FormulaBook::sheet_index(std::string_view name) const {
  for (std::size_t k = 0; k < sheets_.size(); ++k)
    if (ascii_iequal(sheets_[k], name)) return static_cast<std::uint32_t>(k);
  return std::nullopt;
}

FormulaBook::FormulaBook(std::vector<std::string> sheets, std::vector<DefinedName> names, std::vector<TableArea> tables)
    : sheets_(std::move(sheets)), names_(std::move(names)), tables_(std::move(tables)) {
  for (std::size_t k = 0; k < names_.size(); ++k) name_index_.emplace_back(util::ascii_lower(names_[k].name), k);
  // Pairs sort by name and then by index, so equal names on different sheets stand side by side
  // for find_name to walk.
  std::sort(name_index_.begin(), name_index_.end());
}

const DefinedName* FormulaBook::find_name(std::string_view name, std::uint32_t sheet) const {
  if (name_index_.empty()) return nullptr;
  const std::string key = util::ascii_lower(name);
  auto it = std::lower_bound(name_index_.begin(), name_index_.end(), key,
                             [](const auto& entry, const std::string& k) { return entry.first < k; });
  const DefinedName* book = nullptr;
  // The sheet's own name ends the walk at once; a book-wide one is only remembered, as the sheet's
  // may still follow.
  for (; it != name_index_.end() && it->first == key; ++it) {
    const DefinedName& n = names_[it->second];
    if (n.sheet == sheet) return &n;
    if (!n.sheet) book = &n;
  }
  return book;
}

const TableArea* FormulaBook::find_table(std::string_view name) const {
  for (const auto& t : tables_)
    if (ascii_iequal(t.name, name)) return &t;
  return nullptr;
}

// Header and totals rows count as inside the table.
const TableArea* FormulaBook::table_at(std::uint32_t sheet, std::uint32_t row, std::uint32_t col) const {
  for (const auto& t : tables_)
    if (t.sheet == sheet && row >= t.r0 && row <= t.r1 && col >= t.c0 && col <= t.c1) return &t;
  return nullptr;
}

bool FormulaBook::reads(std::string_view formula, std::uint32_t sheet, std::uint32_t row, std::uint32_t col,
                        std::vector<CellBox>& out) const {
  return reads_at(formula, sheet, row, col, out, 0);
}

bool FormulaBook::reads_at(std::string_view f, std::uint32_t sheet, std::uint32_t row, std::uint32_t col,
                           std::vector<CellBox>& out, int depth) const {
  // A name that refers to itself would otherwise recurse without end.
  if (depth > kMaxNameDepth) return false;
  const std::size_t n = f.size();
  std::size_t i = 0;
  auto word_end = [&](std::size_t at) {
    while (at < n && word_char(f[at])) ++at;
    return at;
  };
  auto name_reads = [&](const DefinedName& name, std::uint32_t on_sheet) {
    // Relative references of a name count from A1 of the cell using it.
    const std::string seen = shift_formula(name.formula, row, col);
    // References without a sheet count on the sheet the name belongs to, or for a book-wide name
    // on the sheet using it. Row and col go along unchanged, so that nested names are shifted from
    // A1 as well.
    return reads_at(seen, name.sheet.value_or(on_sheet), row, col, out, depth + 1);
  };
  auto add = [&](std::uint32_t s0, std::uint32_t s1, CellBox box) {
    // The sheets may come in either order, and both ends are included.
    for (std::uint32_t s = std::min(s0, s1); s <= std::max(s0, s1); ++s) {
      box.sheet = s;
      out.push_back(box);
    }
  };
  // The reference at f[i] on the sheets s0 to s1.
  auto target = [&](std::uint32_t s0, std::uint32_t s1) -> bool {
    // Callers set i to the first character of the reference, past any sheet prefix. On true, i
    // stands behind what was read.
    if (i < n && f[i] == '#') {
      // Sheet1!#REF!: nothing left to read.
      ++i;
      while (i < n && (std::isalnum(static_cast<unsigned char>(f[i])) || f[i] == '/' || f[i] == '_')) ++i;
      if (i < n && (f[i] == '!' || f[i] == '?')) ++i;
      return true;
    }
    const std::size_t j = word_end(i);
    if (j == i) return false;
    const std::string_view tok = f.substr(i, j - i);
    const auto e1 = ref_end(tok);
    if (j < n && f[j] == ':') {
      const std::size_t k = word_end(j + 1);
      const auto e2 = ref_end(f.substr(j + 1, k - j - 1));
      // A second word followed by ! or ( is a sheet or a function, not the end of a range.
      if (!e1 || !e2 || (k < n && (f[k] == '!' || f[k] == '('))) return false;
      CellBox box;
      if (e1->has_col && e1->has_row && e2->has_col && e2->has_row) {
        // The corners may be written in any order: D1:B3 gives rows 0 to 2 and columns 1 to 3.
        box = {0, std::min(e1->row, e2->row), std::min(e1->col, e2->col), std::max(e1->row, e2->row),
               std::max(e1->col, e2->col)};
      } else if (e1->has_col && !e1->has_row && e2->has_col && !e2->has_row) {
        box = {0, 0, std::min(e1->col, e2->col), kLastRow, std::max(e1->col, e2->col)};
      } else if (!e1->has_col && e1->has_row && !e2->has_col && e2->has_row) {
        box = {0, std::min(e1->row, e2->row), 0, std::max(e1->row, e2->row), kLastCol};
      } else {
        return false;
      }
      add(s0, s1, box);
      i = k;
      return true;
    }
    i = j;
    if (e1 && e1->has_col && e1->has_row) {
      add(s0, s1, CellBox{0, e1->row, e1->col, e1->row, e1->col});
      return true;
    }
    if (i < n && f[i] == '[') return false;
    // A name, that sheet's own before the book's; a word that names
    // nothing gives #NAME? whatever is written.
    if (const DefinedName* name = find_name(tok, s0)) return name_reads(*name, s0);
    // Numbers and words like TRUE also end here, as they are scanned as words and add no box.
    return true;
  };
  while (i < n) {
    const char c = f[i];
    if (c == '"') {
      for (++i; i < n; ++i)
        if (f[i] == '"') {
          // A doubled quote stays inside the string, so cell-like text after it is not taken for a
          // reference.
          if (i + 1 < n && f[i + 1] == '"') ++i;
          else break;
        }
      ++i;
    } else if (c == '\'') {
      std::string quoted;
      for (++i; i < n; ++i) {
        if (f[i] == '\'') {
          if (i + 1 < n && f[i + 1] == '\'') ++i;
          else break;
        }
        quoted += f[i];
      }
      ++i;
      if (i >= n || f[i] != '!' || quoted.starts_with("[")) return false;
      ++i;
      // A span of sheets shares one pair of quotes, as in 'Jan 1:Jan 3'!A1; without a colon both
      // ends are the same sheet.
      const auto colon = quoted.find(':');
      const auto s0 = sheet_index(quoted.substr(0, colon));
      const auto s1 = colon == std::string::npos ? s0 : sheet_index(quoted.substr(colon + 1));
      if (!s0 || !s1 || !target(*s0, *s1)) return false;
    } else if (c == '[') {
      const auto end = group_end(f, i);
      if (!end) return false;
      // What follows the closing bracket decides: a word, ! or ' makes it a workbook prefix,
      // anything else a structured reference without a table name.
      const bool book = *end < n && (word_char(f[*end]) || f[*end] == '!' || f[*end] == '\'');
      if (book) {
        // Another workbook's, unless [0], this one.
        if (f.substr(i, *end - i) != "[0]" || f[*end] != '!') return false;
        i = *end + 1;
        if (!target(sheet, sheet)) return false;
        continue;
      }
      // Such a reference means the table around the formula's own cell, so outside a table it
      // cannot be resolved.
      const TableArea* t = table_at(sheet, row, col);
      if (!t) return false;
      // Drops the outer brackets: [Qty] is 5 long and leaves 3 characters.
      out.push_back(table_box(f.substr(i + 1, *end - i - 2), *t));
      i = *end;
    } else if (c == '#') {
      // An error value, or the spill of the reference before it.
      ++i;
      while (i < n && (std::isalnum(static_cast<unsigned char>(f[i])) || f[i] == '/' || f[i] == '_')) ++i;
      if (i < n && (f[i] == '!' || f[i] == '?')) ++i;
    } else if (c == ':') {
      // A range between what references alone do not tell (INDEX(...):B9).
      return false;
    } else if (word_char(c)) {
      const std::size_t j = word_end(i);
      const std::string_view tok = f.substr(i, j - i);
      const char next = j < n ? f[j] : '\0';
      if (next == '(') {
        // A defined name can be called like a function. Its formula is read here, and its
        // arguments by the main loop, which goes on at the parenthesis.
        if (const DefinedName* name = find_name(tok, sheet)) {
          if (!name_reads(*name, sheet)) return false;
          i = j;
          continue;
        }
        if (unknowable_function(tok)) return false;
        i = j;
      } else if (next == '!') {
        const auto s = sheet_index(tok);
        i = j + 1;
        if (!s || !target(*s, *s)) return false;
      } else if (next == '[') {
        const TableArea* t = find_table(tok);
        const auto end = group_end(f, j);
        if (!t || !end) return false;
        out.push_back(table_box(f.substr(j + 1, *end - j - 2), *t));
        i = *end;
      } else if (next == ':') {
        // Sheet1:Sheet3!A1, or a range on this sheet.
        const std::size_t k = word_end(j + 1);
        // Only the ! after the second word tells a span of sheets from a range. For a range i has
        // not moved, so target reads both ends afresh.
        if (k < n && f[k] == '!') {
          const auto s0 = sheet_index(tok), s1 = sheet_index(f.substr(j + 1, k - j - 1));
          i = k + 1;
          if (!s0 || !s1 || !target(*s0, *s1)) return false;
        } else if (!target(sheet, sheet)) {
          return false;
        }
      } else if (!target(sheet, sheet)) {
        return false;
      }
    } else {
      // Operators, parentheses, commas and spaces add nothing: A1*(B2+C3) simply gives three
      // boxes.
      ++i;
    }
  }
  // A formula without references, such as 1+2, also ends here, with no box added.
  return true;
}

}  // namespace pennorak::tools::data
