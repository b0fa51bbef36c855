#include "tools/data/xlsx_edit.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <charconv>
#include <optional>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <system_error>
#include <vector>

#include "core/atomic_write.h"
#include "core/file_read.h"
#include "core/nameless_file.h"
#include "core/sandbox.h"
#include "core/work_pool.h"
#include "tools/data/number_format.h"
#include "tools/data/sheet_beside.h"
#include "tools/data/sheet_scan.h"
#include "tools/data/stale_results.h"
#include "tools/data/structured_refs.h"
#include "tools/data/xlsx_reader.h"
#include "tools/data/xml_text.h"
#include "tools/ooxml/deflate_stretches.h"
#include "tools/ooxml/main_part.h"
#include "tools/ooxml/zip_archive.h"
#include "util/charset.h"
#include "util/result.h"
#include "util/unicode.h"
#include "util/xml.h"

namespace pennorak::tools::data {
namespace {

namespace xml = util::xml;

std::string_view prefix_of(std::string_view qname) {
  auto colon = qname.find(':');
  return colon == std::string_view::npos ? std::string_view() : qname.substr(0, colon + 1);
}

std::string xml_error(const xml::Error& e) { return fmt::format("XML error at byte {}: {}", e.offset, e.message); }

std::string cell_ref(std::uint32_t row, std::uint32_t col) { return fmt::format("{}{}", column_letters(col), row + 1); }

// Text for a cell, with characters XML cannot carry written in the
// spreadsheet's own _xHHHH_ form.
void append_cell_text(std::string_view text, std::string& out) { append_escaped(encode_x_escapes(text), out); }

std::string number_value(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// The <f> element of a shared formula.
struct SharedFormula {
  std::string si, ref;
  std::string text;  // decoded; empty in the cells that share the master's
  std::string_view name, attrs;
  std::size_t begin = 0, end = 0;
  bool master = false;
};

struct ExistingCell {
  std::uint32_t row, col;
  std::size_t begin, end;
  bool has_r;
  std::string style;  // raw s attribute value, when present
  bool has_style = false;
  std::optional<SharedFormula> shared;
};

struct ExistingRow {
  std::uint32_t row;
  std::size_t begin, start_tag_end, end;
  bool empty_tag;
  bool has_r;
  std::string_view name, attrs;
  std::vector<ExistingCell> cells;
};

// The attribute text with `drop` removed and r set, quotes kept as written.
std::string rebuild_attrs(std::string_view attrs, std::string_view r_value, std::initializer_list<std::string_view> drop) {
  std::string out = fmt::format(" r=\"{}\"", r_value);
  xml::AttributeIterator it(attrs);
  while (auto a = it.next()) {
    if (!*a) continue;
    const auto& at = **a;
    if (at.name == "r" || std::find(drop.begin(), drop.end(), at.name) != drop.end()) continue;
    char quote = at.value_offset > 0 ? attrs[at.value_offset - 1] : '"';
    out += fmt::format(" {}={}{}{}", at.name, quote, at.value, quote);
  }
  return out;
}

std::string new_cell_xml(std::string_view prefix, std::uint32_t row, std::uint32_t col, const NewCell& cell,
                         const std::optional<std::string>& style) {
  std::string out = fmt::format("<{}c r=\"{}\"", prefix, cell_ref(row, col));
  if (style) out += fmt::format(" s=\"{}\"", *style);
  switch (cell.kind) {
    case NewCell::Kind::Empty: out += "/>"; return out;
    case NewCell::Kind::Bool: out += fmt::format(" t=\"b\"><{0}v>{1}</{0}v>", prefix, cell.boolean ? 1 : 0); break;
    case NewCell::Kind::Number: out += fmt::format("><{0}v>{1}</{0}v>", prefix, number_value(cell.number)); break;
    case NewCell::Kind::Error: out += fmt::format(" t=\"e\"><{0}v>{1}</{0}v>", prefix, cell.text); break;
    case NewCell::Kind::Text:
      out += fmt::format(" t=\"inlineStr\"><{0}is><{0}t xml:space=\"preserve\">", prefix);
      append_cell_text(cell.text, out);
      out += fmt::format("</{0}t></{0}is>", prefix);
      break;
  }
  out += fmt::format("</{}c>", prefix);
  return out;
}

// The splices (in order, not overlapping) applied within the text's own
// buffer: a large sheet is not copied for an edit of a few rows. The
// stretches between them move left front to back, right back to front, so
// none is overwritten before it has moved.
void apply_splices_in_place(std::string& text, const std::vector<Splice>& splices) {
  const std::size_t old_size = text.size();
  struct Kept {
    std::size_t from, to, size;
  };
  std::vector<Kept> kept;
  std::size_t pos = 0, at = 0;
  for (const auto& s : splices) {
    kept.push_back({pos, at, s.begin - pos});
    at += s.begin - pos + s.text.size();
    pos = s.end;
  }
  kept.push_back({pos, at, old_size - pos});
  const std::size_t new_size = at + old_size - pos;
  if (new_size > old_size) text.resize(new_size);
  char* p = text.data();
  for (const auto& k : kept)
    if (k.to <= k.from && k.size) std::memmove(p + k.to, p + k.from, k.size);
  for (auto k = kept.rbegin(); k != kept.rend(); ++k)
    if (k->to > k->from && k->size) std::memmove(p + k->to, p + k->from, k->size);
  for (std::size_t i = 0; i < splices.size(); ++i)
    std::memcpy(p + kept[i].to + kept[i].size, splices[i].text.data(), splices[i].text.size());
  text.resize(new_size);
}

// Drops the chain entries of the touched cells of one sheet; nothing when
// the chain names none of them, an empty text when nothing is left.
std::expected<std::optional<std::string>, std::string> edit_calc_chain(std::string_view text, std::string_view sheet_id,
                                                                       const std::set<std::string>& refs) {
  xml::Reader r(text);
  std::vector<Splice> splices;
  std::string current_i;
  std::size_t kept = 0;
  bool removed_any = false;
  std::string attr;
  for (;;) {
    auto ev = r.next();
    if (!ev) return std::unexpected(xml_error(ev.error()));
    if (ev->kind == xml::EventKind::Eof) break;
    if (ev->kind != xml::EventKind::Empty || local_name(ev->name) != "c") continue;
    bool own_i = find_attribute(ev->attrs, "i", attr);
    if (own_i) current_i = attr;
    std::string ref;
    find_attribute(ev->attrs, "r", ref);
    if (current_i == sheet_id && refs.contains(ref)) {
      splices.push_back({ev->begin, ev->end, ""});
      removed_any = true;
    } else {
      ++kept;
      // The sheet id is inherited from the entry before; keep it explicit.
      if (!own_i && removed_any)
        splices.push_back({ev->begin, ev->end, fmt::format("<{} i=\"{}\"{}/>", ev->name, current_i, ev->attrs)});
    }
  }
  if (!removed_any) return std::optional<std::string>();
  if (kept == 0) return std::optional<std::string>(std::string());
  return std::optional<std::string>(apply_splices(text, std::move(splices)));
}

// Removes the element of the named kind whose attribute has this value.
std::expected<std::string, std::string> remove_element(std::string_view text, std::string_view elem,
                                                       std::string_view attr_name, std::string_view value) {
  xml::Reader r(text);
  std::vector<Splice> splices;
  std::string attr;
  for (;;) {
    auto ev = r.next();
    if (!ev) return std::unexpected(xml_error(ev.error()));
    if (ev->kind == xml::EventKind::Eof) break;
    if (ev->kind == xml::EventKind::Empty && local_name(ev->name) == elem && find_attribute(ev->attrs, attr_name, attr) &&
        attr == value)
      splices.push_back({ev->begin, ev->end, ""});
  }
  return apply_splices(text, std::move(splices));
}

}  // namespace

namespace {

bool word_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '$' || c == '\\' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Splits $?LETTERS$?DIGITS; either part may be absent.
struct RefParts {
  bool col_abs = false, row_abs = false, has_col = false, has_row = false;
  std::int64_t col = 0, row = 0;  // 1-based
};

bool split_ref(std::string_view t, RefParts& p) {
  std::size_t i = 0;
  if (i < t.size() && t[i] == '$') p.col_abs = true, ++i;
  std::size_t letters = 0;
  while (i < t.size() && std::isalpha(static_cast<unsigned char>(t[i]))) {
    p.col = p.col * 26 + (std::toupper(static_cast<unsigned char>(t[i])) - 'A' + 1);
    ++i, ++letters;
  }
  if (letters > 3) return false;
  p.has_col = letters > 0;
  if (!p.has_col && p.col_abs) p.col_abs = false, p.row_abs = true;  // "$5": an absolute row
  else if (i < t.size() && t[i] == '$') p.row_abs = true, ++i;
  std::size_t digits = 0;
  while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) {
    p.row = p.row * 10 + (t[i] - '0');
    if (p.row > 1048576) return false;
    ++i, ++digits;
  }
  p.has_row = digits > 0;
  return i == t.size() && (p.has_col || p.has_row);
}

// The token shifted, when it is a reference: a cell (B3, $B3), or one end
// of a column or row range (B in B:C, 3 in 3:5).
std::string shift_token(std::string_view tok, bool in_range, std::int64_t drow, std::int64_t dcol) {
  RefParts p;
  if (!split_ref(tok, p)) return std::string(tok);
  if (!(p.has_col && p.has_row) && !in_range) return std::string(tok);
  if (p.has_col && !p.col_abs) p.col += dcol;
  if (p.has_row && !p.row_abs) p.row += drow;
  if ((p.has_col && (p.col < 1 || p.col > 16384)) || (p.has_row && (p.row < 1 || p.row > 1048576))) return "#REF!";
  std::string out;
  if (p.has_col) out += (p.col_abs ? "$" : "") + column_letters(static_cast<std::uint32_t>(p.col - 1));
  if (p.has_row) out += (p.row_abs ? "$" : "") + std::to_string(p.row);
  return out;
}

}  // namespace

std::string shift_formula(std::string_view f, std::int64_t drow, std::int64_t dcol) {
  std::string out;
  std::size_t i = 0;
  while (i < f.size()) {
    char c = f[i];
    if (c == '"' || c == '\'') {
      copy_quoted_run(f, i, out);
    } else if (c == '[') {
      // A structured reference or an external book: copied as written.
      int depth = 0;
      do {
        if (f[i] == '[') ++depth;
        else if (f[i] == ']') --depth;
        out += f[i++];
      } while (i < f.size() && depth > 0);
    } else if (word_char(c)) {
      std::size_t j = i;
      while (j < f.size() && word_char(f[j])) ++j;
      std::string_view tok = f.substr(i, j - i);
      const bool call_or_sheet = j < f.size() && (f[j] == '(' || f[j] == '!');
      const bool in_range = (i > 0 && f[i - 1] == ':') || (j < f.size() && f[j] == ':');
      out += call_or_sheet ? std::string(tok) : shift_token(tok, in_range, drow, dcol);
      i = j;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

namespace {

// Whether the text holds the word anywhere, looked for in pieces side by side.
bool holds(std::string_view text, std::string_view word) {
  constexpr std::size_t kPieceBytes = 4 << 20;
  const std::size_t count = std::clamp<std::size_t>(text.size() / kPieceBytes, 1, 16);
  const std::size_t step = text.size() / count;
  std::vector<char> found(count, 0);
  core::parallel_for(count, [&](std::size_t k) {
    const std::size_t from = k * step;
    const std::size_t to = k + 1 == count ? text.size() : std::min(text.size(), (k + 1) * step + word.size() - 1);
    found[k] = ::memmem(text.data() + from, to - from, word.data(), word.size()) != nullptr;
  });
  return std::find(found.begin(), found.end(), 1) != found.end();
}

// A row start from `from` on, found by halving, whose row states a number
// under `below`: the rows before it need not be read for an edit from
// that row on. `from` when none is found. Found by text, so the edit it
// leads to holds only once the check of the edited sheet finds its rows
// where they were looked for, each number above the one before.
std::size_t row_to_start_at(std::string_view text, std::size_t from, const SheetRowScanner& scanner,
                            std::string_view prefix, std::uint32_t below) {
  constexpr std::size_t kCloseEnough = 64 << 10;
  const std::string open = fmt::format("<{}row", prefix);
  std::size_t best = from, lo = from, hi = text.size();
  ScannedRow row;
  while (hi - lo > kCloseEnough) {
    const std::size_t mid = lo + (hi - lo) / 2;
    const std::size_t at = next_row_tag(text, mid, open);
    if (at == std::string_view::npos || at >= hi) {
      hi = mid;
      continue;
    }
    std::uint32_t v = 0;
    if (!scanner.scan_row(at, row) || !row.has_r) break;
    auto [p, ec] = std::from_chars(row.r.data(), row.r.data() + row.r.size(), v);
    if (ec != std::errc() || p != row.r.data() + row.r.size() || v == 0) break;
    if (v - 1 < below) {
      best = at;
      lo = row.end;
    } else {
      hi = at;
    }
  }
  // An array formula in the rows passed over may cover an edited cell.
  if (best != from && holds(text.substr(from, best - from), "array")) return from;
  return best;
}

// The edit; with skip_unedited, rows without an edit are only located
// (their cells are not read), and needs_every_cell is set when a written
// cell hands its shared formula on, which needs them all. Unless careful,
// the rows before the first edited one and after the last may be passed
// over unread (partial is then set): that edit holds only for a sheet
// whose rows the check finds in order.
std::expected<std::vector<Splice>, std::string> edit_sheet(std::string_view text, const CellEdits& edits,
                                                           bool skip_unedited, bool careful, bool& needs_every_cell,
                                                           bool& partial, const CellStyles* days1904,
                                                           const std::vector<std::pair<std::size_t, std::size_t>>& results) {
  xml::Reader r(text);
  std::vector<ExistingRow> rows;
  std::optional<Splice> dimension;
  std::string dimension_ref;
  std::string_view dimension_name;
  bool dimension_open = false;
  std::size_t data_start = 0, data_end = 0;  // content span of sheetData
  bool data_empty_tag = false, have_data = false;
  std::size_t data_begin = 0, data_tag_end = 0;
  std::string_view data_name, data_attrs;
  std::size_t data_depth = 0;
  std::int64_t row_no = -1;
  std::uint32_t next_col = 0;
  std::optional<ExistingCell> open_cell;
  bool formula_open = false;
  std::size_t cell_depth = 0;
  std::string attr;

  // Rows without an edit, in the shapes the scanner reads, are passed over
  // whole: only where they stand and their numbers are needed.
  std::optional<SheetRowScanner> scanner;
  ScannedRow scanned;
  bool skipped_any = false;
  // Whether the rows before the first edited one were passed over unread.
  bool jumped = false;
  // Array formulas met on the way, by their cell and range: a part of an
  // array cannot be changed alone. Their first cells stand at or above the
  // cells they cover, so those of the rows up to the last edit suffice.
  struct ArrayFormula {
    std::uint32_t row, col;
    std::string ref;
  };
  std::vector<ArrayFormula> arrays;
  auto note_array = [&](std::string_view f_attrs, std::uint32_t row, std::uint32_t col) {
    std::string kind, ref;
    if (find_attribute(f_attrs, "t", kind) && kind == "array" && find_attribute(f_attrs, "ref", ref))
      arrays.push_back({row, col, std::move(ref)});
  };
  // Past the last edited row, from a row stating its number on, no row
  // changes: the rest of the rows stay as they are, unread here (the check
  // of the edited sheet still reads them). Only when the dimension, the one
  // other element edited, came before them, or there is none (many writers
  // leave it out): none after the rows either, out of the usual order.
  const std::int64_t last_edited = edits.empty() ? -1 : static_cast<std::int64_t>(edits.rbegin()->first.first);
  bool rest_unchanged = false;
  std::optional<bool> dimension_after;
  auto no_dimension_left = [&] {
    if (dimension) return !dimension_open;
    if (!dimension_after) {
      const std::size_t data_close = text.rfind("sheetData");
      dimension_after = data_close != std::string_view::npos && text.find("dimension", data_close) != std::string_view::npos;
    }
    return !*dimension_after;
  };
  auto pass_unedited = [&](const ScannedRow& sr) {
    std::int64_t number = row_no + 1;
    if (sr.has_r) {
      std::uint32_t v = 0;
      auto [p, ec] = std::from_chars(sr.r.data(), sr.r.data() + sr.r.size(), v);
      if (ec != std::errc() || p != sr.r.data() + sr.r.size() || v == 0) return false;
      number = v - 1;
    }
    auto edit = edits.lower_bound({static_cast<std::uint32_t>(number), 0});
    if (edit != edits.end() && edit->first.first == number) return false;
    std::uint32_t next = 0;
    for (const auto& c : sr.cells) {
      std::uint32_t rr = static_cast<std::uint32_t>(number), cc = next;
      if (c.has_r && !parse_cell_ref(c.r, rr, cc)) return false;
      next = cc + 1;
      if (c.has_f) note_array(c.f_attrs, rr, cc);
    }
    row_no = number;
    rows.push_back(ExistingRow{.row = static_cast<std::uint32_t>(number), .begin = sr.begin, .start_tag_end = sr.begin,
                               .end = sr.end, .empty_tag = sr.empty_tag, .has_r = sr.has_r, .name = sr.name,
                               .attrs = sr.attrs, .cells = {}});
    skipped_any = true;
    if (!careful && sr.has_r && number > last_edited && no_dimension_left()) {
      rest_unchanged = true;
      partial = true;
      return false;
    }
    return true;
  };

  while (!rest_unchanged) {
    auto ev = r.next();
    if (!ev) return std::unexpected(xml_error(ev.error()));
    if (ev->kind == xml::EventKind::Eof) break;
    const bool start = ev->kind == xml::EventKind::Start, empty = ev->kind == xml::EventKind::Empty;
    auto n = (start || empty || ev->kind == xml::EventKind::End) ? local_name(ev->name) : std::string_view();
    if (scanner && !open_cell && ev->kind == xml::EventKind::End && n == "row" && r.depth() == data_depth) {
      rows.back().end = ev->end;
      r.skip_to(scanner->scan_rows(ev->end, scanned, pass_unedited));
      continue;
    }
    if ((start || empty) && n == "dimension") {
      find_attribute(ev->attrs, "ref", dimension_ref);
      dimension = Splice{ev->begin, ev->end, ""};
      dimension_name = ev->name;
      dimension_open = start;
    } else if (ev->kind == xml::EventKind::End && n == "dimension" && dimension_open) {
      // Written with an end tag: the whole element is replaced.
      dimension->end = ev->end;
      dimension_open = false;
    } else if ((start || empty) && n == "sheetData" && !have_data) {
      have_data = true;
      data_name = ev->name;
      data_attrs = ev->attrs;
      data_begin = ev->begin;
      data_tag_end = ev->end;
      data_start = ev->end;
      data_empty_tag = empty;
      data_depth = r.depth();
      if (empty) data_end = ev->end;
      if (start && skip_unedited) {
        scanner.emplace(text, prefix_of(ev->name));
        std::size_t from = ev->end;
        if (!careful && !edits.empty()) {
          from = row_to_start_at(text, from, *scanner, prefix_of(ev->name), edits.begin()->first.first);
          if (from != ev->end) skipped_any = partial = jumped = true;
        }
        r.skip_to(scanner->scan_rows(from, scanned, pass_unedited));
      }
    } else if (ev->kind == xml::EventKind::End && n == "sheetData" && have_data && r.depth() + 1 == data_depth) {
      data_end = ev->begin;
    } else if ((start || empty) && n == "row" && have_data && r.depth() == data_depth + (start ? 1 : 0)) {
      ExistingRow row;
      row.has_r = find_attribute(ev->attrs, "r", attr);
      if (row.has_r) {
        std::uint32_t v = 0;
        auto [p, ec] = std::from_chars(attr.data(), attr.data() + attr.size(), v);
        if (ec != std::errc() || p != attr.data() + attr.size() || v == 0)
          return std::unexpected(fmt::format("invalid row number: {}", attr));
        row_no = v - 1;
      } else {
        ++row_no;
      }
      row.row = static_cast<std::uint32_t>(row_no);
      row.begin = ev->begin;
      row.start_tag_end = ev->end;
      row.end = ev->end;
      row.empty_tag = empty;
      row.name = ev->name;
      row.attrs = ev->attrs;
      next_col = 0;
      rows.push_back(std::move(row));
    } else if (ev->kind == xml::EventKind::End && n == "row" && !rows.empty() && have_data &&
               r.depth() == data_depth) {
      rows.back().end = ev->end;
    } else if ((start || empty) && n == "c" && !rows.empty() && r.depth() == data_depth + 1 + (start ? 1 : 0)) {
      if (rows.back().cells.size() >= kMaxCols)
        return std::unexpected(fmt::format("row {} of the first sheet holds more than {} cells, the most a sheet row holds",
                                           rows.back().row + 1, kMaxCols));
      ExistingCell cell{};
      cell.begin = ev->begin;
      cell.end = ev->end;
      std::uint32_t rr = rows.back().row, cc = next_col;
      cell.has_r = find_attribute(ev->attrs, "r", attr);
      if (cell.has_r && !parse_cell_ref(attr, rr, cc)) return std::unexpected(fmt::format("invalid cell reference: {}", attr));
      if (!cell.has_r && cc >= kMaxCols)
        return std::unexpected(std::string("invalid cell reference: a cell after column XFD"));
      cell.row = rr;
      cell.col = cc;
      next_col = cc + 1;
      cell.has_style = find_attribute(ev->attrs, "s", cell.style);
      if (empty) rows.back().cells.push_back(std::move(cell));
      else {
        open_cell = std::move(cell);
        cell_depth = r.depth();
      }
    } else if ((start || empty) && n == "f" && open_cell && r.depth() == cell_depth + (start ? 1 : 0)) {
      std::string kind;
      note_array(ev->attrs, open_cell->row, open_cell->col);
      if (find_attribute(ev->attrs, "t", kind) && kind == "shared") {
        SharedFormula f;
        find_attribute(ev->attrs, "si", f.si);
        f.master = find_attribute(ev->attrs, "ref", f.ref);
        f.name = ev->name;
        f.attrs = ev->attrs;
        f.begin = ev->begin;
        f.end = ev->end;
        open_cell->shared = std::move(f);
        formula_open = start;
      }
    } else if (formula_open && (ev->kind == xml::EventKind::Text || ev->kind == xml::EventKind::CData)) {
      if (ev->kind == xml::EventKind::CData) open_cell->shared->text.append(ev->content);
      else if (!append_decoded(ev->content, open_cell->shared->text))
        return std::unexpected(std::string("invalid reference in a formula"));
    } else if (formula_open && ev->kind == xml::EventKind::End && n == "f") {
      open_cell->shared->end = ev->end;
      formula_open = false;
    } else if (ev->kind == xml::EventKind::End && n == "c" && open_cell && r.depth() + 1 == cell_depth) {
      open_cell->end = ev->end;
      rows.back().cells.push_back(std::move(*open_cell));
      open_cell.reset();
    }
  }
  if (!have_data) return std::unexpected(std::string("worksheet has no sheetData"));
  const std::string prefix(prefix_of(data_name));

  // An array is replaced only when every one of its cells is written; a
  // write to part of it, its first cell included, is refused, as
  // spreadsheet programs do.
  for (const auto& a : arrays) {
    const auto colon = a.ref.find(':');
    std::uint32_t r0 = 0, c0 = 0, r1 = 0, c1 = 0;
    if (!parse_cell_ref(a.ref.substr(0, colon), r0, c0)) continue;
    r1 = r0, c1 = c0;
    if (colon != std::string::npos && !parse_cell_ref(a.ref.substr(colon + 1), r1, c1)) continue;
    if (r1 < r0) std::swap(r0, r1);
    if (c1 < c0) std::swap(c0, c1);
    std::uint64_t written = 0;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> first;
    for (auto it = edits.lower_bound({r0, 0}); it != edits.end() && it->first.first <= r1; ++it)
      if (it->first.second >= c0 && it->first.second <= c1) {
        if (!first) first = it->first;
        ++written;
      }
    if (first && written != std::uint64_t(r1 - r0 + 1) * (c1 - c0 + 1))
      return std::unexpected(fmt::format(
          "{} is part of the array formula in {}, and a part of an array cannot be changed alone; write every cell "
          "of {} to replace the whole array",
          cell_ref(first->first, first->second), a.ref, a.ref));
  }

  // A written cell that is the master of a shared formula would take the
  // formula of every cell sharing it along: the first such cell that is not
  // written becomes the master instead, with the formula as seen from it.
  std::map<std::size_t, std::string> formula_moves;  // cell begin -> its new <f>
  for (const auto& row : rows) {
    for (const auto& cell : row.cells) {
      if (!cell.shared || !cell.shared->master || cell.shared->text.empty() || !edits.contains({cell.row, cell.col}))
        continue;
      if (skipped_any) {
        // Its heir may stand in a row passed over.
        needs_every_cell = true;
        return std::vector<Splice>();
      }
      const ExistingCell* heir = nullptr;
      for (const auto& other_row : rows) {
        for (const auto& other : other_row.cells)
          if (other.shared && !other.shared->master && other.shared->si == cell.shared->si &&
              !edits.contains({other.row, other.col}) && !formula_moves.contains(other.begin)) {
            heir = &other;
            break;
          }
        if (heir) break;
      }
      if (!heir) continue;
      const auto& f = *heir->shared;
      std::string moved = fmt::format("<{}{} ref=\"{}\">", f.name, f.attrs, cell.shared->ref);
      append_escaped(shift_formula(cell.shared->text, std::int64_t(heir->row) - cell.row, std::int64_t(heir->col) - cell.col),
                     moved);
      moved += fmt::format("</{}>", f.name);
      formula_moves[heir->begin] = std::move(moved);
    }
  }
  // A cell's markup with its formula moved in, when it receives one.
  // Its cached result goes.
  auto cell_markup = [&](const ExistingCell& c) {
    std::vector<Splice> inner;
    if (auto move = formula_moves.find(c.begin); move != formula_moves.end())
      inner.push_back({c.shared->begin - c.begin, c.shared->end - c.begin, move->second});
    auto result = std::lower_bound(results.begin(), results.end(), std::pair{c.begin, std::size_t{0}});
    if (result != results.end() && result->second <= c.end)
      inner.push_back({result->first - c.begin, result->second - c.begin, ""});
    return apply_splices(text.substr(c.begin, c.end - c.begin), std::move(inner));
  };

  // Group the edits by row.
  std::map<std::uint32_t, std::vector<std::pair<std::uint32_t, const NewCell*>>> by_row;
  for (const auto& [pos, cell] : edits) by_row[pos.first].emplace_back(pos.second, &cell);

  std::vector<Splice> splices;
  // A number written into a date or time cell of a 1904 workbook is on the
  // 1900 scale, as every reader answers it: it is stored as the serial that
  // reads back as it.
  std::optional<std::string> unstorable;
  auto on_base = [&](std::uint32_t row, std::uint32_t col, const NewCell& cell, const std::optional<std::string>& style,
                     NewCell& stored) -> const NewCell& {
    if (!days1904 || cell.kind != NewCell::Kind::Number || !style) return cell;
    const std::uint8_t parts = style_date_parts(*days1904, *style);
    if (!parts) return cell;
    stored = cell;
    if (auto serial = serial_to_1904(cell.number, parts)) stored.number = *serial;
    else if (!unstorable)
      unstorable = fmt::format(
          "{} is formatted as a date or time in a workbook counting its days from 1904, where {} (days on the 1900 "
          "scale, as the tools answer them) names no day it can store; write a date from 1904-01-01 on, or a time "
          "below 1",
          cell_ref(row, col), number_text(cell.number));
    return stored;
  };
  // Readers take the rows of one number as one row, each cell from its
  // last copy: a written cell takes the style of that copy.
  using Changes = std::vector<std::pair<std::uint32_t, const NewCell*>>;
  using Styles = std::map<std::uint32_t, std::optional<std::string>>;
  auto written_in = [](const Changes& changes, std::uint32_t col) {
    auto it = std::lower_bound(changes.begin(), changes.end(), col,
                               [](const auto& change, std::uint32_t c) { return change.first < c; });
    return it != changes.end() && it->first == col;
  };
  // The row with every copy of a written cell gone, and the new cells in
  // their place when `add` (in the copy of the row readers read last).
  auto build_row = [&](const ExistingRow* existing, std::uint32_t row, const Changes& changes, bool add,
                       const Styles& styles) {
    std::string out;
    std::string_view name = existing ? existing->name : std::string_view();
    std::string row_name = existing ? std::string(name) : prefix + "row";
    out += "<" + row_name;
    out += existing ? rebuild_attrs(existing->attrs, std::to_string(row + 1), {"spans"})
                    : fmt::format(" r=\"{}\"", row + 1);
    out += ">";
    std::size_t ci = add ? 0 : changes.size();
    const std::vector<ExistingCell> none;
    const auto& cells = existing ? existing->cells : none;
    std::size_t ei = 0;
    while (ei < cells.size() || ci < changes.size()) {
      if (ei < cells.size() && written_in(changes, cells[ei].col)) {
        ++ei;
        continue;
      }
      bool take_change = ei >= cells.size() || (ci < changes.size() && changes[ci].first < cells[ei].col);
      if (take_change) {
        auto found = styles.find(changes[ci].first);
        const auto style = found == styles.end() ? std::nullopt : found->second;
        NewCell stored;
        out += new_cell_xml(prefix, row, changes[ci].first,
                            on_base(row, changes[ci].first, *changes[ci].second, style, stored), style);
        ++ci;
      } else {
        const auto& c = cells[ei++];
        const std::string markup = cell_markup(c);
        std::string_view raw = markup;
        if (c.has_r) {
          out.append(raw);
        } else {
          // Its position was implied by the cells before it; say it.
          const std::size_t name_end = std::min(raw.find_first_of(" \t\r\n/>", 1), raw.size());
          out.append(raw.substr(0, name_end));
          out += fmt::format(" r=\"{}\"", cell_ref(row, c.col));
          out.append(raw.substr(name_end));
        }
      }
    }
    out += "</" + row_name + ">";
    return out;
  };

  // The rows holding each edited number, in document order.
  std::map<std::uint32_t, std::vector<std::size_t>> copies;
  bool rows_in_order = true;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0 && rows[i].row <= rows[i - 1].row) rows_in_order = false;
    if (by_row.contains(rows[i].row)) copies[rows[i].row].push_back(i);
  }
  std::string inserted_at_end;
  for (const auto& [number, changes] : by_row) {
    auto held = copies.find(number);
    if (held != copies.end()) {
      Styles styles;
      for (std::size_t i : held->second)
        for (const auto& c : rows[i].cells)
          if (written_in(changes, c.col)) styles[c.col] = c.has_style ? std::optional<std::string>(c.style) : std::nullopt;
      for (std::size_t i : held->second)
        splices.push_back({rows[i].begin, rows[i].end,
                           build_row(&rows[i], number, changes, i == held->second.back(), styles), true});
      continue;
    }
    // A new row, before the first of a higher number.
    std::size_t before = rows.size();
    if (rows_in_order) {
      before = static_cast<std::size_t>(
          std::upper_bound(rows.begin(), rows.end(), number, [](std::uint32_t n, const ExistingRow& row) { return n < row.row; }) -
          rows.begin());
    } else {
      for (std::size_t i = 0; i < rows.size(); ++i)
        if (rows[i].row > number) {
          before = i;
          break;
        }
    }
    if (before < rows.size())
      splices.push_back({rows[before].begin, rows[before].begin, build_row(nullptr, number, changes, true, {}), true});
    else
      inserted_at_end += build_row(nullptr, number, changes, true, {});
  }
  for (const auto& row : rows) {
    if (copies.contains(row.row)) continue;
    if (!row.has_r) {
      std::size_t at = row.begin + 1 + row.name.size();
      splices.push_back({at, at, fmt::format(" r=\"{}\"", row.row + 1)});
    }
    for (const auto& c : row.cells)
      if (auto move = formula_moves.find(c.begin); move != formula_moves.end())
        splices.push_back({c.shared->begin, c.shared->end, move->second});
  }
  if (unstorable) return std::unexpected(*unstorable);
  // The cached results outside the rows rewritten, which drop theirs as
  // they copy their cells.
  {
    std::vector<std::pair<std::size_t, std::size_t>> rewritten;
    for (const auto& [number, held] : copies)
      for (std::size_t i : held) rewritten.emplace_back(rows[i].begin, rows[i].end);
    std::sort(rewritten.begin(), rewritten.end());
    for (const auto& [begin, end] : results) {
      auto after = std::upper_bound(rewritten.begin(), rewritten.end(), std::pair{begin, SIZE_MAX});
      if (after != rewritten.begin() && std::prev(after)->second >= end) continue;
      splices.push_back({begin, end, ""});
    }
  }
  if (!inserted_at_end.empty()) {
    if (data_empty_tag)
      splices.push_back({data_begin, data_tag_end, fmt::format("<{0}{1}>{2}</{0}>", data_name, data_attrs, inserted_at_end)});
    else
      splices.push_back({data_end, data_end, inserted_at_end, true});
  }
  (void)data_start;

  if (dimension && !edits.empty()) {
    std::uint32_t r0 = UINT32_MAX, c0 = UINT32_MAX, r1 = 0, c1 = 0;
    auto widen = [&](std::uint32_t r, std::uint32_t c) {
      r0 = std::min(r0, r);
      c0 = std::min(c0, c);
      r1 = std::max(r1, r);
      c1 = std::max(c1, c);
    };
    auto colon = dimension_ref.find(':');
    std::uint32_t rr = 0, cc = 0;
    bool had_cells = !rows.empty() || jumped;
    if (had_cells && parse_cell_ref(dimension_ref.substr(0, colon), rr, cc)) widen(rr, cc);
    if (had_cells && colon != std::string::npos && parse_cell_ref(dimension_ref.substr(colon + 1), rr, cc)) widen(rr, cc);
    for (const auto& [pos, cell] : edits) widen(pos.first, pos.second);
    std::string ref = cell_ref(r0, c0);
    if (r1 != r0 || c1 != c0) ref += ":" + cell_ref(r1, c1);
    dimension->text = fmt::format("<{} ref=\"{}\"/>", dimension_name, ref);
    splices.push_back(*dimension);
  }
  std::stable_sort(splices.begin(), splices.end(), [](const Splice& a, const Splice& b) { return a.begin < b.begin; });
  return splices;
}

// The edit's splices, in order, not yet checked; the cached results at
// drop (spans of <v> elements, in order) go.
std::expected<std::vector<Splice>, std::string> sheet_edit_splices(
    std::string_view text, const CellEdits& edits, bool careful, bool& partial, const CellStyles* days1904 = nullptr,
    const std::vector<std::pair<std::size_t, std::size_t>>* drop = nullptr) {
  // Control characters are written in the spreadsheet's _xHHHH_ form; the
  // rest that XML cannot hold has no place in a sheet.
  for (const auto& [pos, cell] : edits)
    if (cell.kind == NewCell::Kind::Text)
      if (auto fault = util::xml_char_fault(cell.text, false))
        return std::unexpected(fmt::format("the text for {} holds {}, which XML does not allow in a document; remove "
                                           "it and try again",
                                           cell_ref(pos.first, pos.second), fault->what()));
  for (const auto& [pos, cell] : edits)
    if (cell.kind == NewCell::Kind::Text)
      if (auto fault = cell_text_too_long(cell.text, pos.first, pos.second)) return std::unexpected(*fault);
  bool needs_every_cell = false;
  partial = false;
  static const std::vector<std::pair<std::size_t, std::size_t>> none;
  const auto& results = drop ? *drop : none;
  auto splices = edit_sheet(text, edits, true, careful, needs_every_cell, partial, days1904, results);
  if (splices && needs_every_cell) {
    partial = false;
    splices = edit_sheet(text, edits, false, true, needs_every_cell, partial, days1904, results);
  }
  return splices;
}

// Where the text of each splice (in order) stands once they are applied;
// rows, for the check of an edit made reading only some rows, is told
// where the rows they write stand.
std::vector<std::size_t> edited_places(const std::vector<Splice>& splices, bool partial, SheetRowsCheck& rows) {
  rows = SheetRowsCheck();
  std::vector<std::size_t> places;
  places.reserve(splices.size());
  std::size_t at = 0, pos = 0;
  for (const auto& s : splices) {
    at += s.begin - pos;
    places.push_back(at);
    if (partial && s.row) rows.row_starts.push_back(at);
    at += s.text.size();
    pos = s.end;
  }
  return places;
}

// Whatever went wrong in the edit, a sheet that no longer parses is never saved.
std::expected<void, std::string> check_edited_sheet(std::string_view edited, SheetRowsCheck* rows = nullptr) {
  try {
    SheetRowsCheck own;
    if (!rows) rows = &own;
    // A reference to a character XML does not allow was the sheet's before
    // the edit: refused in the words readers refuse it.
    if (auto fault = sheet_parse_error(edited, rows))
      return std::unexpected(rows->reference ? *fault : "the edited sheet would not parse: " + *fault);
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("the edited sheet would not parse: out of memory"));
  }
  return {};
}

}  // namespace

std::expected<std::string, std::string> edit_sheet_xml(std::string_view text, const CellEdits& edits) {
  bool partial = false;
  auto splices = sheet_edit_splices(text, edits, true, partial);
  if (!splices) return std::unexpected(splices.error());
  std::string edited = apply_splices(text, std::move(*splices));
  PNK_TRY_VOID(check_edited_sheet(edited));
  return edited;
}

std::map<std::string, std::string> new_workbook_parts() {
  constexpr const char* kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
  constexpr const char* kRel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  return {
      {"[Content_Types].xml",
       "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
       "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
       "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
       "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
       "<Override PartName=\"/xl/workbook.xml\" "
       "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
       "<Override PartName=\"/xl/worksheets/sheet1.xml\" "
       "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>"
       "<Override PartName=\"/xl/styles.xml\" "
       "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>"
       "</Types>"},
      {"_rels/.rels",
       "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
       "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
       "<Relationship Id=\"rId1\" "
       "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
       "Target=\"xl/workbook.xml\"/></Relationships>"},
      {"xl/workbook.xml", fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
                                      "<workbook xmlns=\"{}\" xmlns:r=\"{}\"><sheets>"
                                      "<sheet name=\"Sheet1\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>",
                                      kMain, kRel)},
      {"xl/_rels/workbook.xml.rels",
       "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
       "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
       "<Relationship Id=\"rId1\" "
       "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" "
       "Target=\"worksheets/sheet1.xml\"/>"
       "<Relationship Id=\"rId2\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" "
       "Target=\"styles.xml\"/></Relationships>"},
      {"xl/worksheets/sheet1.xml",
       fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
                   "<worksheet xmlns=\"{}\" xmlns:r=\"{}\"><dimension ref=\"A1\"/><sheetData/></worksheet>",
                   kMain, kRel)},
      {"xl/styles.xml",
       fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
                   "<styleSheet xmlns=\"{}\"><fonts count=\"1\"><font><sz val=\"11\"/><name val=\"Calibri\"/></font>"
                   "</fonts><fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill><fill><patternFill "
                   "patternType=\"gray125\"/></fill></fills><borders count=\"1\"><border><left/><right/><top/>"
                   "<bottom/><diagonal/></border></borders><cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" "
                   "fillId=\"0\" borderId=\"0\"/></cellStyleXfs><cellXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" "
                   "fillId=\"0\" borderId=\"0\" xfId=\"0\"/></cellXfs><cellStyles count=\"1\"><cellStyle "
                   "name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles></styleSheet>",
                   kMain)},
  };
}

