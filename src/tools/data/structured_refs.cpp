/*
 * Carries new table column names into the formulas of a workbook's sheets, table parts and defined
 * names. rename_structured_references visits each part once and hands its decoded text to
 * rename_in_part, which walks the XML and collects each formula's text. rename_in_formula then
 * finds the bracketed groups, and rename_content rewrites the column names within one. Edits are
 * gathered as splices against the unaltered text and applied together, so byte offsets hold until
 * the end. A reference that cannot be read but seems to hold an old column name stops the run with
 * an error; others are copied as written.
 */
#include "tools/data/structured_refs.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <set>

#include "tools/data/sheet_text.h"
#include "tools/data/xlsx_reader.h"
#include "tools/data/xml_text.h"
#include "util/result.h"
#include "util/unicode.h"
#include "util/xml.h"

namespace pennorak::tools::data {
namespace {

namespace xml = util::xml;

// Table and column names compare without regard to letter case.
std::string fold(std::string_view s) { return util::to_lower_full(s); }

// ASCII pairs are compared in place; one byte of 0x80 or above on either side sends both through
// full case folding, which builds two strings.
bool same_name(std::string_view a, std::string_view b) {
  const auto ascii = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  };
  if (ascii(a) && ascii(b)) return ascii_iequal(a, b);
  return fold(a) == fold(b);
}

// A character of a name standing before a structured reference's bracket.
bool name_char(char c) {
  // The casts keep std::isalnum defined for bytes above 0x7F, and taking all such bytes keeps a
  // multi-byte UTF-8 letter whole without decoding it.
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '\\' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// The pointer returned points into renames, so that vector must stay unchanged while it is in use.
const TableColumnRenames* find_table(const std::vector<TableColumnRenames>& renames, std::string_view name) {
  for (const auto& t : renames)
    if (same_name(t.table, name)) return &t;
  return nullptr;
}

// Expects the name already unescaped. Each name is looked up once among the old names only, so a
// swap of A and B works: A gives B and is not looked up again.
const std::string* new_name(const TableColumnRenames& t, std::string_view name) {
  for (const auto& [old_name, renamed] : t.columns)
    if (same_name(old_name, name)) return &renamed;
  return nullptr;
}

std::string escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    // These four characters have a meaning within a reference, so each takes a quote before it:
    // Cost #1 becomes Cost '#1. unescape_column_name undoes this.
    if (c == '[' || c == ']' || c == '#' || c == '\'') out += '\'';
    out += c;
  }
  return out;
}

// A name that may stand without brackets of its own: T1[Name], T1[@Name].
bool bare_name(std::string_view s) {
  // An empty name, or one with a space at either end, needs its own brackets to keep its exact
  // extent; spaces inside do not matter.
  if (s.empty() || s.front() == ' ' || s.back() == ' ') return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ' ' || static_cast<unsigned char>(c) >= 0x80;
  });
}


