#include "tools/data/stale_results.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>
#include <map>
#include <optional>
#include <tuple>

#include "core/work_pool.h"
#include "tools/data/xlsx_edit.h"
#include "tools/data/sheet_scan.h"
#include "tools/data/xlsx_reader.h"
#include "tools/data/xml_text.h"
#include "tools/ooxml/main_part.h"
#include "util/charset.h"
#include "util/result.h"
#include "util/xml.h"

namespace pennorak::tools::data {
namespace {

namespace xml = util::xml;

std::string xml_error(const xml::Error& e) { return fmt::format("XML error at byte {}: {}", e.offset, e.message); }

std::string xml_error(std::string_view part, const xml::Error& e) { return fmt::format("{}: {}", part, xml_error(e)); }

// "B2:C4" or "B2" as a box; nothing when it is neither.
std::optional<CellBox> area_of(std::string_view ref) {
  const auto colon = ref.find(':');
  std::uint32_t r0 = 0, c0 = 0, r1 = 0, c1 = 0;
  if (!parse_cell_ref(ref.substr(0, colon), r0, c0)) return std::nullopt;
  r1 = r0, c1 = c0;
  if (colon != std::string_view::npos && !parse_cell_ref(ref.substr(colon + 1), r1, c1)) return std::nullopt;
  return CellBox{0, std::min(r0, r1), std::min(c0, c1), std::max(r0, r1), std::max(c0, c1)};
}

bool meet(const CellBox& a, const CellBox& b) {
  return a.sheet == b.sheet && a.r0 <= b.r1 && b.r0 <= a.r1 && a.c0 <= b.c1 && b.c0 <= a.c1;
}

// Cells ordered by sheet, row, column; and by sheet, column, row.
std::uint64_t by_row(std::uint32_t sheet, std::uint32_t row, std::uint32_t col) {
  return (std::uint64_t(sheet) << 34) | (std::uint64_t(row) << 14) | col;
}
std::uint64_t by_col(std::uint32_t sheet, std::uint32_t col, std::uint32_t row) {
  return (std::uint64_t(sheet) << 34) | (std::uint64_t(col) << 20) | row;
}

// A part's text: the one pending, else the package's.
std::expected<std::string, std::string> part_text(const XlsxWorkbook& wb, const std::vector<ooxml::ZipEntryChange>& pending,
                                                  std::string_view part) {
  auto change = std::find_if(pending.begin(), pending.end(),
                             [&](const auto& c) { return c.bytes && ascii_iequal(c.name, part); });
  if (change == pending.end()) return read_zip_part(wb.zip(), part);
  auto decoded = util::decode_part(*change->bytes);
  if (!decoded) return std::unexpected(fmt::format("part {}: {}", shown(part), decoded.error()));
  return std::move(decoded->text);
}

std::expected<void, std::string> read_names(std::string_view text, std::vector<DefinedName>& names) {
  xml::Reader r(text, xml::Options{.trim_text = false});
  std::optional<DefinedName> open;
  std::string attr;
  for (;;) {
    auto ev = r.next();
    if (!ev) return std::unexpected(xml_error("the workbook", ev.error()));
    if (ev->kind == xml::EventKind::Eof) return {};
    if (open) {
      if (ev->kind == xml::EventKind::Text) append_text(ev->content, open->formula);
      else if (ev->kind == xml::EventKind::CData) open->formula.append(ev->content);
      else if (ev->kind == xml::EventKind::End) {
        names.push_back(std::move(*open));
        open.reset();
      }
      continue;
    }
    if (ev->kind != xml::EventKind::Start || local_name(ev->name) != "definedName") continue;
    DefinedName name;
    find_attribute(ev->attrs, "name", attr);
    append_decoded(attr, name.name);
    std::uint32_t sheet = 0;
    if (find_attribute(ev->attrs, "localSheetId", attr) &&
        std::from_chars(attr.data(), attr.data() + attr.size(), sheet).ptr == attr.data() + attr.size())
      name.sheet = sheet;
    open = std::move(name);
  }
}

std::expected<std::optional<TableArea>, std::string> read_table(std::string_view text, std::string_view part,
                                                                std::uint32_t sheet) {
  xml::Reader r(text);
  TableArea t;
  t.sheet = sheet;
  std::string attr;
  bool placed = false, in_columns = false;
  for (;;) {
    auto ev = r.next();
    if (!ev) return std::unexpected(xml_error(fmt::format("part {}", shown(part)), ev.error()));
    if (ev->kind == xml::EventKind::Eof) break;
    const bool start = ev->kind == xml::EventKind::Start, empty = ev->kind == xml::EventKind::Empty;
    const auto n = local_name(ev->name);
    if ((start || empty) && n == "table" && r.depth() == (start ? 1u : 0u)) {
      if (find_attribute(ev->attrs, "displayName", attr) || find_attribute(ev->attrs, "name", attr))
        append_decoded(attr, t.name);
      if (find_attribute(ev->attrs, "ref", attr))
        if (auto box = area_of(attr)) {
          t.r0 = box->r0, t.c0 = box->c0, t.r1 = box->r1, t.c1 = box->c1;
          placed = true;
        }
      if (find_attribute(ev->attrs, "headerRowCount", attr))
        std::from_chars(attr.data(), attr.data() + attr.size(), t.header_rows);
      if (find_attribute(ev->attrs, "totalsRowCount", attr))
        std::from_chars(attr.data(), attr.data() + attr.size(), t.totals_rows);
    } else if (start && n == "tableColumns") {
      in_columns = true;
    } else if (ev->kind == xml::EventKind::End && n == "tableColumns") {
      in_columns = false;
    } else if ((start || empty) && n == "tableColumn" && in_columns) {
      std::string name;
      if (find_attribute(ev->attrs, "name", attr)) append_decoded(attr, name);
      t.columns.push_back(decode_x_escapes(std::move(name)));
    }
  }
  if (!placed || t.name.empty()) return std::optional<TableArea>();
  t.header_rows = std::min(t.header_rows, t.r1 - t.r0 + 1);
  t.totals_rows = std::min(t.totals_rows, t.r1 - t.r0 + 1 - t.header_rows);
  return std::optional<TableArea>(std::move(t));
}

}  // namespace

bool holds_formulas(std::string_view text) {
  // An f element's start tag, prefixed or not: <f>, <x:f t="shared"/>, ...
  // found by its f, which memchr finds fast, in pieces side by side.
  constexpr std::size_t kLookBytes = 4 << 20;
  const std::size_t count = std::clamp<std::size_t>(text.size() / kLookBytes, 1, 16);
  std::vector<char> found(count, 0);
  core::parallel_for(count, [&](std::size_t k) {
    const char* p = text.data() + std::max<std::size_t>(1, text.size() / count * k);
    const char* stop = text.data() + (k + 1 == count ? text.size() : text.size() / count * (k + 1));
    for (; p < stop; ++p) {
      p = static_cast<const char*>(std::memchr(p, 'f', static_cast<std::size_t>(stop - p)));
      if (!p) return;
      if ((p[-1] == '<' || p[-1] == ':') && p + 1 < text.data() + text.size() && std::strchr(" \t\r\n>/", p[1]) && p[1])
        return void(found[k] = 1);
    }
  });
  return std::find(found.begin(), found.end(), 1) != found.end();
}

namespace {

// A formula that reads nothing and is read the same everywhere: its
// result never goes stale, so it is not kept. LibreOffice writes every
// true and false cell so.
bool constant_formula(const SheetFormulas::Formula& f) {
  return f.kind == SheetFormulas::Formula::Kind::Plain && (f.text == "TRUE()" || f.text == "FALSE()");
}

// The formula cells of the rows read from where the reader stands (inside
// sheetData, at depth data_depth) to the row starting at stop, or to the
// end of sheetData when stop is npos. False when the rows cannot be told
// apart from the rest (a piece that does not end at stop on a row's start,
// or whose first row's number is implied by the rows before it). last_row
// is the number of the last row read.
std::expected<bool, std::string> scan_rows(xml::Reader& r, std::size_t data_depth, std::size_t stop, bool first,
                                           SheetFormulas& out, std::int64_t& last_row) {
  std::size_t cell_depth = 0;
  std::int64_t row = -1;
  bool any_row = false;
  std::uint32_t next_col = 0, cell_row = 0, cell_col = 0;
  bool in_cell = false, has_f = false, in_f = false, in_v = false;
  SheetFormulas::Formula f;
  // The formula's text as written, until it needs decoding.
  std::string_view raw;
  std::string decoded;
  bool own = false;
  // The cell's cached value, where it has one: its bytes in the text.
  bool has_v = false;
  std::size_t v_begin = 0, v_end = 0;
  std::string attr, array_ref;
  // The arrays whose range reaches the rows still to come: their other
  // cells hold results of the one formula.
  std::vector<std::uint32_t> arrays;
  for (;;) {
    auto ev = r.next();
    if (!ev) return std::unexpected(xml_error(ev.error()));
    if (ev->kind == xml::EventKind::Eof) return stop == std::string_view::npos;
    const bool start = ev->kind == xml::EventKind::Start, empty = ev->kind == xml::EventKind::Empty;
    const bool end = ev->kind == xml::EventKind::End;
    if (stop != std::string_view::npos && ev->begin >= stop)
      return ev->begin == stop && !in_cell && (start || empty) && local_name(ev->name) == "row" &&
             r.depth() == data_depth + (start ? 1 : 0);
    if (in_f) {
      const bool text = ev->kind == xml::EventKind::Text, cdata = ev->kind == xml::EventKind::CData;
      if ((text || cdata) && !own && raw.empty() && text && ev->content.find('&') == std::string_view::npos) {
        raw = ev->content;
      } else if (text || cdata) {
        if (!own) decoded.assign(raw);
        own = true;
        // A text that does not decode is one whose reading cannot be told.
        if (!text) decoded.append(ev->content);
        else if (!append_text(ev->content, decoded)) f.kind = SheetFormulas::Formula::Kind::Unknown;
      } else if (end && r.depth() == cell_depth) {
        in_f = false;
        if (own) {
          out.decoded.push_back(std::make_unique<std::string>(std::move(decoded)));
          f.text = *out.decoded.back();
        } else {
          f.text = raw;
        }
      }
      continue;
    }
    if (!start && !empty && !end) continue;
    const auto n = local_name(ev->name);
    if (end && n == "sheetData" && r.depth() + 1 == data_depth) return stop == std::string_view::npos;
    if (!in_cell) {
      if ((start || empty) && n == "row" && r.depth() == data_depth + (start ? 1 : 0)) {
        std::uint32_t number = 0;
        const bool numbered = find_attribute(ev->attrs, "r", attr) &&
                              std::from_chars(attr.data(), attr.data() + attr.size(), number).ptr ==
                                  attr.data() + attr.size() &&
                              number > 0;
        if (!numbered && !any_row && !first) return false;
        any_row = true;
        row = numbered ? std::int64_t(number) - 1 : row + 1;
        last_row = std::max(last_row, row);
        next_col = 0;
        std::erase_if(arrays, [&](std::uint32_t a) { return out.formulas[a].last_row < row; });
      } else if (start && n == "c" && row >= 0 && r.depth() == data_depth + 2) {
        in_cell = true;
        cell_depth = r.depth();
        has_f = false;
        has_v = false;
        cell_row = static_cast<std::uint32_t>(row);
        cell_col = next_col;
        if (find_attribute(ev->attrs, "r", attr) && !parse_cell_ref(attr, cell_row, cell_col)) {
          cell_row = static_cast<std::uint32_t>(row);
          cell_col = next_col;
        }
        next_col = cell_col + 1;
      } else if (empty && n == "c" && r.depth() == data_depth + 1) {
        std::uint32_t rr = static_cast<std::uint32_t>(std::max<std::int64_t>(row, 0)), cc = next_col;
        if (find_attribute(ev->attrs, "r", attr) && !parse_cell_ref(attr, rr, cc)) cc = next_col;
        next_col = cc + 1;
      }
      continue;
    }
    if (end && r.depth() + 1 == cell_depth) {
      in_cell = false;
      if (has_f) {
        f.row = f.last_row = cell_row;
        f.col = f.last_col = cell_col;
        if (f.kind == SheetFormulas::Formula::Kind::Array || f.kind == SheetFormulas::Formula::Kind::Unknown) {
          if (auto box = area_of(array_ref); box && box->r0 == cell_row && box->c0 == cell_col) {
            f.last_row = box->r1;
            f.last_col = box->c1;
          }
          arrays.push_back(static_cast<std::uint32_t>(out.formulas.size()));
        }
        if (constant_formula(f)) continue;
        if (f.text.find('[') != std::string_view::npos) out.brackets = true;
        if (has_v) out.results.push_back({v_begin, v_end, static_cast<std::uint32_t>(out.formulas.size())});
        out.formulas.push_back(std::move(f));
      } else if (has_v) {
        for (std::uint32_t a : arrays) {
          const auto& held = out.formulas[a];
          if (cell_row >= held.row && cell_row <= held.last_row && cell_col >= held.col && cell_col <= held.last_col) {
            out.results.push_back({v_begin, v_end, a});
            break;
          }
        }
      }
    } else if ((start || empty) && r.depth() == cell_depth + (start ? 1 : 0)) {
      if (n == "f" && !has_f) {
        has_f = true;
        f = SheetFormulas::Formula();
        std::string kind;
        find_attribute(ev->attrs, "t", kind);
        array_ref.clear();
        if (kind == "array") {
          f.kind = SheetFormulas::Formula::Kind::Array;
          find_attribute(ev->attrs, "ref", array_ref);
        } else if (kind == "dataTable") {
          // Its inputs are cells named outside any formula text.
          f.kind = SheetFormulas::Formula::Kind::Unknown;
          find_attribute(ev->attrs, "ref", array_ref);
        } else if (kind == "shared") {
          f.kind = SheetFormulas::Formula::Kind::Shared;
          // A cell naming no master of its own cannot be told.
          if (!find_attribute(ev->attrs, "si", attr) ||
              std::from_chars(attr.data(), attr.data() + attr.size(), f.si).ptr != attr.data() + attr.size())
            f.kind = SheetFormulas::Formula::Kind::Unknown;
        }
        in_f = start;
        raw = {};
        own = false;
      } else if (n == "v") {
        has_v = true;
        v_begin = ev->begin;
        v_end = ev->end;
        in_v = start;
      }
    } else if (end && in_v && n == "v" && r.depth() == cell_depth) {
      v_end = ev->end;
      in_v = false;
    }
  }
}

// From this size on, a sheet's rows are read in pieces side by side.
constexpr std::size_t kPieceBytes = 4 << 20;

bool markup_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Past a tag's name and attributes from i (its '<'), in markup the row
// scanner took (quoted attributes, nothing else): where its '>' stands,
// and whether it closes itself.
std::size_t tag_end(std::string_view s, std::size_t i, bool& empty) {
  char quote = 0;
  for (++i; i < s.size(); ++i) {
    const char c = s[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      empty = s[i - 1] == '/';
      return i;
    }
  }
  return std::string_view::npos;
}

// Whether the tag at i ('<' or "</") names prefix + local.
bool tag_named(std::string_view s, std::size_t i, std::string_view prefix, std::string_view local) {
  const std::string_view rest = s.substr(i);
  if (!rest.starts_with(prefix) || !rest.substr(prefix.size()).starts_with(local)) return false;
  const std::size_t after = prefix.size() + local.size();
  return after < rest.size() && (markup_space(rest[after]) || rest[after] == '>' || rest[after] == '/');
}

// The formula of one cell the row scanner took, and its cached result:
// read from the cell's markup, which holds c, f, v, is and t elements only.
// False where the slow reading is needed after all.
bool scanned_formula(std::string_view s, std::string_view prefix, const ScannedCell& cell, SheetFormulas& out) {
  SheetFormulas::Formula f;
  if (!cell.has_r || !parse_cell_ref(cell.r, f.row, f.col)) return false;
  f.last_row = f.row;
  f.last_col = f.col;
  std::string attr;
  find_attribute(cell.f_attrs, "t", attr);
  if (attr == "array" || attr == "dataTable") return false;
  if (attr == "shared") {
    f.kind = SheetFormulas::Formula::Kind::Shared;
    if (!find_attribute(cell.f_attrs, "si", attr) ||
        std::from_chars(attr.data(), attr.data() + attr.size(), f.si).ptr != attr.data() + attr.size())
      f.kind = SheetFormulas::Formula::Kind::Unknown;
  }
  bool empty = false;
  const std::size_t opened = tag_end(s, cell.begin, empty);
  if (opened == std::string_view::npos || empty) return false;
  bool has_f = false, has_v = false;
  std::size_t v_begin = 0, v_end = 0;
  for (std::size_t i = opened + 1; i < cell.end;) {
    const std::size_t lt = s.find('<', i);
    if (lt == std::string_view::npos || lt + 1 >= cell.end) break;
    if (s[lt + 1] == '/') {
      const std::size_t gt = s.find('>', lt);
      if (gt == std::string_view::npos) return false;
      i = gt + 1;
      continue;
    }
    const std::size_t gt = tag_end(s, lt, empty);
    if (gt == std::string_view::npos) return false;
    const std::string_view content =
        empty ? std::string_view() : s.substr(gt + 1, std::min(s.find('<', gt + 1), cell.end) - gt - 1);
    if (!has_f && tag_named(s, lt + 1, prefix, "f")) {
      has_f = true;
      if (content.find('&') == std::string_view::npos) {
        f.text = content;
      } else {
        std::string decoded;
        // A text that does not decode is one whose reading cannot be told.
        if (!append_text(content, decoded)) f.kind = SheetFormulas::Formula::Kind::Unknown;
        out.decoded.push_back(std::make_unique<std::string>(std::move(decoded)));
        f.text = *out.decoded.back();
      }
    } else if (tag_named(s, lt + 1, prefix, "v")) {
      // The last one counts, as a reader takes it.
      has_v = true;
      v_begin = lt;
      v_end = gt + 1;
      if (!empty) {
        const std::size_t close = gt + 1 + content.size();
        const std::size_t close_gt = s.find('>', close);
        if (close_gt == std::string_view::npos || close_gt >= cell.end) return false;
        v_end = close_gt + 1;
      }
    }
    i = gt + 1;
  }
  if (!has_f) return false;
  if (constant_formula(f)) return true;
  if (f.text.find('[') != std::string_view::npos) out.brackets = true;
  if (has_v) out.results.push_back({v_begin, v_end, static_cast<std::uint32_t>(out.formulas.size())});
  out.formulas.push_back(std::move(f));
  return true;
}

// Where pieces of at most `most` read side by side begin: the rows' text
// from `from` cut at row starts, in pieces of kPieceBytes or more.
std::vector<std::size_t> piece_starts(std::string_view text, std::size_t from, std::string_view prefix,
                                      std::size_t most) {
  const std::size_t span = text.size() - from;
  if (span < 2 * kPieceBytes) return {from};
  return row_starts(text, from, prefix, std::min<std::size_t>(most, span / kPieceBytes));
}

// The formulas of the rows from `from` (just past the sheetData start tag)
// read by the row scanner, side by side in pieces, only the cells holding
// one looked into: nothing when a row is of a shape it leaves to the
// tokenizer, or an array or data table is met, whose cells need the rows
// read in one.
std::optional<SheetFormulas> scanned_formulas(std::string_view text, std::size_t from, std::string_view prefix) {
  const std::vector<std::size_t> starts = piece_starts(text, from, prefix, 64);
  const std::size_t n = starts.size();
  std::vector<SheetFormulas> pieces(n);
  std::vector<std::size_t> stops(n, std::string_view::npos);
  std::vector<char> whole(n, 1);
  core::parallel_for(n, [&](std::size_t k) {
    const std::size_t limit = k + 1 < n ? starts[k + 1] : text.size();
    const SheetRowScanner scanner(text, prefix);
    ScannedRow row;
    const std::size_t stop = scanner.scan_rows(starts[k], row, [&](const ScannedRow& r) {
      if (r.begin >= limit) return false;
      for (const auto& cell : r.cells)
        if (cell.has_f && !scanned_formula(text, prefix, cell, pieces[k])) return whole[k] = 0, false;
      return true;
    });
    if (whole[k]) stops[k] = stop;
  });
  // Each piece ends where the next begins, the last at the end of sheetData.
  for (std::size_t k = 0; k < n; ++k) {
    if (stops[k] == std::string_view::npos) return std::nullopt;
    const std::size_t next = text.find('<', stops[k]);
    if (k + 1 < n ? next != starts[k + 1]
                  : next == std::string_view::npos || text.substr(next, 2) != "</" ||
                        !tag_named(text, next + 2, prefix, "sheetData"))
      return std::nullopt;
  }
  return joined(pieces);
}

// Whether the text at `at` is `formula` and then the f end tag.
bool closes_formula(std::string_view text, std::size_t at, std::string_view formula, std::string_view prefix) {
  if (text.substr(at, formula.size()) != formula) return false;
  at += formula.size();
  return text.substr(at, 2) == "</" && text.substr(at + 2, prefix.size()) == prefix &&
         text.substr(at + 2 + prefix.size(), 2) == "f>";
}

// The formulas of the rows from `from`, found where their f tags stand
// instead of by reading every row: only the cells holding one are read,
// by the row scanner's rule. It holds for rows with no comment, CDATA
// section or processing instruction, where every '<' begins a tag (XML
// has none in texts or attribute values), so each f tag found by text is
// one. Nothing when the rows hold any of those, an f element of another
// prefix, a second end of sheetData, or a formula whose cell the row
// scanner or scanned_formula leaves to a fuller reading.
std::optional<SheetFormulas> found_formulas(std::string_view text, std::size_t from, std::string_view prefix) {
  // Looked for from the end: the text after the rows is short.
  const std::size_t end = text.rfind(fmt::format("</{}sheetData", prefix));
  if (end == std::string_view::npos || end < from) return std::nullopt;
  const std::size_t span = end - from;
  const std::size_t n = std::clamp<std::size_t>(span / kPieceBytes, 1, 64);
  std::vector<SheetFormulas> pieces(n);
  std::vector<char> whole(n, 1);
  const SheetRowScanner scanner(text, prefix);
  // Each byte c of [first, last) given to at(i) while it agrees.
  auto each = [&](std::size_t first, std::size_t last, char c, auto&& at) {
    for (std::size_t i = first; i < last; ++i) {
      const void* found = ::memchr(text.data() + i, c, last - i);
      if (!found) return true;
      i = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
      if (!at(i)) return false;
    }
    return true;
  };
  core::parallel_for(n, [&](std::size_t k) {
    const std::size_t first = from + span / n * k, last = k + 1 == n ? end : from + span / n * (k + 1);
    // Markup that is not an element, found by its second byte.
    for (const char c : {'!', '?'})
      if (!each(first, last, c, [&](std::size_t i) { return text[i - 1] != '<'; })) return void(whole[k] = 0);
    // Another end of sheetData, by its capital.
    const std::string close = fmt::format("</{}sheet", prefix);
    if (!each(first, last, 'D', [&](std::size_t i) {
          return i < close.size() || text.substr(i - close.size(), close.size()) != close ||
                 !tag_named(text, i - close.size() + 2, prefix, "sheetData");
        }))
      return void(whole[k] = 0);
    ScannedRow row;
    std::size_t past = 0;  // the end of the last cell read
    const bool read = each(first, last, 'f', [&](std::size_t f) {
      // An f tag: "<f", or a prefix's "<x:f", then the end of its name.
      const char after = text[f + 1];
      if (!markup_space(after) && after != '>' && after != '/') return true;
      std::size_t lt = f;
      if (text[f - 1] == ':')
        while (lt > from && text[lt - 1] != '<' && !markup_space(text[lt - 1]) && text[lt - 1] != '"' &&
               text[lt - 1] != '\'' && text[lt - 1] != '>')
          --lt;
      if (text[lt - 1] != '<') return true;
      --lt;
      if (text.substr(lt + 1, f - lt - 1) != prefix) return false;
      if (lt < past) return true;
      // TRUE() and FALSE() in an f tag of no attributes but aca="false"
      // (every true and false cell of a LibreOffice book) are left out
      // unread, as constant_formula leaves them out of those read.
      constexpr std::string_view kAca = " aca=\"false\">";
      const std::size_t body = after == '>' ? f + 2 : text.substr(f + 1, kAca.size()) == kAca ? f + 1 + kAca.size() : 0;
      if (body && (closes_formula(text, body, "TRUE()", prefix) || closes_formula(text, body, "FALSE()", prefix)))
        return true;
      // Its cell: the nearest c start tag before it, which must hold it.
      std::size_t at = lt;
      for (int tags = 0;; ++tags) {
        const void* before = ::memrchr(text.data() + from, '<', at - from);
        if (!before || tags == 16) return false;
        at = static_cast<std::size_t>(static_cast<const char*>(before) - text.data());
        if (tag_named(text, at + 1, prefix, "c")) break;
      }
      row.cells.clear();
      row.pieces.clear();
      if (!scanner.scan_cell(at, row) || row.cells.back().end <= lt || !row.cells.back().has_f) return false;
      const ScannedCell& cell = row.cells.back();
      past = cell.end;
      // A cell is read where its first f tag stands, in whichever piece.
      const std::size_t first_f = static_cast<std::size_t>(cell.f_attrs.data() - text.data()) - prefix.size() - 2;
      return first_f != lt || scanned_formula(text, prefix, cell, pieces[k]);
    });
    if (!read) whole[k] = 0;
  });
  if (std::find(whole.begin(), whole.end(), 0) != whole.end()) return std::nullopt;
  return joined(pieces);
}

// The text kept in pieces of the formulas' own, which never move, each
// twice the one before up to a megabyte.
void keep_text(SheetFormulas& out, std::string_view& text) {
  std::string* kept = out.decoded.empty() ? nullptr : out.decoded.back().get();
  if (!kept || kept->capacity() - kept->size() < text.size()) {
    const std::size_t room = std::clamp<std::size_t>(kept ? kept->capacity() * 2 : 0, 4 << 10, 1 << 20);
    out.decoded.push_back(std::make_unique<std::string>());
    kept = out.decoded.back().get();
    kept->reserve(std::max(room, text.size()));
  }
  const std::size_t at = kept->size();
  kept->append(text);
  text = std::string_view(*kept).substr(at);
}

}  // namespace

SheetFormulas joined(std::vector<SheetFormulas>& pieces) {
  SheetFormulas out;
  append_formulas(out, pieces);
  return out;
}

void append_formulas(SheetFormulas& all, std::vector<SheetFormulas>& pieces) {
  const std::size_t n = pieces.size();
  std::vector<std::size_t> formulas(n + 1, all.formulas.size()), results(n + 1, all.results.size());
  std::size_t decoded = all.decoded.size();
  for (std::size_t k = 0; k < n; ++k) {
    formulas[k + 1] = formulas[k] + pieces[k].formulas.size();
    results[k + 1] = results[k] + pieces[k].results.size();
    decoded += pieces[k].decoded.size();
    all.brackets = all.brackets || pieces[k].brackets;
  }
  all.formulas.resize(formulas[n]);
  all.results.resize(results[n]);
  all.decoded.reserve(decoded);
  core::parallel_for(
      n,
      [&](std::size_t k) {
        const auto base = static_cast<std::uint32_t>(formulas[k]);
        std::copy(pieces[k].formulas.begin(), pieces[k].formulas.end(), all.formulas.begin() + formulas[k]);
        auto out = all.results.begin() + results[k];
        for (const auto& r : pieces[k].results) *out++ = {r.begin, r.end, r.formula + base};
      },
      results[n] * sizeof(SheetFormulas::Result), 1 << 20);
  for (auto& piece : pieces) {
    std::move(piece.decoded.begin(), piece.decoded.end(), std::back_inserter(all.decoded));
    piece = SheetFormulas();
  }
}

void keep_formula_texts(SheetFormulas& formulas) {
  // Into pieces of their own, after those already held.
  SheetFormulas kept;
  for (auto& f : formulas.formulas)
    if (!f.text.empty()) keep_text(kept, f.text);
  std::move(kept.decoded.begin(), kept.decoded.end(), std::back_inserter(formulas.decoded));
}

bool add_window_formula(std::string_view window, std::size_t base, std::string_view prefix, const ScannedCell& cell,
                        SheetFormulas& out) {
  const std::size_t formulas = out.formulas.size(), results = out.results.size();
  if (!scanned_formula(window, prefix, cell, out)) return false;
  for (std::size_t k = results; k < out.results.size(); ++k) {
    out.results[k].begin += base;
    out.results[k].end += base;
  }
  if (out.formulas.size() == formulas) return true;
  // Kept apart from the window, which moves.
  std::string_view& text = out.formulas.back().text;
  if (!text.empty() && text.data() >= window.data() && text.data() < window.data() + window.size()) keep_text(out, text);
  return true;
}

std::expected<SheetFormulas, std::string> sheet_formulas(std::string_view text) {
  SheetFormulas out;
  xml::Reader r(text, xml::Options{.trim_text = false});
  for (;;) {
    auto ev = r.next();
    if (!ev) return std::unexpected(xml_error(ev.error()));
    if (ev->kind == xml::EventKind::Eof) return out;
    if (ev->kind == xml::EventKind::Start && local_name(ev->name) == "sheetData") break;
  }
  const std::size_t data_depth = r.depth(), from = r.position();
  const std::vector<std::string_view> open = r.open_elements();
  const std::string_view prefix = open.back().substr(0, open.back().size() - 9);
  // Rows of the shapes office programs write are read by the row scanner,
  // which passes over all but the cells holding a formula; without any
  // markup but elements, those cells are found by their f tags.
  if (auto found = found_formulas(text, from, prefix)) return std::move(*found);
  if (auto scanned = scanned_formulas(text, from, prefix)) return std::move(*scanned);
  const std::vector<std::size_t> starts = piece_starts(text, from, prefix, 16);
  if (starts.size() > 1) {
    std::vector<SheetFormulas> pieces(starts.size());
    std::vector<std::expected<bool, std::string>> done(starts.size());
    std::vector<std::int64_t> last_rows(starts.size(), -1);
    core::parallel_for(starts.size(), [&](std::size_t k) {
      xml::Reader piece(text, starts[k], open, xml::Options{.trim_text = false});
      done[k] = scan_rows(piece, data_depth, k + 1 < starts.size() ? starts[k + 1] : std::string_view::npos, k == 0,
                          pieces[k], last_rows[k]);
      // An array reaching past its piece has cells in the next: the sheet
      // is then read in one.
      if (done[k] && *done[k] && k + 1 < starts.size())
        for (const auto& f : pieces[k].formulas)
          if (f.kind != SheetFormulas::Formula::Kind::Plain && f.kind != SheetFormulas::Formula::Kind::Shared &&
              f.last_row > last_rows[k])
            done[k] = false;
    });
    if (std::all_of(done.begin(), done.end(), [](const auto& d) { return d && *d; })) {
      return joined(pieces);
    }
  }
  // Read in one, from the start of the rows.
  xml::Reader whole(text, from, open, xml::Options{.trim_text = false});
  std::int64_t last_row = -1;
  PNK_TRY_VOID(scan_rows(whole, data_depth, std::string_view::npos, true, out, last_row));
  return out;
}

std::expected<FormulaBook, std::string> formula_book(const XlsxWorkbook& wb,
                                                     const std::vector<ooxml::ZipEntryChange>& pending, bool tables) {
  std::vector<DefinedName> names;
  if (!wb.workbook_part().empty() && find_part(wb.zip(), wb.workbook_part())) {
    PNK_TRY(const std::string text, part_text(wb, pending, wb.workbook_part()));
    if (text.find("definedName") != std::string::npos) PNK_TRY_VOID(read_names(text, names));
  }
  std::vector<TableArea> areas;
  const auto& parts = wb.sheet_parts();
  for (std::size_t k = 0; tables && k < parts.size(); ++k) {
    if (parts[k].empty()) continue;
    const std::string rels = ooxml::relationships_part(parts[k]);
    if (!find_part(wb.zip(), rels)) continue;
    PNK_TRY(const std::string rels_text, read_zip_part(wb.zip(), rels));
    xml::Reader r(rels_text);
    std::string type, target, mode;
    for (;;) {
      auto ev = r.next();
      if (!ev) return std::unexpected(xml_error(fmt::format("part {}", shown(rels)), ev.error()));
      if (ev->kind == xml::EventKind::Eof) break;
      if ((ev->kind != xml::EventKind::Start && ev->kind != xml::EventKind::Empty) || local_name(ev->name) != "Relationship")
        continue;
      if (!find_attribute(ev->attrs, "Type", type) || !type.ends_with("/table") ||
          !find_attribute(ev->attrs, "Target", target) || (find_attribute(ev->attrs, "TargetMode", mode) && mode == "External"))
        continue;
      const std::string table = resolve_part(parts[k], target);
      if (!find_part(wb.zip(), table)) continue;
      PNK_TRY(const std::string text, part_text(wb, pending, table));
      PNK_TRY(auto area, read_table(text, table, static_cast<std::uint32_t>(k)));
      if (area) areas.push_back(std::move(*area));
    }
  }
  return FormulaBook(wb.sheet_names(), std::move(names), std::move(areas));
}

WrittenOn::WrittenOn(std::uint32_t sheet, std::vector<std::pair<std::uint32_t, std::uint32_t>> cells)
    : sheet_(sheet), cells_(std::move(cells)) {
  std::sort(cells_.begin(), cells_.end());
}

bool WrittenOn::holds(std::uint32_t sheet, std::uint32_t row, std::uint32_t col) const {
  return sheet == sheet_ && std::binary_search(cells_.begin(), cells_.end(), std::pair{row, col});
}

bool WrittenOn::met_by(const CellBox& b, std::uint64_t& left) const {
  if (b.sheet != sheet_) return false;
  for (auto it = std::lower_bound(cells_.begin(), cells_.end(), std::pair{b.r0, 0u}); it != cells_.end() && it->first <= b.r1;
       ++it) {
    if (left == 0) return true;
    --left;
    if (it->second >= b.c0 && it->second <= b.c1) return true;
  }
  return false;
}

StaleScreen::Told StaleScreen::tell(const SheetFormulas::Formula& f, std::optional<std::string_view> text,
                                    std::uint32_t sheet, std::vector<CellBox>& out, std::uint64_t& left) const {
  if (written.holds(sheet, f.row, f.col)) return Told::Clear;
  const std::size_t first = out.size();
  if (f.kind == SheetFormulas::Formula::Kind::Unknown || !text || !book.reads(*text, sheet, f.row, f.col, out)) {
    out.resize(first);
    return Told::Unknown;
  }
  return std::any_of(out.begin() + static_cast<std::ptrdiff_t>(first), out.end(),
                     [&](const CellBox& b) { return written.met_by(b, left); })
             ? Told::ReadsWritten
             : Told::Clear;
}

StaleResults stale_results(const FormulaBook& book, const std::vector<SheetFormulas>& sheets, std::uint32_t written_sheet,
                           const std::vector<std::pair<std::uint32_t, std::uint32_t>>& written) {
  StaleResults out;
  out.spans.resize(sheets.size());
  // The formulas as nodes: the cells each stands for, and the boxes it reads.
  struct Node {
    CellBox at;
    std::uint32_t first = 0, count = 0;
    bool unknown = false, dropped = false;
  };
  std::vector<Node> nodes;
  std::vector<std::vector<std::uint32_t>> node_of(sheets.size());
  const WrittenOn written_on(written_sheet, written);
  const auto& written_sorted = written_on.cells();
  const StaleScreen screen{book, written_on};
  // The formulas are read in stretches side by side, each into nodes and
  // reads of its own, joined in order after.
  constexpr std::uint32_t kStretch = 8192;
  struct Stretch {
    std::uint32_t sheet = 0, from = 0, to = 0;
    std::vector<Node> nodes;
    std::vector<CellBox> reads;
    // Its reads by node, single cells by their cell, sorted.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> cells;
    std::vector<std::pair<CellBox, std::uint32_t>> boxes;
    // Whether a formula of it may lose its result: one that reads a
    // written cell or cannot be told.
    bool may_drop = false;
  };
  std::vector<Stretch> stretches;
  std::vector<std::map<std::uint32_t, std::uint32_t>> masters(sheets.size());
  for (std::uint32_t s = 0; s < sheets.size(); ++s) {
    const auto& formulas = sheets[s].formulas;
    node_of[s].assign(formulas.size(), UINT32_MAX);
    // The first master of each shared formula; a cell before it shares none.
    for (std::uint32_t k = 0; k < formulas.size(); ++k)
      if (formulas[k].kind == SheetFormulas::Formula::Kind::Shared && !formulas[k].text.empty())
        masters[s].emplace(formulas[k].si, k);
    for (std::uint32_t from = 0; from < formulas.size(); from += kStretch)
      stretches.push_back({s, from, static_cast<std::uint32_t>(std::min<std::size_t>(formulas.size(), from + kStretch)), {}, {}, {}, {}, false});
  }
  core::parallel_for(stretches.size(), [&](std::size_t i) {
    Stretch& st = stretches[i];
    const auto& formulas = sheets[st.sheet].formulas;
    std::string shifted;
    std::uint64_t left = std::uint64_t(1) << 20;
    for (std::uint32_t k = st.from; k < st.to; ++k) {
      const auto& f = formulas[k];
      // A written cell's formula goes with it.
      if (written_on.holds(st.sheet, f.row, f.col)) continue;
      Node node{CellBox{st.sheet, f.row, f.col, f.last_row, f.last_col}, static_cast<std::uint32_t>(st.reads.size()), 0,
                false, false};
      std::optional<std::string_view> text = f.text;
      if (f.kind == SheetFormulas::Formula::Kind::Shared && f.text.empty()) {
        auto master = masters[st.sheet].find(f.si);
        if (master == masters[st.sheet].end() || master->second > k) {
          text.reset();
        } else {
          const auto& m = formulas[master->second];
          shifted = shift_formula(m.text, std::int64_t(f.row) - m.row, std::int64_t(f.col) - m.col);
          text = shifted;
        }
      }
      const auto told = screen.tell(f, text, st.sheet, st.reads, left);
      node.unknown = told == StaleScreen::Told::Unknown;
      node.count = static_cast<std::uint32_t>(st.reads.size() - node.first);
      st.may_drop = st.may_drop || told != StaleScreen::Told::Clear;
      node_of[st.sheet][k] = static_cast<std::uint32_t>(st.nodes.size());
      st.nodes.push_back(node);
    }
  });
  // No formula reads a written cell, nor one that could: every result stays.
  if (std::none_of(stretches.begin(), stretches.end(), [](const Stretch& st) { return st.may_drop; })) return out;
  // Joined side by side, each stretch into its place: the nodes, the
  // single cells read (found by their cell) and the larger boxes read
  // (looked through), each stretch's cells sorted on its own.
  std::vector<std::size_t> node_base(stretches.size() + 1);
  for (std::size_t i = 0; i < stretches.size(); ++i) node_base[i + 1] = node_base[i] + stretches[i].nodes.size();
  nodes.resize(node_base.back());
  core::parallel_for(stretches.size(), [&](std::size_t i) {
    Stretch& st = stretches[i];
    const auto base = static_cast<std::uint32_t>(node_base[i]);
    for (std::uint32_t k = st.from; k < st.to; ++k)
      if (node_of[st.sheet][k] != UINT32_MAX) node_of[st.sheet][k] += base;
    std::copy(st.nodes.begin(), st.nodes.end(), nodes.begin() + static_cast<std::ptrdiff_t>(base));
    st.cells.reserve(st.reads.size());
    for (std::uint32_t n = 0; n < st.nodes.size(); ++n)
      for (std::uint32_t b = st.nodes[n].first; b < st.nodes[n].first + st.nodes[n].count; ++b) {
        const CellBox& box = st.reads[b];
        if (box.r0 == box.r1 && box.c0 == box.c1) st.cells.emplace_back(by_row(box.sheet, box.r0, box.c0), base + n);
        else st.boxes.emplace_back(box, base + n);
      }
    if (!std::is_sorted(st.cells.begin(), st.cells.end())) std::sort(st.cells.begin(), st.cells.end());
    st.nodes = {};
    st.reads = {};
  });
  std::vector<std::size_t> cell_base(stretches.size() + 1);
  std::vector<std::pair<CellBox, std::uint32_t>> box_reads;
  bool in_order = true;
  for (std::size_t i = 0; i < stretches.size(); ++i) {
    cell_base[i + 1] = cell_base[i] + stretches[i].cells.size();
    box_reads.insert(box_reads.end(), stretches[i].boxes.begin(), stretches[i].boxes.end());
    stretches[i].boxes = {};
  }
  for (std::size_t i = 1, last = 0; i < stretches.size(); ++i) {
    if (stretches[i].cells.empty()) continue;
    if (!stretches[last].cells.empty() && stretches[i].cells.front() < stretches[last].cells.back()) in_order = false;
    last = i;
  }
  std::vector<std::pair<std::uint64_t, std::uint32_t>> cell_reads(cell_base.back());
  core::parallel_for(stretches.size(), [&](std::size_t i) {
    std::copy(stretches[i].cells.begin(), stretches[i].cells.end(),
              cell_reads.begin() + static_cast<std::ptrdiff_t>(cell_base[i]));
    stretches[i].cells = {};
  });
  // Stretches whose cells come in another order than theirs are sorted as one.
  if (!in_order) std::sort(cell_reads.begin(), cell_reads.end());

  std::vector<CellBox> changed;  // to pass on
  std::vector<CellBox> round;    // passed on to the cells read, still to pass to the boxes read
  auto drop = [&](std::uint32_t k) {
    if (nodes[k].dropped) return;
    nodes[k].dropped = true;
    changed.push_back(nodes[k].at);
  };
  for (const auto& [row, col] : written_sorted) changed.push_back(CellBox{written_sheet, row, col, row, col});
  for (std::uint32_t k = 0; k < nodes.size(); ++k)
    if (nodes[k].unknown) drop(k);
  // Past this many comparisons, what is left counts as reading what changed.
  std::uint64_t budget = std::uint64_t(1) << 27;
  bool spent = false;
  while (!changed.empty() && !spent) {
    while (!changed.empty()) {
      const CellBox c = changed.back();
      changed.pop_back();
      round.push_back(c);
      const auto last = by_row(c.sheet, c.r1, c.c1);
      for (auto it = std::lower_bound(cell_reads.begin(), cell_reads.end(), std::pair{by_row(c.sheet, c.r0, c.c0), 0u});
           it != cell_reads.end() && it->first <= last; ++it) {
        const std::uint32_t col = static_cast<std::uint32_t>(it->first & 0x3FFF);
        if (col >= c.c0 && col <= c.c1) drop(it->second);
        if (budget) --budget;
      }
    }
    // The boxes read against what changed this round: its single cells by
    // column, the rest one by one.
    std::vector<std::uint64_t> points;
    std::vector<CellBox> areas;
    for (const auto& c : round) {
      if (c.r0 == c.r1 && c.c0 == c.c1) points.push_back(by_col(c.sheet, c.c0, c.r0));
      else areas.push_back(c);
    }
    std::sort(points.begin(), points.end());
    round.clear();
    auto hits = [&](const CellBox& b) {
      for (const auto& a : areas)
        if (meet(a, b)) return true;
      budget -= std::min<std::uint64_t>(budget, areas.size());
      auto it = std::lower_bound(points.begin(), points.end(), by_col(b.sheet, b.c0, b.r0));
      while (it != points.end() && (*it >> 34) == b.sheet) {
        const auto col = static_cast<std::uint32_t>((*it >> 20) & 0x3FFF), row = static_cast<std::uint32_t>(*it & 0xFFFFF);
        if (budget) --budget;
        if (col > b.c1) break;
        if (row >= b.r0 && row <= b.r1) return true;
        it = std::lower_bound(it, points.end(), row < b.r0 ? by_col(b.sheet, col, b.r0) : by_col(b.sheet, col + 1, b.r0));
      }
      return false;
    };
    std::erase_if(box_reads, [&](const auto& entry) {
      if (nodes[entry.second].dropped) return true;
      if (!hits(entry.first)) return false;
      drop(entry.second);
      return true;
    });
    if (!budget) spent = true;
  }
  if (spent)
    for (std::uint32_t k = 0; k < nodes.size(); ++k) nodes[k].dropped = true;

  std::vector<bool> listed(nodes.size());
  for (std::uint32_t s = 0; s < sheets.size(); ++s)
    for (const auto& result : sheets[s].results) {
      const std::uint32_t k = node_of[s][result.formula];
      if (k == UINT32_MAX || !nodes[k].dropped) continue;
      out.spans[s].emplace_back(result.begin, result.end);
      ++out.cells;
      if (!listed[k]) {
        out.boxes.push_back(nodes[k].at);
        listed[k] = true;
      }
    }
  std::sort(out.boxes.begin(), out.boxes.end(), [](const CellBox& a, const CellBox& b) {
    return std::tie(a.sheet, a.c0, a.r0, a.c1, a.r1) < std::tie(b.sheet, b.c0, b.r0, b.c1, b.r1);
  });
  std::vector<CellBox> joined;
  for (const auto& b : out.boxes) {
    if (!joined.empty()) {
      CellBox& j = joined.back();
      if (j.sheet == b.sheet && j.c0 == b.c0 && j.c1 == b.c1 && j.r1 + 1 == b.r0) {
        j.r1 = b.r1;
        continue;
      }
    }
    joined.push_back(b);
  }
  out.boxes = std::move(joined);
  return out;
}

}  // namespace pennorak::tools::data