namespace {

// What a header cell shows, as a table column's name.
std::string header_text(const NewCell& cell) {
  switch (cell.kind) {
    case NewCell::Kind::Empty: return {};
    case NewCell::Kind::Bool: return cell.boolean ? "TRUE" : "FALSE";
    case NewCell::Kind::Number: return number_text(cell.number);
    case NewCell::Kind::Error:
    case NewCell::Kind::Text: return cell.text;
  }
  return {};
}

// The tables of the sheet whose header cells the edits write, with their
// columns named after the new headers as spreadsheet programs name them: an
// empty header the first free "Column1", "Column2", ... Two columns of one
// table may not share a name (letter case aside): a header that would is
// refused. The changes of the table parts that change are added, and the
// columns renamed returned, for the references to them. Each header cell
// written goes into headers as the text its column is named, as a
// spreadsheet program stores a header.
std::expected<std::vector<TableColumnRenames>, std::string> rename_table_columns(
    const ooxml::ZipReader& zip, const std::string& sheet_part, const CellEdits& edits,
    std::vector<ooxml::ZipEntryChange>& changes, CellEdits& headers) {
  std::vector<TableColumnRenames> renamed;
  const std::string rels_part = ooxml::relationships_part(sheet_part);
  if (edits.empty() || !find_part(zip, rels_part)) return renamed;
  PNK_TRY(const std::string rels, read_zip_part(zip, rels_part));
  std::vector<std::string> tables;
  {
    xml::Reader r(rels);
    std::string type, target, mode;
    for (;;) {
      auto ev = r.next();
      if (!ev) return std::unexpected(fmt::format("part {}: {}", shown(rels_part), xml_error(ev.error())));
      if (ev->kind == xml::EventKind::Eof) break;
      if ((ev->kind != xml::EventKind::Start && ev->kind != xml::EventKind::Empty) || local_name(ev->name) != "Relationship")
        continue;
      if (find_attribute(ev->attrs, "Type", type) && type.ends_with("/table") &&
          find_attribute(ev->attrs, "Target", target) && !(find_attribute(ev->attrs, "TargetMode", mode) && mode == "External"))
        tables.push_back(resolve_part(sheet_part, target));
    }
  }
  // A table two relationships lead to is renamed once.
  for (auto& t : tables) t = util::ascii_lower(t);
  std::sort(tables.begin(), tables.end());
  tables.erase(std::unique(tables.begin(), tables.end()), tables.end());
  for (const auto& table : tables) {
    const auto index = find_part(zip, table);
    if (!index) continue;
    PNK_TRY(std::string bytes, zip.read_all(*index));
    auto decoded = util::decode_part(std::move(bytes));
    if (!decoded) return std::unexpected(fmt::format("part {}: {}", shown(table), decoded.error()));
    const util::PartForm form = decoded->form;
    const std::string& text = decoded->text;
    struct Column {
      std::string name;
      std::size_t value_begin = 0, value_end = 0;
      char quote = '"';
      bool has_name = false;
    };
    std::vector<Column> columns;
    std::string ref, header_rows, table_name, attr;
    bool in_columns = false;
    xml::Reader r(text);
    for (;;) {
      auto ev = r.next();
      if (!ev) return std::unexpected(fmt::format("part {}: {}", shown(table), xml_error(ev.error())));
      if (ev->kind == xml::EventKind::Eof) break;
      const bool start = ev->kind == xml::EventKind::Start, empty = ev->kind == xml::EventKind::Empty;
      const auto n = local_name(ev->name);
      if ((start || empty) && n == "table" && r.depth() == (start ? 1u : 0u)) {
        find_attribute(ev->attrs, "ref", ref);
        find_attribute(ev->attrs, "headerRowCount", header_rows);
        if (!find_attribute(ev->attrs, "displayName", table_name)) find_attribute(ev->attrs, "name", table_name);
      } else if (start && n == "tableColumns") {
        in_columns = true;
      } else if (ev->kind == xml::EventKind::End && n == "tableColumns") {
        in_columns = false;
      } else if ((start || empty) && n == "tableColumn" && in_columns) {
        Column c;
        xml::AttributeIterator it(ev->attrs);
        while (auto a = it.next()) {
          if (!*a || (**a).name != "name") continue;
          const auto& at = **a;
          c.has_name = append_decoded(at.value, c.name);
          c.name = decode_x_escapes(std::move(c.name));
          c.value_begin = static_cast<std::size_t>(ev->attrs.data() - text.data()) + at.value_offset;
          c.value_end = c.value_begin + at.value.size();
          c.quote = at.value_offset > 0 ? ev->attrs[at.value_offset - 1] : '"';
        }
        columns.push_back(std::move(c));
      }
    }
    // No header row, or a table this cannot follow: left to itself.
    if (header_rows == "0" || (!header_rows.empty() && header_rows != "1")) continue;
    const auto colon = ref.find(':');
    std::uint32_t r0 = 0, c0 = 0, r1 = 0, c1 = 0;
    if (colon == std::string::npos || !parse_cell_ref(ref.substr(0, colon), r0, c0) ||
        !parse_cell_ref(ref.substr(colon + 1), r1, c1) || c1 < c0 || columns.size() != c1 - c0 + 1)
      continue;
    std::vector<std::optional<std::string>> names(columns.size());  // new names
    bool any = false;
    for (auto it = edits.lower_bound({r0, c0}); it != edits.end() && it->first.first == r0 && it->first.second <= c1; ++it) {
      names[it->first.second - c0] = header_text(it->second);
      any = true;
    }
    if (!any || std::any_of(columns.begin(), columns.end(), [](const Column& c) { return !c.has_name; })) continue;
    // The other column's name that this one would take, if any.
    auto taken = [&](std::string_view name, std::size_t except) -> const std::string* {
      for (std::size_t k = 0; k < columns.size(); ++k) {
        if (k == except) continue;
        const std::string& other = names[k] ? *names[k] : columns[k].name;
        if (!other.empty() && ascii_iequal(other, name)) return &other;
      }
      return nullptr;
    };
    for (std::size_t k = 0; k < names.size(); ++k)
      if (const std::string* other = names[k] && !names[k]->empty() ? taken(*names[k], k) : nullptr)
        return std::unexpected(fmt::format(
            "{} heads a column of the table {}, and another of its columns is named \"{}\" already; the columns of a "
            "table need names of their own",
            cell_ref(r0, c0 + static_cast<std::uint32_t>(k)), shown(table_name), shown(*other)));
    for (std::size_t k = 0; k < names.size(); ++k) {
      if (!names[k] || !names[k]->empty()) continue;
      for (std::uint64_t number = 1;; ++number) {
        std::string name = fmt::format("Column{}", number);
        if (!taken(name, k)) {
          names[k] = std::move(name);
          break;
        }
      }
    }
    for (std::size_t k = 0; k < names.size(); ++k)
      if (names[k])
        headers[{r0, c0 + static_cast<std::uint32_t>(k)}] = NewCell{.kind = NewCell::Kind::Text, .text = *names[k]};
    std::vector<Splice> splices;
    TableColumnRenames table_renames{.table = table_name, .sheet_part = sheet_part, .first_row = r0, .first_col = c0,
                                     .last_row = r1, .last_col = c1, .columns = {}};
    for (std::size_t k = 0; k < names.size(); ++k) {
      if (!names[k] || *names[k] == columns[k].name) continue;
      table_renames.columns.emplace_back(columns[k].name, *names[k]);
      std::string value;
      append_escaped(encode_x_escapes(*names[k]), value, true);
      if (columns[k].quote == '\'') {
        std::string quoted;
        for (char ch : value) quoted += ch == '\'' ? std::string("&apos;") : std::string(1, ch);
        value = std::move(quoted);
      }
      splices.push_back({columns[k].value_begin, columns[k].value_end, std::move(value)});
    }
    if (splices.empty()) continue;
    std::string edited = apply_splices(text, std::move(splices));
    if (auto fault = sheet_parse_error(edited))
      return std::unexpected(fmt::format("the edited table {} would not parse: {}", shown(table), *fault));
    PNK_TRY(const auto info, zip.info(*index));
    changes.push_back({info.name, util::encode_part(std::move(edited), form)});
    renamed.push_back(std::move(table_renames));
  }
  return renamed;
}

// The workbook part marked to have its formulas worked out again when it is
// opened (fullCalcOnLoad on its calcPr, which is added where it is
// missing); nothing when it is so marked already.
std::expected<std::optional<std::string>, std::string> mark_full_calc(std::string_view text) {
  // The elements a workbook may hold after its calcPr, in their order.
  static constexpr std::string_view kAfter[] = {"oleSize",       "customWorkbookViews", "pivotCaches",
                                                "smartTagPr",    "smartTagTypes",       "webPublishing",
                                                "fileRecoveryPr", "webPublishObjects",  "extLst"};
  xml::Reader r(text);
  std::string_view root_prefix;
  std::string attr;
  for (;;) {
    auto ev = r.next();
    if (!ev) return std::unexpected(xml_error(ev.error()));
    if (ev->kind == xml::EventKind::Eof) break;
    const bool start = ev->kind == xml::EventKind::Start, empty = ev->kind == xml::EventKind::Empty;
    const auto n = local_name(ev->name);
    if (start && r.depth() == 1) {
      root_prefix = prefix_of(ev->name);
      continue;
    }
    const bool top = (start && r.depth() == 2) || (empty && r.depth() == 1);
    if (top && n == "calcPr") {
      if (find_attribute(ev->attrs, "fullCalcOnLoad", attr) && (attr == "1" || attr == "true"))
        return std::optional<std::string>();
      std::string tag = fmt::format("<{}", ev->name);
      xml::AttributeIterator it(ev->attrs);
      while (auto a = it.next()) {
        if (!*a || (**a).name == "fullCalcOnLoad") continue;
        const auto& at = **a;
        const char quote = at.value_offset > 0 ? ev->attrs[at.value_offset - 1] : '"';
        tag += fmt::format(" {}={}{}{}", at.name, quote, at.value, quote);
      }
      tag += fmt::format(" fullCalcOnLoad=\"1\"{}", empty ? "/>" : ">");
      return std::optional<std::string>(apply_splices(text, {{ev->begin, ev->end, std::move(tag)}}));
    }
    const bool later = top && std::find(std::begin(kAfter), std::end(kAfter), n) != std::end(kAfter);
    if (later || (ev->kind == xml::EventKind::End && r.depth() == 0))
      return std::optional<std::string>(
          apply_splices(text, {{ev->begin, ev->begin, fmt::format("<{}calcPr fullCalcOnLoad=\"1\"/>", root_prefix)}}));
  }
  return std::unexpected(std::string("the workbook part has no workbook element"));
}

// From this size on a sheet is written in deflated stretches.
constexpr std::size_t kStretchedSheetBytes = 512 << 10;
// The changes applied to the workbook read from source_fd (-1: a new
// one), written to a temporary beside path and renamed over it when
// complete.
std::expected<void, std::string> commit_zip_changes(const std::filesystem::path& root,
                                                    const std::filesystem::path& path,
                                                    const std::vector<ooxml::ZipEntryChange>& changes, int source_fd) {
  auto pending = core::PendingFile::create(root, path);
  if (!pending) return std::unexpected(pending.error().text());
  core::FileHandle source;
  if (source_fd >= 0) {
    // The file the edit was worked out from, opened anew for an offset of
    // its own.
    source = core::FileHandle(::open(core::fd_path(source_fd).c_str(), O_RDONLY | O_CLOEXEC));
    if (source.get() < 0) return std::unexpected(core::os_error_text(errno));
  }
  PNK_TRY_VOID(ooxml::update_zip_into(source.get(), changes, pending->fd()));
  // A new workbook never replaces one another program made meanwhile.
  if (auto done = pending->commit(source_fd < 0 ? core::WriteMode::CreateNew : core::WriteMode::Replace); !done)
    return std::unexpected(done.error().text());
  return {};
}

// A sheet's name as a reference writes it: quoted where it must be.
std::string sheet_in_reference(std::string_view name) {
  const bool plain = !name.empty() && !std::isdigit(static_cast<unsigned char>(name[0])) &&
                     std::all_of(name.begin(), name.end(), [](char c) {
                       return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.';
                     });
  std::uint32_t r = 0, c = 0;
  if (plain && !parse_cell_ref(name, r, c)) return std::string(name);
  std::string out = "'";
  for (char ch : name) out += ch == '\'' ? std::string("''") : std::string(1, ch);
  return out + "'";
}

// How many places of dropped results a report names.
constexpr std::size_t kPlacesNamed = 12;

// Whether the bytes are UTF-8, looked through in pieces side by side.
bool valid_utf8(std::string_view bytes) {
  constexpr std::size_t kPieceBytes = 8 << 20;
  const auto starts = util::utf8_piece_starts(bytes, std::clamp<std::size_t>(bytes.size() / kPieceBytes, 1, 16));
  std::vector<char> valid(starts.size());
  core::parallel_for(starts.size(), [&](std::size_t k) {
    const std::size_t end = k + 1 < starts.size() ? starts[k + 1] : bytes.size();
    valid[k] = util::is_valid_utf8(bytes.substr(starts[k], end - starts[k]));
  });
  return std::all_of(valid.begin(), valid.end(), [](char v) { return v != 0; });
}

// A sheet beside the one written, read for its formulas.
struct OtherSheet {
  util::PartForm form;
  std::string text;
  bool formulas = false;
  bool from_package = false;  // not the text a rename left pending
  // Read through a window as it inflated (its text not held): its text
  // inflated again, and what that reading found.
  std::function<std::expected<std::string, std::string>()> whole = nullptr;
  const SheetBeside* beside = nullptr;
  std::optional<std::vector<SheetFormulas>> found = std::nullopt;  // its formulas' pieces
  // Its formulas read again, where that reading let go of them.
  std::function<std::expected<std::vector<SheetFormulas>, std::string>()> formulas_again = nullptr;
};

// Whether a sheet beside the one written holds no formula, or its reading
// told none may lose its result.
bool told_clear(const std::optional<OtherSheet>& o) {
  return !o || !o->formulas || (o->beside && o->beside->may_drop == false);
}

// What the formulas of the sheets read through a window for one write may
// hold together; past it, they are let go of as read, told still, and read
// again only where one may lose its result to the write.
std::atomic<std::int64_t> formulas_held{8 << 20};

// The formulas of a sheet read through a window again, or the fault.
std::expected<std::vector<SheetFormulas>, std::string> formulas_read_again(std::optional<SheetBeside> read,
                                                                           std::string_view part) {
  if (!read) return std::unexpected(fmt::format("part {}: the sheet could not be read again for its formulas", shown(part)));
  return std::move(read->pieces);
}

std::atomic<std::uint64_t> sheet_window_from{16 << 20};

// The cells edits change, in order.
WrittenCells written_cells(const CellEdits& edits) {
  WrittenCells out;
  for (const auto& [pos, cell] : edits) out.push_back(pos);
  return out;
}

// The file a write holds, opened again (as a regular file, through its
// descriptor) by a reader of its own; nothing where it cannot be.
std::optional<ooxml::ZipReader> reopened(int source_fd) {
  if (source_fd < 0) return std::nullopt;
  auto file = core::open_regular_file(core::fd_path(source_fd));
  if (!file) return std::nullopt;
  auto zip = ooxml::ZipReader::from_fd(file->release());
  if (!zip) return std::nullopt;
  return std::move(*zip);
}

// Whether the entry at index of a reader of the file's own is the one the
// package's reader found there: the file is the one held locked.
bool same_entry(const ooxml::ZipReader& zip, std::uint64_t index, const ooxml::ZipEntryInfo& info) {
  const auto same = zip.info(index);
  return same && same->name == info.name && same->size == info.size;
}

// What tells the formulas of the sheets a write reads as they are read:
// the cells written on the first sheet, the workbook's defined names (the
// search takes them too) and what the formulas may hold together. Without
// the names, nothing is told.
struct WriteScreen {
  WriteScreen(const XlsxWorkbook& wb, WrittenCells cells) : written(0, std::move(cells)) {
    if (auto names = formula_book(wb, {}, false)) book.emplace(std::move(*names));
    if (book) screen.emplace(StaleScreen{*book, written});
    hold.left = formulas_held.load();
  }
  WriteScreen(const WriteScreen&) = delete;
  WriteScreen& operator=(const WriteScreen&) = delete;
  BesideScreen told() { return BesideScreen{screen ? &*screen : nullptr, 0, &hold}; }