// What stands between a reference's outer brackets, its column names
// renamed; nothing when it is not a form this reads.
std::optional<std::string> rename_content(std::string_view c, const TableColumnRenames& t, bool& changed) {
  std::size_t k = 0;
  while (k < c.size() && c[k] == ' ') ++k;
  // Tells a list of bracketed items from a single name; leading spaces are passed over, so "
  // [A]:[B]" is a list too.
  const bool list = c.substr(k).starts_with("[") || c.substr(k).starts_with("@[");
  if (!list) {
    // #All, #Data, ... ; a name; @ and a name (this row's cell).
    if (c.starts_with("#")) return std::string(c);
    const bool this_row = c.starts_with("@");
    const std::string_view raw = c.substr(this_row ? 1 : 0);
    const std::string* renamed = new_name(t, unescape_column_name(raw));
    // A name that is not being renamed is a form that was read, so it comes back unchanged rather
    // than as nothing, which could end in an error.
    if (!renamed) return std::string(c);
    changed = true;
    const std::string prefix = this_row ? "@" : "";
    // The outer brackets are added by rename_in_formula, so Qty renamed to Net-1 turns T1[Qty]
    // into T1[[Net-1]] and T1[@Qty] into T1[@[Net-1]].
    return bare_name(*renamed) ? prefix + *renamed : prefix + "[" + escape(*renamed) + "]";
  }
  // [#This Row],[Name]  [A]:[B]  @[Name]
  std::string out;
  std::size_t i = 0;
  while (i < c.size()) {
    const char ch = c[i];
    // Separators and spaces are copied as they stand, so that only the names differ from the
    // formula as written.
    if (ch == ' ' || ch == ',' || ch == ':' || ch == '@') {
      out += ch;
      ++i;
      continue;
    }
    if (ch != '[') {
      // A column without brackets of its own after a special item, as some
      // writers store [@Col] ([#This Row],Col): renamed into the bracketed form.
      const auto before = out.find_last_not_of(' ');
      // Only a comma may come before an unbracketed item: [#This Row],Qty is read, [A]:Qty is not.
      if (before == std::string::npos || out[before] != ',') return std::nullopt;
      std::size_t j = i;
      while (j < c.size() && c[j] != ',' && c[j] != ':' && c[j] != ']') {
        if (c[j] == '[') return std::nullopt;
        // A quote takes the next byte with it, so an escaped comma or bracket does not end the
        // name. The bound keeps j within c for the substr below when a quote comes last.
        j += c[j] == '\'' && j + 1 < c.size() ? 2 : 1;
      }
      // Reached on a stray ']'; without this the loop would stay at the same i forever.
      if (j == i) return std::nullopt;
      std::string_view item = c.substr(i, j - i);
      while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
      // An item starting with a bare # is a special item such as #This Row. A column whose name
      // starts with # is written with a quote first and so is still looked up.
      const std::string* renamed = item.starts_with("#") ? nullptr : new_name(t, unescape_column_name(item));
      if (renamed) {
        changed = true;
        out += "[" + escape(*renamed) + "]";
        // The spaces trimmed for the lookup go back after the bracket, keeping the formula's
        // spacing.
        out.append(c.substr(i + item.size(), j - i - item.size()));
      } else {
        out.append(c.substr(i, j - i));
      }
      i = j;
      continue;
    }
    std::size_t j = i + 1;
    while (j < c.size() && c[j] != ']') {
      if (c[j] == '[') return std::nullopt;
      // A quote as the last byte takes j past the end; the check after the loop then gives up
      // before any substr uses it.
      j += c[j] == '\'' ? 2 : 1;
    }
    if (j >= c.size()) return std::nullopt;
    const std::string_view item = c.substr(i + 1, j - i - 1);
    const std::string* renamed = item.starts_with("#") ? nullptr : new_name(t, unescape_column_name(item));
    if (renamed) {
      changed = true;
      out += "[" + escape(*renamed) + "]";
    } else {
      out.append(c.substr(i, j + 1 - i));
    }
    i = j + 1;
  }
  return out;
}

// Whether the text holds one of the table's old column names.
bool mentions_column(std::string_view text, const TableColumnRenames& t) {
  // Errs towards yes: it looks for the old name anywhere in the unescaped text, so Qty is also
  // found in Qty2. It only decides whether a reference that could not be read may be copied or
  // must fail.
  const std::string folded = fold(unescape_column_name(text));
  // Empty old names are passed over, since an empty string is found in every text.
  return std::any_of(t.columns.begin(), t.columns.end(),
                     [&](const auto& c) { return !c.first.empty() && folded.find(fold(c.first)) != std::string::npos; });
}

// A phrase, not a sentence: rename_in_part sets it between the place of the formula and the
// reason.
std::string cannot(std::string_view ref, const TableColumnRenames& t) {
  return fmt::format("the reference {} to the table {}", shown(ref), shown(t.table));
}

}  // namespace

std::string unescape_column_name(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Drops the quote and takes the next byte whatever it is, so '' gives one quote; a quote at
    // the very end is kept.
    if (s[i] == '\'' && i + 1 < s.size()) ++i;
    out += s[i];
  }
  return out;
}