  const WrittenOn written;
  std::optional<FormulaBook> book;
  std::optional<StaleScreen> screen;
  BesideScreen::Hold hold;
};

// The file opened again by a reader of its own, which the package's
// reader may read beside: one thread at a time.
struct FileReader {
  explicit FileReader(ooxml::ZipReader opened) : zip(std::move(opened)) {}
  std::mutex mutex;
  ooxml::ZipReader zip;

  std::expected<std::string, std::string> read_again(std::uint64_t index) {
    std::lock_guard lock(mutex);
    return zip.read_again(index);
  }
};

// The sheets beside the written one, inflated while the written sheet is
// read: those read_other_sheets reads from the package. A small one from
// its stored bytes (read first, in order: the package's reader is read by
// one thread at a time), a large one from the file, by a reader of its
// own, as it is read through a window (its stored bytes not held); where
// the file cannot be opened again, a large one too from its stored bytes.
// A sheet without one here is read the usual way.
struct SheetsAhead {
  std::vector<ooxml::ZipReader::Packed> packed;
  std::vector<std::size_t> sheet;  // the sheet each of packed is
  std::shared_ptr<FileReader> own;
  std::vector<std::pair<std::size_t, std::uint64_t>> from_file;  // the sheet, its entry
  std::vector<std::optional<std::expected<std::string, std::string>>> texts;
  // By sheet: a large one read through a window, and its text inflated again.
  std::vector<std::optional<SheetBeside>> beside;
  std::vector<std::function<std::expected<std::string, std::string>()>> whole_of;
  std::vector<std::function<std::expected<std::vector<SheetFormulas>, std::string>()>> formulas_of;
  std::vector<std::string> names;