// Expects the opening bracket at f[at] and gives the index just past its match: for T1[[A]:[B]]+1
// and at 2, depth returns to 0 at index 10 and the result is 11. Nothing when the group never
// closes.
std::optional<std::size_t> group_end(std::string_view f, std::size_t at) {
  int depth = 0;
  for (std::size_t j = at; j < f.size(); ++j) {
    // The escaped character is stepped over, so '[ and '] do not count towards the depth.
    if (f[j] == '\'') {
      ++j;
      continue;
    }
    if (f[j] == '[') ++depth;
    else if (f[j] == ']' && --depth == 0) return j + 1;
  }
  return std::nullopt;
}

// Takes decoded formula text, not XML. inside is the table whose columns a group without a table
// name means, or null. An empty optional means nothing was renamed; the error is a phrase naming
// the reference.
std::expected<std::optional<std::string>, std::string> rename_in_formula(std::string_view f,
                                                                         const std::vector<TableColumnRenames>& renames,
                                                                         const TableColumnRenames* inside) {
  std::string out;
  bool changed = false;
  std::size_t i = 0;
  // The bracketed group at f[at] of table t (none: copied as written).
  auto group = [&](std::size_t at, const TableColumnRenames* t, std::size_t ref_begin) -> std::expected<void, std::string> {
    // Besides writing to out, the lambda moves i past the group, which is how the main loop goes
    // on.
    const auto end = group_end(f, at);
    if (!end) {
      // An unclosed group cannot be rewritten: the rest of the formula is copied, unless it may
      // hold a column being renamed.
      if (t && mentions_column(f.substr(at), *t)) return std::unexpected(cannot(f.substr(ref_begin), *t));
      out.append(f.substr(at));
      i = f.size();
      return {};
    }
    // Leaves off both outer brackets: for T1[[A]:[B]], at is 2 and end 11, so the 7 bytes [A]:[B]
    // remain.
    const std::string_view content = f.substr(at + 1, *end - at - 2);
    std::optional<std::string> renamed;
    if (t) {
      renamed = rename_content(content, *t, changed);
      if (!renamed && mentions_column(content, *t))
        return std::unexpected(cannot(f.substr(ref_begin, *end - ref_begin), *t));
    }
    if (renamed) out += "[" + *renamed + "]";
    else out.append(f.substr(at, *end - at));
    i = *end;
    return {};
  };
  while (i < f.size()) {
    const char c = f[i];
    // Copied whole, so that brackets inside quotes are not taken for references.
    if (c == '"' || c == '\'') {
      // A text, or a quoted sheet name.
      copy_quoted_run(f, i, out);
    } else if (c == '[') {
      // Without a table name: the enclosing table's own column, unless it
      // is another workbook's name ([1]Sheet1!A1, [1]!Name).
      const auto end = group_end(f, i);
      // The byte after the closing bracket decides: in [1]Sheet1!A1 it is S, so the group is a
      // workbook; in [Qty]*2 it is *, so the group is a column.
      const bool external = end && *end < f.size() && (name_char(f[*end]) || f[*end] == '!' || f[*end] == '\'');
      PNK_TRY_VOID(group(i, external ? nullptr : inside, i));
    } else if (name_char(c)) {
      // Function names, cell references and numbers are taken here too; only a run directly
      // followed by a bracket is looked up as a table.
      std::size_t j = i;
      while (j < f.size() && name_char(f[j])) ++j;
      const std::string_view name = f.substr(i, j - i);
      // A name after "!" belongs to another book, unless [0], this one.
      const bool elsewhere = i > 0 && f[i - 1] == '!' && !(i >= 4 && f.substr(i - 4, 4) == "[0]!");
      out.append(name);
      // Kept because i moves on, so that an error can quote the reference together with its table
      // name.
      const std::size_t begin = i;
      i = j;
      if (j < f.size() && f[j] == '[') PNK_TRY_VOID(group(j, elsewhere ? nullptr : find_table(renames, name), begin));
    } else {
      out += c;
      ++i;
    }
  }
  if (!changed) return std::optional<std::string>();
  return std::optional<std::string>(std::move(out));
}