  bool read = false, inflated = false;
  // Tells the formulas of a large one as it is read, when given (its
  // sheet set for each).
  BesideScreen screen{};

  bool empty() const { return packed.empty() && from_file.empty(); }
  // Whether one is read through a window.
  bool windowed() const {
    return !from_file.empty() ||
           std::any_of(packed.begin(), packed.end(), [](const auto& p) { return p.size >= sheet_window_from.load(); });
  }

  // On whichever thread takes it, once; touches not the package's reader.
  void inflate() {
    if (std::exchange(inflated, true)) return;
    auto out_of_memory = [&](std::size_t k) {
      beside[k].reset();
      texts[k] = std::unexpected(std::string("out of memory"));
    };
    for (const auto& [k, index] : from_file) {
      try {
        BesideScreen told = screen;
        told.sheet = static_cast<std::uint32_t>(k);
        if ((beside[k] = read_beside(own->zip, index, names[k], told))) {
          whole_of[k] = [own = own, index] { return own->read_again(index); };
          formulas_of[k] = [own = own, index, name = names[k]] {
            std::lock_guard lock(own->mutex);
            return formulas_read_again(read_beside(own->zip, index, name), name);
          };
          continue;
        }
        texts[k] = own->read_again(index);
      } catch (const std::bad_alloc&) {
        out_of_memory(k);
      }
    }
    for (std::size_t i = 0; i < packed.size(); ++i) {
      const std::size_t k = sheet[i];
      try {
        BesideScreen told = screen;
        told.sheet = static_cast<std::uint32_t>(k);
        if (packed[i].size >= sheet_window_from.load())
          if ((beside[k] = read_beside(packed[i], names[k], {}, nullptr, nullptr, told))) {
            whole_of[k] = [p = &packed[i]] { return inflate_packed(*p); };
            formulas_of[k] = [p = &packed[i], name = names[k]] {
              return formulas_read_again(read_beside(*p, name), name);
            };
            continue;
          }
        texts[k] = inflate_packed(packed[i]);
      } catch (const std::bad_alloc&) {
        out_of_memory(k);
      }
      packed[i] = {};
    }
  }
};

bool named_before(const std::vector<std::string>& parts, std::size_t k) {
  return std::any_of(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(k),
                     [&](const std::string& p) { return ascii_iequal(p, parts[k]); });
}

// source_fd: the file the workbook was read from, or -1.
SheetsAhead other_sheets_ahead(const XlsxWorkbook& wb, int source_fd) {
  const auto& parts = wb.sheet_parts();
  SheetsAhead out;
  out.read = true;
  out.texts.resize(parts.size());
  out.beside.resize(parts.size());
  out.whole_of.resize(parts.size());
  out.formulas_of.resize(parts.size());
  out.names = parts;
  bool opened = false;
  for (std::size_t k = 1; k < parts.size(); ++k) {
    const auto index = parts[k].empty() ? std::nullopt : find_part(wb.zip(), parts[k]);
    if (!index || named_before(parts, k)) continue;
    const auto info = wb.zip().info(*index);
    if (!info || info->size > ooxml::PackageLimits{}.max_part_bytes) continue;
    if (info->size >= sheet_window_from.load() && source_fd >= 0) {
      if (!std::exchange(opened, true))
        if (auto zip = reopened(source_fd)) out.own = std::make_shared<FileReader>(std::move(*zip));
      if (out.own && same_entry(out.own->zip, *index, *info)) {
        out.from_file.emplace_back(k, *index);
        continue;
      }
    }
    auto bytes = wb.zip().packed_again(*index);
    if (!bytes || !*bytes) continue;
    out.packed.push_back(std::move(**bytes));
    out.sheet.push_back(k);
  }
  return out;
}

// The sheets beside the written one, read for their formulas (those
// pending in changes as pending, the rest as the package holds them):
// other[k] keeps the text of each read, whether it holds a formula.
std::expected<void, std::string> read_other_sheets(const XlsxWorkbook& wb,
                                                   const std::vector<ooxml::ZipEntryChange>& pending,
                                                   std::vector<std::optional<OtherSheet>>& other, SheetsAhead& ahead) {
  const auto& parts = wb.sheet_parts();
  other.clear();
  other.resize(parts.size());
  // Read one after another (the archive is read by one thread at a time).
  // Not counted against the package's limits: the check of the parts
  // beside the written sheet reads each again, and counts it, and refuses
  // one past them (left to it here).
  const std::uint64_t part_limit = ooxml::PackageLimits{}.max_part_bytes;
  for (std::size_t k = 1; k < parts.size(); ++k) {
    const auto index = parts[k].empty() ? std::nullopt : find_part(wb.zip(), parts[k]);
    // A part two sheets name is read for the first.
    if (!index || named_before(parts, k)) continue;
    auto change = std::find_if(pending.begin(), pending.end(),
                               [&](const auto& c) { return c.bytes && ascii_iequal(c.name, parts[k]); });
    std::string bytes;
    if (change != pending.end()) {
      bytes = *change->bytes;
    } else if (k < ahead.beside.size() && ahead.beside[k]) {
      SheetBeside& beside = *ahead.beside[k];
      const bool formulas = beside.holds_formulas();
      other[k] = OtherSheet{beside.form, {}, formulas, true, ahead.whole_of[k], &beside, std::move(beside.pieces)};
      if (beside.let_go) {
        other[k]->found.reset();
        other[k]->formulas_again = ahead.formulas_of[k];
      }
      continue;
    } else if (k < ahead.texts.size() && ahead.texts[k]) {
      PNK_TRY(bytes, std::move(*ahead.texts[k]));
    } else {
      PNK_TRY(const auto info, wb.zip().info(*index));
      if (info.size > part_limit) continue;
      PNK_TRY(bytes, wb.zip().read_again(*index));
    }
    if (!holds_formulas(bytes) && util::part_form(bytes).encoding == util::PartForm::Encoding::Utf8) {
      // Kept as read for the check of the parts, where it is text.
      if (valid_utf8(bytes)) other[k] = OtherSheet{util::part_form(bytes), std::move(bytes), false, change == pending.end()};
      continue;
    }
    auto decoded = util::decode_part(std::move(bytes));
    if (!decoded) return std::unexpected(fmt::format("part {}: {}", shown(parts[k]), decoded.error()));
    // Kept either way: the check of the parts beside the written sheet
    // looks through it rather than inflating it again.
    const bool formulas = holds_formulas(decoded->text);
    other[k] = OtherSheet{decoded->form, std::move(decoded->text), formulas, change == pending.end()};
  }
  return {};
}

// The results the edits leave stale on every sheet, from the formulas of
// the written sheet's text (or, with own_known, those in own, lent for the
// search) and of the others read.
std::expected<StaleResults, std::string> find_stale_results(const XlsxWorkbook& wb, std::string_view text,
                                                            const std::vector<ooxml::ZipEntryChange>& pending,
                                                            const CellEdits& edits,
                                                            std::vector<std::optional<OtherSheet>>& other,
                                                            SheetFormulas* own = nullptr, bool own_known = false,
                                                            const FormulaBook* names_read = nullptr) {
  const auto& parts = wb.sheet_parts();
  std::vector<SheetFormulas> sheets(parts.size());
  std::vector<std::optional<std::string>> faults(parts.size());
  const bool search_own = !own_known && holds_formulas(text);
  if (own_known && own) sheets[0] = std::move(*own);
  core::parallel_for(parts.size(), [&](std::size_t k) {
    if (k == 0 ? !search_own : !other[k] || !other[k]->formulas) return;
    if (k > 0 && !other[k]->found && other[k]->formulas_again) {
      auto again = other[k]->formulas_again();
      if (!again) return void(faults[k] = std::move(again.error()));
      other[k]->found = std::move(*again);
    }
    if (k > 0 && other[k]->found) return append_formulas(sheets[k], *other[k]->found);
    auto found = sheet_formulas(k == 0 ? text : std::string_view(other[k]->text));
    if (!found) return void(faults[k] = fmt::format("the sheet {}: {}", shown(wb.sheet_names()[k]), found.error()));
    sheets[k] = std::move(*found);
  });
  auto found = [&]() -> std::expected<StaleResults, std::string> {
    for (auto& fault : faults)
      if (fault) return std::unexpected(std::move(*fault));
    if (std::all_of(sheets.begin(), sheets.end(), [](const auto& s) { return s.formulas.empty(); })) {
      StaleResults none;
      none.spans.resize(parts.size());
      return none;
    }
    const bool tables = std::any_of(sheets.begin(), sheets.end(), [](const auto& s) { return s.brackets; });
    const WrittenCells written = written_cells(edits);
    // Names read already serve where no table is named.
    if (names_read && !tables) return stale_results(*names_read, sheets, 0, written);
    PNK_TRY(const auto book, formula_book(wb, pending, tables));
    return stale_results(book, sheets, 0, written);
  }();
  if (own_known && own) *own = std::move(sheets[0]);
  return found;
}

// What a write changes beside the sheet written, whose change is in
// changes: the tables a header renamed, the results that went stale on
// the other sheets, the workbook's call to work them out again and the
// calculation chain; then the whole committed.
std::expected<WriteReport, std::string> finish_write(const std::filesystem::path& root,
                                                     const std::filesystem::path& path, const XlsxWorkbook& wb,
                                                     int source_fd, const CellEdits& edits,
                                                     std::vector<ooxml::ZipEntryChange> changes,
                                                     std::vector<ooxml::ZipEntryChange>& table_changes,
                                                     const StaleResults& dropping,
                                                     std::vector<std::optional<OtherSheet>>& other) {
  WriteReport report;
  for (auto& change : table_changes) changes.push_back(std::move(change));
  // The other sheets lose the results that went stale, and nothing else.
  for (std::size_t k = 1; k < other.size() && k < dropping.spans.size(); ++k) {
    if (!other[k] || dropping.spans[k].empty()) continue;
    std::vector<Splice> cut;
    for (const auto& [begin, end] : dropping.spans[k]) cut.push_back({begin, end, ""});
    // One read through a window is inflated again, whole, to be cut.
    if (other[k]->whole) {
      PNK_TRY(other[k]->text, other[k]->whole());
    }
    std::string bytes = util::encode_part(apply_splices(other[k]->text, std::move(cut)), other[k]->form);
    const auto& part = wb.sheet_parts()[k];
    auto pending = std::find_if(changes.begin(), changes.end(),
                                [&](const auto& c) { return c.bytes && ascii_iequal(c.name, part); });
    if (pending != changes.end()) {
      pending->bytes = std::move(bytes);
    } else {
      PNK_TRY(const auto info, wb.zip().info(*find_part(wb.zip(), part)));
      changes.push_back({info.name, std::move(bytes)});
    }
  }
  report.dropped_results = dropping.cells;
  report.dropped_places = dropping.boxes.size();
  for (std::size_t k = 0; k < dropping.boxes.size() && k < kPlacesNamed; ++k) {
    const CellBox& b = dropping.boxes[k];
    std::string place = sheet_in_reference(wb.sheet_names()[b.sheet]) + "!" + cell_ref(b.r0, b.c0);
    if (b.r1 != b.r0 || b.c1 != b.c0) place += ":" + cell_ref(b.r1, b.c1);
    report.dropped_at.push_back(std::move(place));
  }

  const std::string& chain_part = wb.calc_chain_part();
  const bool chained = !chain_part.empty() && find_part(wb.zip(), chain_part);
  // The workbook asks to have the results dropped worked out again when
  // it is opened.
  if (report.dropped_results > 0 && !wb.workbook_part().empty())
    if (const auto index = find_part(wb.zip(), wb.workbook_part())) {
      // The workbook part as the renaming of references left it, if it did.
      PNK_TRY(const auto info, wb.zip().info(*index));
      auto pending = std::find_if(changes.begin(), changes.end(),
                                  [&](const auto& c) { return c.bytes && ascii_iequal(c.name, info.name); });
      std::string bytes;
      if (pending != changes.end()) {
        bytes = *pending->bytes;
      } else {
        PNK_TRY(bytes, wb.zip().read_all(*index));
      }
      auto wb_text = util::decode_part(std::move(bytes));
      if (!wb_text) return std::unexpected(fmt::format("part {}: {}", shown(wb.workbook_part()), wb_text.error()));
      PNK_TRY(auto marked, mark_full_calc(wb_text->text));
      if (marked) {
        std::string encoded = util::encode_part(std::move(*marked), wb_text->form);
        if (pending != changes.end()) pending->bytes = std::move(encoded);
        else changes.push_back({info.name, std::move(encoded)});
      }
      report.recalculate_on_load = true;
    }
  if (chained) {
    std::set<std::string> refs;
    for (const auto& [pos, cell] : edits) refs.insert(cell_ref(pos.first, pos.second));
    auto chain_xml = read_zip_part(wb.zip(), chain_part);
    if (!chain_xml) return std::unexpected(chain_xml.error());
    auto chain = edit_calc_chain(*chain_xml, wb.sheet_ids()[0], refs);
    if (!chain) return std::unexpected(chain.error());
    if (*chain && !(*chain)->empty()) {
      changes.push_back({chain_part, std::move(**chain)});
    } else if (*chain) {
      // An empty chain is not allowed: the part goes, with its relationship
      // and content type.
      changes.push_back({chain_part, std::nullopt});
      const std::string& wb_part = wb.workbook_part();
      auto slash = wb_part.rfind('/');
      std::string rels = ooxml::relationships_part(wb_part);
      if (auto text = read_zip_part(wb.zip(), rels)) {
        std::string target = chain_part.substr(slash == std::string::npos ? 0 : slash + 1);
        auto edited_rels = remove_element(*text, "Relationship", "Target", target);
        if (!edited_rels) return std::unexpected(edited_rels.error());
        std::string again = *edited_rels;
        auto absolute = remove_element(again, "Relationship", "Target", "/" + chain_part);
        if (!absolute) return std::unexpected(absolute.error());
        changes.push_back({rels, std::move(*absolute)});
      }
      if (auto ct = read_zip_part(wb.zip(), "[Content_Types].xml")) {
        auto edited_ct = remove_element(*ct, "Override", "PartName", "/" + chain_part);
        if (!edited_ct) return std::unexpected(edited_ct.error());
        changes.push_back({"[Content_Types].xml", std::move(*edited_ct)});
      }
    }
  }
  PNK_TRY_VOID(commit_zip_changes(root, path, changes, source_fd));
  return report;
}

// The other sheets as read from the package, for the check of the parts
// readers read beside the written sheet: a sheet read whole as its text,
// one read through a window by what that reading found.
void sheets_to_check(const std::vector<std::optional<OtherSheet>>& other, std::vector<std::string_view>& read,
                     std::vector<std::optional<XlsxWorkbook::SheetChecked>>& checked) {
  read.assign(other.size(), {});
  checked.clear();
  checked.resize(other.size());
  for (std::size_t k = 0; k < other.size(); ++k) {
    if (!other[k] || !other[k]->from_package) continue;
    if (other[k]->whole)
      checked[k] = XlsxWorkbook::SheetChecked{other[k]->beside->named, other[k]->whole};
    else
      read[k] = other[k]->text;
  }
}

// Whether the text the cells naming shared strings take (each at most the
// longest) stays under the floor, below which no reading refuses it.
bool shared_text_bounded(std::uint64_t longest_shared, std::uint64_t cells) {
  const std::uint64_t floor = std::min(kSharedTextCeiling, kSharedTextFloor);
  return longest_shared <= kMaxCellText && (longest_shared == 0 || cells <= floor / longest_shared);
}

// The sheets beside the written one read (read_other_sheets) and the parts
// readers read beside it looked through, as a write that went some way
// hands them on.
struct BesideDone {
  std::vector<std::optional<OtherSheet>> other;
  std::expected<void, std::string> others_read{};
  std::expected<void, std::string> parts{};
  std::uint64_t shared_strings = 0, longest_shared = 0;
};

// Those sheets read (their stored bytes first, unless read before),
// inflated and, with the other parts, checked: the only reading of the
// package's own reader while the written sheet is read.
void read_beside_sheets(const XlsxWorkbook& wb, int source_fd, SheetsAhead& ahead, BesideDone& done,
                        BesideScreen screen = {}) {
  if (!ahead.read) ahead = other_sheets_ahead(wb, source_fd);
  ahead.screen = screen;
  // The styles and shared strings are read and looked through while those
  // sheets inflate, which touches no archive; their faults come first.
  using Wanted = XlsxWorkbook::PartsWanted;
  std::expected<void, std::string> strings;
  core::parallel_for(2, [&](std::size_t k) {
    if (k == 1) return ahead.inflate();
    strings = wb.check_read_parts(wb.read_parts_to_check(0, nullptr, nullptr, Wanted::StylesAndStrings), {},
                                  &done.shared_strings, &done.longest_shared);
  });
  ahead.screen = {};
  done.others_read = read_other_sheets(wb, {}, done.other, ahead);
  std::vector<std::string_view> sheets_read;
  std::vector<std::optional<XlsxWorkbook::SheetChecked>> sheets_checked;
  sheets_to_check(done.other, sheets_read, sheets_checked);
  auto to_check = wb.read_parts_to_check(0, &sheets_read, &sheets_checked, Wanted::Sheets);
  to_check.strings_known = done.shared_strings;
  auto sheets = wb.check_read_parts(std::move(to_check));
  done.parts = strings ? std::move(sheets) : std::move(strings);
}

// A large sheet is written without being held whole: read through a
// window as it inflates (one deflated in stretches, as this writer leaves
// every large one, stretch by stretch side by side; one stored in one
// stream deflated anew in stretches meanwhile), as a sheet beside the
// written one is read (its rows' places checked as readers check them, its
// formulas found), then only the rows around the cells written are edited
// and checked, with the head and the tail of the sheet around them, and
// only the stretches the edit and the results dropped touch are deflated
// again. Nothing where the write is to take the whole sheet: a header
// written, a formula in a cell written, rows out of order or without their
// numbers, anything the window's reading does not take, an edit around
// rows too far apart.
std::optional<std::expected<WriteReport, std::string>> write_around(
    const std::filesystem::path& root, const std::filesystem::path& path, const XlsxWorkbook& wb, int source_fd,
    const CellEdits& edits, std::uint64_t sheet_index, SheetsAhead& ahead, std::optional<BesideDone>& beside) {
  const auto info = wb.zip().info(sheet_index);
  if (!info || info->size < sheet_window_from.load() || info->size > ooxml::PackageLimits{}.max_part_bytes || edits.empty())
    return std::nullopt;
  std::vector<ooxml::ZipEntryChange> table_changes;
  CellEdits headers;
  const auto renames = rename_table_columns(wb.zip(), info->name, edits, table_changes, headers);
  if (!renames || !renames->empty() || !headers.empty() || !table_changes.empty()) return std::nullopt;
  // Its stored bytes are read by a reader of the file's own, while the
  // package's reads the sheets beside it; by the package's before, where
  // the file cannot be opened again.
  decltype(wb.zip().packed_again(sheet_index)) packed;
  std::optional<std::vector<ooxml::Stretch>> stored_stretches;
  // Or, deflated in stretches, read from the file where they stand a
  // stretch at a time, and those the edit leaves copied from there.
  std::shared_ptr<const ooxml::StoredInFile> in_file;
  std::optional<ooxml::StretchDeflater> again;
  // Read by the file's own reader, one stored in one stream is read from
  // the file as it inflates, its stored bytes not held.
  bool streamed = false;
  auto read_stored = [&](const ooxml::ZipReader& zip, bool may_stream) {
    if (!same_entry(zip, sheet_index, *info)) return false;
    // A sheet stored in one stream (as other programs store one) is
    // deflated anew in stretches as it is read, and then written as one
    // stored so.
    stored_stretches = zip.stretches(sheet_index);
    if (!stored_stretches && may_stream) {
      // Deflated anew into a file of no name beside the book, not held.
      again.emplace(info->size, core::nameless_file_beside(source_fd));
      return streamed = true;
    }
    if (stored_stretches &&
        (in_file = ooxml::StoredInFile::find(source_fd, info->name, info->size, info->compressed_size, zip.size())))
      return true;
    packed = zip.packed_again(sheet_index);
    if (!packed || !*packed) return false;
    if (!stored_stretches) again.emplace(info->size);
    return true;
  };
  std::optional<ooxml::ZipReader> own = reopened(source_fd);
  if (!own && !read_stored(wb.zip(), false)) return std::nullopt;
  const WrittenCells written = written_cells(edits);
  std::optional<CellStyles> days1904;
  if (wb.styles().date1904) {
    auto dates = wb.read_style_dates();
    if (!dates) return std::nullopt;
    days1904 = CellStyles{std::move(*dates), true};
  }
  // Every large sheet's formulas are told as they are read: where none
  // may lose its result, they are not looked through together.
  WriteScreen screening(wb, written);
  const BesideScreen told = screening.told();
  // The sheets beside it and the other parts are read meanwhile: a write
  // that goes the whole way after all takes them as read.
  std::optional<SheetBeside> sheet;
  beside.emplace();
  core::parallel_for(2, [&](std::size_t k) {
    if (k == 1) return read_beside_sheets(wb, source_fd, ahead, *beside, told);
    try {
      if (own && !read_stored(*own, true)) return;
      sheet = streamed  ? read_beside(*own, sheet_index, info->name, told, &written, &*again)
              : in_file ? read_beside(ooxml::StoredBytes(in_file), info->size, info->name, *stored_stretches,
                                      &written, nullptr, told)
                        : read_beside(**packed, info->name,
                                      stored_stretches ? *stored_stretches : std::vector<ooxml::Stretch>{}, &written,
                                      again ? &*again : nullptr, told);
    } catch (const std::bad_alloc&) {
      sheet.reset();
    }
  });
  if (!sheet || !sheet->around) return std::nullopt;
  // The stretches edited: those stored, or those deflated anew.
  std::optional<ooxml::DeflatedPart> restretched;
  if (again) {
    auto part = again->finish();
    again.reset();
    if (!part) return std::nullopt;
    restretched = std::move(*part);
    // Deflated into a file, they are read from there as the stored ones are.
    if (restretched->kept) in_file = restretched->kept;
    // The bytes as stored are not read again.
    if (packed) (*packed)->packed = std::string();
  }
  const ooxml::StoredBytes stretched_bytes = in_file       ? ooxml::StoredBytes(in_file)
                                             : restretched ? ooxml::StoredBytes(restretched->packed)
                                                           : ooxml::StoredBytes((*packed)->packed);
  const std::vector<ooxml::Stretch>& stretches = restretched ? restretched->stretches : *stored_stretches;
  const RowsAround& around = *sheet->around;
  if (!around.in_order || around.formula_written || around.first_begin == RowsAround::npos) return std::nullopt;
  // The text edited: the head up to the first row, the rows from the last
  // under the first written to the first past the last written, and the
  // tail from the last row on; each piece where it stands in the part.
  const std::size_t size = info->size, head_end = around.first_begin, tail_begin = around.last_end;
  const std::size_t from = around.before_begin != RowsAround::npos ? around.before_begin : head_end;
  const std::size_t to = around.after_end != RowsAround::npos ? around.after_end : tail_begin;
  constexpr std::size_t kMostAround = 16 << 20;
  if (from < head_end || to < from || tail_begin < to || size < tail_begin || head_end > kMostAround ||
      to - from > kMostAround || size - tail_begin > kMostAround)
    return std::nullopt;
  struct Piece {
    std::size_t at = 0, size = 0, part = 0;  // in the text edited, its size, in the part
  };
  std::string edited_text;
  Piece pieces[3];
  {
    const std::pair<std::size_t, std::size_t> spans[3] = {{0, head_end}, {from, to}, {tail_begin, size}};
    for (int i = 0; i < 3; ++i) {
      auto piece = ooxml::inflate_range(stretched_bytes, stretches, spans[i].first, spans[i].second);
      if (!piece) return std::nullopt;
      pieces[i] = Piece{.at = edited_text.size(), .size = piece->size(), .part = spans[i].first};
      edited_text += *piece;
    }
  }
  const std::string& text = edited_text;
  // The edit with the cached results at drop, checked; undone and made
  // again reading every row when one made reading only some finds them
  // other than it took them to be.
  std::vector<Splice> splices;
  std::string edited;
  SheetRowsCheck rows;
  std::expected<void, std::string> check;
  auto edit = [&](const std::vector<std::pair<std::size_t, std::size_t>>& drop) -> std::expected<void, std::string> {
    for (bool careful : {false, true}) {
      bool partial = false;
      PNK_TRY(splices, sheet_edit_splices(text, edits, careful, partial, days1904 ? &*days1904 : nullptr,
                                          drop.empty() ? nullptr : &drop));
      edited_places(splices, partial, rows);
      edited = apply_splices(text, splices);
      check = check_edited_sheet(edited, &rows);
      if (!partial || (check && rows.in_order && rows.starts_found)) break;
    }
    return {};
  };
  // The splices where they stand in the part; nothing for one that does
  // not fall within a piece (an insertion between two pieces apart).
  auto in_part = [&]() -> std::optional<std::vector<ooxml::SpanText>> {
    auto piece_of = [&](std::size_t p, bool left) -> int {
      for (int i = 0; i < 3; ++i)
        if (left ? p > pieces[i].at && p <= pieces[i].at + pieces[i].size
                 : p >= pieces[i].at && p < pieces[i].at + pieces[i].size)
          return i;
      return -1;
    };
    std::vector<ooxml::SpanText> out;
    for (const auto& s : splices) {
      int i = piece_of(s.begin, false);
      if (s.begin == s.end) {
        const int l = piece_of(s.begin, true);
        if (i < 0) i = l;
        else if (l >= 0 && l != i && pieces[l].part + pieces[l].size != pieces[i].part) return std::nullopt;
      } else if (piece_of(s.end, true) != i) {
        return std::nullopt;
      }
      if (i < 0) return std::nullopt;
      const Piece& pc = pieces[i];
      out.push_back({pc.part + (s.begin - pc.at), pc.part + (s.end - pc.at), s.text});
    }
    return out;
  };
  // Made first without the results to drop, which the sheets beside tell:
  // a write this way cannot take goes the whole way before anything it
  // needs is taken.
  if (auto made = edit({}); !made || !check || !in_part()) return std::nullopt;

  // From here on the write goes this way: what it takes is taken.
  BesideDone done = std::move(*beside);
  beside.reset();
  PNK_TRY_VOID(done.parts);
  PNK_TRY_VOID(done.others_read);
  auto& other = done.other;
  StaleResults dropping;
  const bool none_stale = sheet->may_drop == false && std::all_of(other.begin(), other.end(), told_clear);
  if (none_stale) {
    dropping.spans.resize(wb.sheet_parts().size());
  } else {
    // Formulas let go of as read are read again side by side: the sheet's
    // from its stored bytes, which the edit has not touched yet.
    std::vector<std::function<std::expected<void, std::string>()>> reads;
    if (sheet->let_go)
      reads.push_back([&]() -> std::expected<void, std::string> {
        PNK_TRY(sheet->pieces, formulas_read_again(read_beside(stretched_bytes, info->size, info->name, stretches),
                                                   info->name));
        return {};
      });
    for (auto& o : other)
      if (o && !o->found && o->formulas_again)
        reads.push_back([&o]() -> std::expected<void, std::string> {
          PNK_TRY(o->found, o->formulas_again());
          return {};
        });
    std::vector<std::expected<void, std::string>> read(reads.size());
    core::parallel_for(reads.size(), [&](std::size_t k) {
      try {
        read[k] = reads[k]();
      } catch (const std::bad_alloc&) {
        read[k] = std::unexpected(std::string("out of memory"));
      }
    });
    for (auto& r : read) PNK_TRY_VOID(r);
    SheetFormulas own_formulas = sheet->formulas();
    auto stale = find_stale_results(wb, {}, table_changes, edits, other, &own_formulas, true,
                                    screening.book ? &*screening.book : nullptr);
    if (!stale) return std::unexpected(stale.error());
    dropping = std::move(*stale);
  }
  // The results to drop in the pieces go with the edit; the rest are cut
  // where they stand.
  std::vector<std::pair<std::size_t, std::size_t>> drop;
  std::vector<ooxml::SpanText> cuts;
  if (!dropping.spans.empty())
    for (const auto& [begin, end] : dropping.spans[0]) {
      const auto in = std::find_if(std::begin(pieces), std::end(pieces), [&](const Piece& pc) {
        return begin >= pc.part && end <= pc.part + pc.size;
      });
      if (in == std::end(pieces)) cuts.push_back({begin, end, {}});
      else drop.emplace_back(in->at + (begin - in->part), in->at + (end - in->part));
    }
  if (!drop.empty()) PNK_TRY_VOID(edit(drop));
  PNK_TRY_VOID(check);
  auto spans = in_part();
  if (!spans) return std::unexpected(std::string("the edited sheet would not parse: the edit does not fall in its rows"));
  if (auto fault = declared_encoding_error(edited)) return std::unexpected("the edited sheet would not parse: " + *fault);
  spans->insert(spans->end(), cuts.begin(), cuts.end());
  std::stable_sort(spans->begin(), spans->end(), [](const auto& a, const auto& b) { return a.begin < b.begin; });
  // As the whole way: a sheet naming a shared string that is not there, or
  // taking more text from them than a reading takes, is read as readers
  // read it (here, rarely, whole).
  const SharedIndexes& named = sheet->named;
  if (named.unread || rows.shared_index_unread || std::max(named.end, rows.shared_index_end) > done.shared_strings ||
      !shared_text_bounded(done.longest_shared, named.cells + rows.shared_cells)) {
    auto whole = ooxml::inflate_stretched(stretched_bytes, stretches);
    if (!whole) return std::unexpected(std::string("the stretches do not hold for the part"));
    std::vector<Splice> all;
    for (const auto& s : *spans) all.push_back({s.begin, s.end, std::string(s.text)});
    PNK_TRY_VOID(wb.check_sheet_text(0, apply_splices(*whole, std::move(all))));
  }
  // The edit made in the stored bytes, not in a copy of them; or, in the
  // file, only the stretches it touches taken.
  PNK_TRY(auto deflated,
          in_file ? ooxml::splice_stretched(in_file, stretches, *spans)
                  : ooxml::splice_stretched(std::move(restretched ? restretched->packed : (*packed)->packed), stretches,
                                            *spans));
  std::vector<ooxml::ZipEntryChange> changes;
  changes.push_back(ooxml::ZipEntryChange{.name = info->name, .bytes = std::nullopt, .level = 1, .deflated = std::move(deflated)});
  for (std::size_t k = 0; k < other.size(); ++k)
    if (k >= dropping.spans.size() || dropping.spans[k].empty()) other[k].reset();
  return finish_write(root, path, wb, source_fd, edits, std::move(changes), table_changes, dropping, other);
}

}  // namespace

void set_sheet_window_from(std::uint64_t bytes) { sheet_window_from = bytes; }
void set_formulas_held(std::int64_t bytes) { formulas_held = bytes; }

std::expected<void, std::string> write_new_workbook(const std::filesystem::path& root,
                                                    const std::filesystem::path& path, const CellEdits& edits) {
  std::vector<ooxml::ZipEntryChange> changes;
  auto parts = new_workbook_parts();
  auto sheet = edit_sheet_xml(parts["xl/worksheets/sheet1.xml"], edits);
  if (!sheet) return std::unexpected(sheet.error());
  parts["xl/worksheets/sheet1.xml"] = std::move(*sheet);
  // The content types first, as readers expect.
  changes.push_back({"[Content_Types].xml", parts["[Content_Types].xml"]});
  for (auto& [name, bytes] : parts)
    if (name != "[Content_Types].xml") changes.push_back({name, std::move(bytes)});
  return commit_zip_changes(root, path, changes, -1);
}

std::expected<WriteReport, std::string> write_cells(const std::filesystem::path& root,
                                                    const std::filesystem::path& path, const XlsxWorkbook& wb,
                                                    int source_fd, const CellEdits& given) {
  std::vector<ooxml::ZipEntryChange> changes;
  if (wb.sheet_names().empty() || !wb.has_part(0)) return std::unexpected(std::string("workbook has no sheets"));
  // The entry's own name: a part named in another letter case is replaced,
  // not added beside.
  const auto sheet_index = *find_part(wb.zip(), wb.sheet_parts()[0]);
  const std::string sheet_part = wb.zip().info(sheet_index)->name;
  SheetsAhead ahead;
  std::optional<BesideDone> beside_done;
  if (auto done = write_around(root, path, wb, source_fd, given, sheet_index, ahead, beside_done))
    return std::move(*done);
  if (!ahead.read) ahead = other_sheets_ahead(wb, source_fd);
  // The formulas of the sheets beside it read through a window are told
  // as they are read, as a write around the cells tells them: where none
  // may lose its result and the written sheet's own lose none, they are
  // not looked through together.
  std::optional<WriteScreen> screening;
  if (!ahead.inflated && ahead.windowed()) {
    screening.emplace(wb, written_cells(given));
    if (screening->screen) ahead.screen = screening->told();
  }
  // A sheet deflated in stretches (as large ones are written here) is
  // inflated side by side, each stretch held to the size and CRC its list
  // states, and only the stretches the edit changes are deflated again.
  // The sheets beside it inflate meanwhile.
  std::optional<ooxml::ZipReader::Stretched> stretched;
  std::expected<std::string, std::string> sheet_bytes;
  std::optional<std::expected<util::DecodedPart, std::string>> sheet_xml;
  util::PartForm form;
  bool utf8_sheet = false;
  std::string* sheet_text = nullptr;
  // Where a sheet beside it is read through a window, which takes a while,
  // the written sheet is edited and checked meanwhile, as if only its own
  // formulas read the cells written; once the sheets beside it are read,
  // the edit is made again where their formulas drop more of its results.
  const bool beside = ahead.windowed();
  std::optional<std::expected<SheetFormulas, std::string>> own_formulas;
  // Headers written over rename their table columns, and every reference
  // to those columns is renamed along: in this sheet before it is edited.
  std::vector<ooxml::ZipEntryChange> table_changes;
  CellEdits headers, with_headers;
  std::expected<std::vector<TableColumnRenames>, std::string> renames;
  std::expected<StaleResults, std::string> stale = StaleResults{};
  StaleResults dropping;
  // Styles are read only for a workbook counting its days from 1904, where
  // a date cell's number is stored on that base.
  std::optional<CellStyles> days1904;
  // The edit is made in place; one made reading only some of the rows is
  // undone and made again reading them all, when the check finds the rows
  // of the sheet out of order or not where they were looked for.
  std::vector<ooxml::ReplacedSpan> spans;
  std::vector<Splice> undo;
  SheetRowsCheck rows;
  bool partial = false;
  auto edits_now = [&]() -> const CellEdits& { return headers.empty() ? given : with_headers; };
  auto edit = [&](bool careful) -> std::expected<void, std::string> {
    std::string& text = *sheet_text;
    PNK_TRY(const auto splices, sheet_edit_splices(text, edits_now(), careful, partial, days1904 ? &*days1904 : nullptr,
                                                   dropping.spans.empty() ? nullptr : &dropping.spans[0]));
    spans.clear();
    undo.clear();
    const auto places = edited_places(splices, partial, rows);
    for (std::size_t k = 0; k < splices.size(); ++k) {
      const Splice& s = splices[k];
      spans.push_back({s.begin, s.end, s.text.size()});
      undo.push_back({places[k], places[k] + s.text.size(), text.substr(s.begin, s.end - s.begin)});
    }
    apply_splices_in_place(text, splices);
    return {};
  };
  // The whole edited sheet is checked while it is deflated: one that no
  // longer parses is never saved. A large one is deflated in stretches,
  // reusing those of the sheet it replaces that the edit left as they were.
  std::optional<ooxml::DeflatedPart> deflated;
  std::expected<void, std::string> check;
  auto check_and_deflate = [&] {
    const std::string& text = *sheet_text;
    deflated.reset();
    std::vector<std::function<void()>> tasks;
    tasks.push_back([&] { check = check_edited_sheet(text, &rows); });
    if (stretched || (utf8_sheet && text.size() >= kStretchedSheetBytes))
      tasks.push_back([&] {
        if (stretched)
          if (auto part = ooxml::redeflate_stretched(stretched->packed, stretched->stretches, text, spans)) {
            deflated = std::move(*part);
            return;
          }
        if (utf8_sheet && text.size() >= kStretchedSheetBytes)
          if (auto part = ooxml::deflate_stretched(text)) deflated = std::move(*part);
      });
    core::parallel_for(tasks.size(), [&](std::size_t k) { tasks[k](); });
  };
  // The edit with the results found to drop, checked.
  auto edit_with_drops = [&]() -> std::expected<void, std::string> {
    if (wb.styles().date1904 && !days1904) {
      PNK_TRY(auto dates, wb.read_style_dates());
      days1904 = CellStyles{std::move(dates), true};
    }
    PNK_TRY_VOID(edit(false));
    check_and_deflate();
    if (partial && (!check || !rows.in_order || !rows.starts_found)) {
      apply_splices_in_place(*sheet_text, undo);
      // A sheet that fails either way fails as it did.
      if (auto again = edit(true); !again) return std::unexpected(check ? again.error() : check.error());
      check_and_deflate();
    }
    return {};
  };
  std::optional<std::expected<void, std::string>> edited_ahead;
  std::expected<void, std::string> placed;
  core::parallel_for(ahead.empty() ? 1 : 2, [&](std::size_t k) {
    if (k == 1) return ahead.inflate();
    if (auto read = wb.zip().read_stretched(sheet_index)) {
      if (!*read) {
        sheet_bytes = std::unexpected(std::move(read->error()));
        return;
      }
      stretched = std::move(**read);
      sheet_bytes = std::move(stretched->text);
    } else {
      sheet_bytes = wb.zip().read_all(sheet_index);
    }
    if (!sheet_bytes) return;
    // The sheet goes back in the encoding it came in, which its declaration names.
    sheet_xml.emplace(util::decode_part(std::move(*sheet_bytes)));
    if (!*sheet_xml) return;
    form = (**sheet_xml).form;
    utf8_sheet = form.encoding == util::PartForm::Encoding::Utf8;
    if (!utf8_sheet) stretched.reset();
    sheet_text = &(**sheet_xml).text;
    // A sheet its readers refuse anywhere is refused in their words, not
    // only where the edit reads it: its rows' places are read as they read
    // them, before it is edited.
    auto check_places = [&] { placed = wb.check_places(0, *sheet_text); };
    renames = rename_table_columns(wb.zip(), sheet_part, given, table_changes, headers);
    if (!renames) return check_places();
    if (!headers.empty()) {
      with_headers = given;
      for (auto& [pos, cell] : headers) with_headers[pos] = std::move(cell);
    }
    if (!beside || !renames->empty()) return check_places();
    // Beside the search for its own formulas, which reads it as it came too.
    std::optional<std::expected<StaleResults, std::string>> own;
    core::parallel_for(2, [&](std::size_t j) {
      if (j == 1) return check_places();
      if (holds_formulas(*sheet_text)) {
        own_formulas = sheet_formulas(*sheet_text);
        if (!*own_formulas) return;
      }
      std::vector<std::optional<OtherSheet>> none(wb.sheet_parts().size());
      own = find_stale_results(wb, *sheet_text, table_changes, edits_now(), none,
                               own_formulas ? &**own_formulas : nullptr, true);
    });
    if (!placed || !own || !*own) return;
    // What the edit takes from them: their texts, views of the sheet's,
    // are copied first.
    if (own_formulas) keep_formula_texts(**own_formulas);
    dropping = std::move(**own);
    edited_ahead = edit_with_drops();
  });
  if (!sheet_bytes) return std::unexpected(sheet_bytes.error());
  if (!*sheet_xml) return std::unexpected(fmt::format("part {}: {}", shown(sheet_part), sheet_xml->error()));
  if (!placed) {
    // Readers look through the styles and shared strings before the sheet.
    using Wanted = XlsxWorkbook::PartsWanted;
    PNK_TRY_VOID(wb.check_read_parts(wb.read_parts_to_check(0, nullptr, nullptr, Wanted::StylesAndStrings)));
    return std::unexpected(placed.error());
  }
  if (!renames) return std::unexpected(renames.error());
  std::string& text = *sheet_text;
  const CellEdits& edits = edits_now();
  if (!renames->empty()) {
    PNK_TRY(auto renamed, rename_in_part(text, FormulaPart::Sheet, sheet_part,
                                         fmt::format("the sheet {}", shown(wb.sheet_names()[0])), *renames));
    if (renamed) {
      text = std::move(*renamed);
      stretched.reset();
    }
    PNK_TRY_VOID(rename_structured_references(wb, sheet_part, *renames, table_changes));
  }
  // The formulas that may read a written cell lose their cached results,
  // on this sheet and the others; every other result stays. A sheet that
  // cannot be read for them is refused once the checks below, which name
  // such faults as readers do, have had their say.
  std::vector<std::optional<OtherSheet>> other;
  const auto others_read =
      beside_done ? std::move(beside_done->others_read) : read_other_sheets(wb, table_changes, other, ahead);
  if (beside_done) other = std::move(beside_done->other);
  // The other sheets as read from the package, for the check of the parts
  // readers read beside the written sheet.
  std::vector<std::string_view> sheets_read;
  std::vector<std::optional<XlsxWorkbook::SheetChecked>> sheets_checked;
  std::uint64_t shared_strings = 0, longest_shared = 0;
  std::optional<XlsxWorkbook::PartsToCheck> to_check;
  if (!beside_done) {
    sheets_to_check(other, sheets_read, sheets_checked);
    to_check = wb.read_parts_to_check(0, &sheets_read, &sheets_checked, XlsxWorkbook::PartsWanted::AllStringsCounted);
  }
  auto edit_and_check = [&]() -> std::expected<void, std::string> {
    // The edit made ahead found the results of the written sheet's own
    // formulas that go; it stands unless those of the sheets beside drop
    // more there. Its formulas' texts are kept apart from the edited text.
    const bool ahead_edit = edited_ahead.has_value();
    // Told as read, no formula beside may lose its result: where the
    // written sheet's own lose none either, none goes stale.
    const bool beside_clear = headers.empty() && std::all_of(other.begin(), other.end(), told_clear);
    if (!others_read) stale = std::unexpected(others_read.error());
    else if (ahead_edit && beside_clear && dropping.cells == 0 && !dropping.spans.empty()) stale = dropping;
    else stale = find_stale_results(wb, text, table_changes, edits, other,
                                    ahead_edit && own_formulas ? &**own_formulas : nullptr, ahead_edit);
    if (ahead_edit) {
      if (!stale || stale->spans.empty() || dropping.spans.empty() || stale->spans[0] == dropping.spans[0]) {
        if (stale) dropping = std::move(*stale);
        return std::move(*edited_ahead);
      }
      if (*edited_ahead) apply_splices_in_place(text, undo);
    }
    if (stale) dropping = std::move(*stale);
    return edit_with_drops();
  };
  // The parts readers read beside the written sheet are looked through
  // meanwhile (touching the archive no more, as the edit's side may).
  std::expected<void, std::string> parts, edited;
  core::parallel_for(2, [&](std::size_t k) {
    if (k == 1 && beside_done) {
      parts = std::move(beside_done->parts);
      shared_strings = beside_done->shared_strings;
      longest_shared = beside_done->longest_shared;
    } else if (k == 1) {
      parts = wb.check_read_parts(std::move(*to_check), {}, &shared_strings, &longest_shared);
    } else {
      edited = edit_and_check();
    }
  });
  PNK_TRY_VOID(edited);
  PNK_TRY_VOID(check);
  PNK_TRY_VOID(parts);
  if (!stale) return std::unexpected(stale.error());
  sheets_read.clear();
  for (std::size_t k = 0; k < other.size(); ++k)
    if (k >= dropping.spans.size() || dropping.spans[k].empty()) other[k].reset();
  // A cell naming a shared string that is not there (or one the check
  // could not read) is refused as readers refuse it, and so is more text
  // taken from the strings than a reading takes: the sheet is then read as
  // they read it. The cells naming strings, each taking the longest, bound
  // that text; under the floor, no reading refuses it.
  if (rows.shared_index_unread || rows.shared_index_end > shared_strings ||
      !shared_text_bounded(longest_shared, rows.shared_cells))
    PNK_TRY_VOID(wb.check_sheet_text(0, text));
  std::string written = util::encode_part(std::move(text), form);
  if (auto fault = declared_encoding_error(written)) return std::unexpected("the edited sheet would not parse: " + *fault);
  // The sheet is the one part rewritten on every call: the fastest level
  // keeps a write proportional to the edit rather than to the sheet.
  changes.push_back({sheet_part, std::move(written), 1, utf8_sheet ? std::move(deflated) : std::nullopt});
  return finish_write(root, path, wb, source_fd, edits, std::move(changes), table_changes, dropping, other);
}

}  // namespace pennorak::tools::data