// Returns the whole part's new text, or an empty optional when no formula changed. label is for
// messages only; part is matched against each table's sheet_part.
std::expected<std::optional<std::string>, std::string> rename_in_part(std::string_view text, FormulaPart kind,
                                                                      std::string_view part, std::string_view label,
                                                                      const std::vector<TableColumnRenames>& renames) {
  // White space must be kept: a space is an operator in a formula and counts inside quoted text.
  xml::Reader r(text, xml::Options{.trim_text = false});
  std::vector<Splice> splices;
  // Where the reader stands: the cell, or the range of a conditional
  // format or a validation, for references without a table name.
  std::int64_t row = -1;
  // The column for a cell that gives no reference of its own, one past the cell before it.
  std::uint32_t next_col = 0;
  // Plain values with a flag rather than optionals: g++ 12 at -O2 takes
  // the optionals' payloads for read before they are set.
  struct Place {
    bool set = false;
    std::pair<std::uint32_t, std::uint32_t> at{0, 0};
    explicit operator bool() const { return set; }
    void reset() { set = false; }
    Place& operator=(std::pair<std::uint32_t, std::uint32_t> p) {
      set = true;
      at = p;
      return *this;
    }
  };
  Place cell, area;
  const TableColumnRenames* own_table = nullptr;  // a table part's own
  std::string attr, defined_name;
  // The formula element open: its content's start, depth and text.
  bool in_formula = false;
  std::size_t content_begin = 0;
  std::size_t formula_depth = 0;
  // Set when a piece of the formula's text cannot be decoded; such a formula is left as written.
  bool undecodable = false;
  std::string formula;
  // Compared with local names, so prefixed elements such as xm:f count as well.
  auto is_formula = [&](std::string_view n) {
    switch (kind) {
      case FormulaPart::Sheet: return n == "f" || n == "formula" || n == "formula1" || n == "formula2";
      case FormulaPart::Workbook: return n == "definedName";
      case FormulaPart::Table: return n == "calculatedColumnFormula" || n == "totalsRowFormula";
    }
    return false;
  };
  // Bounds are inclusive at both ends, and the sheet must match too, since tables on different
  // sheets may cover the same cells.
  auto table_at = [&](std::pair<std::uint32_t, std::uint32_t> at) -> const TableColumnRenames* {
    for (const auto& t : renames)
      if (ascii_iequal(t.sheet_part, part) && at.first >= t.first_row && at.first <= t.last_row &&
          at.second >= t.first_col && at.second <= t.last_col)
        return &t;
    return nullptr;
  };
  auto where = [&]() -> std::string {
    switch (kind) {
      case FormulaPart::Sheet:
        if (cell) return fmt::format("cell {}{} of {}", column_letters(cell.at.second), cell.at.first + 1, label);
        return fmt::format("a conditional format or validation of {}", label);
      case FormulaPart::Workbook: return fmt::format("the defined name {}", shown(defined_name));
      case FormulaPart::Table: return fmt::format("a column formula of {}", label);
    }
    return std::string(label);
  };
  for (;;) {
    auto ev = r.next();
    if (!ev) return std::unexpected(fmt::format("{}: XML error at byte {}: {}", label, ev.error().offset, ev.error().message));
    if (ev->kind == xml::EventKind::Eof) break;
    const bool start = ev->kind == xml::EventKind::Start, empty = ev->kind == xml::EventKind::Empty;
    const auto n = (start || empty || ev->kind == xml::EventKind::End) ? local_name(ev->name) : std::string_view();
    // This branch does not continue: the same event falls through to the test for formula
    // elements, so the inner element can open as the formula.
    if (in_formula && (start || empty)) {
      // Not a formula itself but its holder (x14:formula1 holding xm:f).
      in_formula = false;
    } else if (in_formula) {
      // One formula's text may come in several events, so the pieces are appended. CDATA is taken
      // literally, with no entities to decode.
      if (ev->kind == xml::EventKind::Text) {
        if (!append_text(ev->content, formula)) undecodable = true;
      } else if (ev->kind == xml::EventKind::CData) formula.append(ev->content);
      else if (ev->kind == xml::EventKind::End && r.depth() + 1 == formula_depth) {
        if (!undecodable) {
          // An open cell goes first, then the area of a conditional format or validation. With
          // none of these, references without a table name stay as they are.
          const TableColumnRenames* inside = kind == FormulaPart::Table ? own_table
                                             : cell                     ? table_at(cell.at)
                                             : area                     ? table_at(area.at)
                                                                        : nullptr;
          auto renamed = rename_in_formula(formula, renames, inside);
          if (!renamed)
            return std::unexpected(fmt::format("{} holds {}, which cannot be renamed with its column; the header is left "
                                               "as it is",
                                               where(), renamed.error()));
          if (*renamed) {
            std::string escaped;
            append_escaped(**renamed, escaped);
            std::string out;
            // An XML parser turns a raw carriage return into a line feed, so it is written as a
            // character reference to survive the next read.
            for (char ch : escaped) out += ch == '\r' ? std::string("&#13;") : std::string(1, ch);
            // Covers only what lies between the tags, so the element's attributes stay untouched.
            splices.push_back({content_begin, ev->begin, std::move(out)});
          }
        }
        in_formula = false;
      }
      continue;
    }
    // An element without content, like a shared formula's later cells, has nothing to rename and
    // no end event to close it.
    if (start && is_formula(n)) {
      in_formula = true;
      content_begin = ev->end;
      formula_depth = r.depth();
      undecodable = false;
      formula.clear();
      if (kind == FormulaPart::Workbook) {
        defined_name.clear();
        find_attribute(ev->attrs, "name", defined_name);
      }
      continue;
    }
    // Only the outermost table element names the part's own table. Where that table has no
    // renames, own_table stays null.
    if (kind == FormulaPart::Table && (start || empty) && n == "table" && r.depth() <= 1) {
      std::string name;
      if (find_attribute(ev->attrs, "displayName", name) || find_attribute(ev->attrs, "name", name))
        own_table = find_table(renames, name);
    } else if (kind == FormulaPart::Sheet) {
      if ((start || empty) && n == "row") {
        std::uint32_t v = 0;
        // The whole attribute must be digits: 12x is refused, and a number too large leaves v at 0
        // and is refused as well.
        const bool numbered = find_attribute(ev->attrs, "r", attr) &&
                              std::from_chars(attr.data(), attr.data() + attr.size(), v).ptr == attr.data() + attr.size() &&
                              v > 0;
        // Rows count from 0 here, so r="5" gives 4; a row without a usable number follows the one
        // before, the first being 0.
        row = numbered ? std::int64_t(v) - 1 : row + 1;
        next_col = 0;
      } else if ((start || empty) && n == "c" && row >= 0) {
        std::uint32_t rr = static_cast<std::uint32_t>(row), cc = next_col;
        // A reference that does not parse is treated like a missing one: both variables go back to
        // the counted position.
        if (find_attribute(ev->attrs, "r", attr) && !parse_cell_ref(attr, rr, cc)) {
          rr = static_cast<std::uint32_t>(row);
          cc = next_col;
        }
        next_col = cc + 1;
        // An empty cell element holds no formula and has no end event to reset the cell, so it
        // only moves the column count on.
        if (start) cell = {rr, cc};
      } else if (ev->kind == xml::EventKind::End && n == "c") {
        cell.reset();
      } else if (start && (n == "conditionalFormatting" || n == "dataValidation")) {
        area.reset();
        if (find_attribute(ev->attrs, "sqref", attr)) {
          // The first cell stands for the whole area: "B2:D9 F2" gives B2. If it does not parse,
          // the area stays unset.
          const std::string first = attr.substr(0, attr.find_first_of(" :"));
          std::uint32_t rr = 0, cc = 0;
          if (parse_cell_ref(first, rr, cc)) area = std::pair{rr, cc};
        }
      } else if (ev->kind == xml::EventKind::End && (n == "conditionalFormatting" || n == "dataValidation")) {
        area.reset();
      }
    }
  }
  if (splices.empty()) return std::optional<std::string>();
  return std::optional<std::string>(apply_splices(text, std::move(splices)));
}

// changes is read as well as written: a part already pending there is edited further, and a newly
// changed one is added. After an error, parts renamed earlier remain in it.
std::expected<void, std::string> rename_structured_references(const XlsxWorkbook& wb, std::string_view skip_sheet,
                                                              const std::vector<TableColumnRenames>& renames,
                                                              std::vector<ooxml::ZipEntryChange>& changes) {
  if (renames.empty()) return {};
  const auto& zip = wb.zip();
  // A part's text, from the changes made so far or else from the package;
  // each part once, however many relationships lead to it (a swap renamed
  // twice would be undone).
  std::set<std::string> done{util::ascii_lower(skip_sheet)};
  auto rename = [&](const std::string& part, FormulaPart kind, const std::string& label) -> std::expected<void, std::string> {
    // Part names compare without regard to case, hence the lowered key. The skipped sheet is in
    // the set from the start, so its own text is left alone.
    if (!done.insert(util::ascii_lower(part)).second) return {};
    auto pending = std::find_if(changes.begin(), changes.end(),
                                [&](const auto& c) { return c.bytes && ascii_iequal(c.name, part); });
    std::string bytes, name;
    if (pending != changes.end()) {
      bytes = *pending->bytes;
      name = pending->name;
    } else {
      const auto index = find_part(zip, part);
      // A part that is not in the package is passed over, not an error.
      if (!index) return {};
      PNK_TRY(bytes, zip.read_all(*index));
      PNK_TRY(const auto info, zip.info(*index));
      name = info.name;
    }
    // Saves decoding and parsing where no bracket occurs; parts in other encodings are always
    // decoded first.
    if (bytes.find('[') == std::string::npos && util::part_form(bytes).encoding == util::PartForm::Encoding::Utf8)
      return {};
    auto part_text = util::decode_part(std::move(bytes));
    if (!part_text) return std::unexpected(fmt::format("part {}: {}", shown(part), part_text.error()));
    PNK_TRY(auto renamed, rename_in_part(part_text->text, kind, part, label, renames));
    if (!renamed) return {};
    // Written back in the encoding the part was read in.
    std::string encoded = util::encode_part(std::move(*renamed), part_text->form);
    // pending still points into changes here, since the vector grows only in the branch where
    // nothing was pending.
    if (pending != changes.end()) pending->bytes = std::move(encoded);
    else changes.push_back({name, std::move(encoded)});
    return {};
  };
  const auto& parts = wb.sheet_parts();
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (parts[k].empty()) continue;
    PNK_TRY_VOID(rename(parts[k], FormulaPart::Sheet, fmt::format("the sheet {}", shown(wb.sheet_names()[k]))));
    // The tables of every sheet: their column formulas may name a renamed
    // table's columns.
    const auto slash = parts[k].rfind('/');
    // For xl/worksheets/sheet1.xml this gives xl/worksheets/_rels/sheet1.xml.rels. The skipped
    // sheet gets here too, so its tables are still renamed.
    const std::string rels = slash == std::string::npos
                                 ? "_rels/" + parts[k] + ".rels"
                                 : parts[k].substr(0, slash) + "/_rels/" + parts[k].substr(slash + 1) + ".rels";
    if (!find_part(zip, rels)) continue;
    PNK_TRY(const std::string rels_text, read_zip_part(zip, rels));
    xml::Reader r(rels_text);
    std::string type, target, mode;
    for (;;) {
      auto ev = r.next();
      if (!ev) return std::unexpected(fmt::format("part {}: XML error at byte {}: {}", shown(rels), ev.error().offset,
                                                  ev.error().message));
      if (ev->kind == xml::EventKind::Eof) break;
      if ((ev->kind != xml::EventKind::Start && ev->kind != xml::EventKind::Empty) || local_name(ev->name) != "Relationship")
        continue;
      // Matching the end of the type takes in both the transitional and the strict namespace.
      // External targets lie outside the package.
      if (find_attribute(ev->attrs, "Type", type) && type.ends_with("/table") &&
          find_attribute(ev->attrs, "Target", target) && !(find_attribute(ev->attrs, "TargetMode", mode) && mode == "External")) {
        const std::string table = resolve_part(parts[k], target);
        PNK_TRY_VOID(rename(table, FormulaPart::Table, fmt::format("the table part {}", shown(table))));
      }
    }
  }
  // Defined names live in the workbook part and are not tied to a cell, so only references with a
  // table name are renamed there.
  if (!wb.workbook_part().empty()) PNK_TRY_VOID(rename(wb.workbook_part(), FormulaPart::Workbook, "the workbook"));
  return {};
}

}  // namespace pennorak::tools::data
