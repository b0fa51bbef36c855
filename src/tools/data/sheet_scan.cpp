#include "tools/data/sheet_scan.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <vector>

#include "tools/data/xml_text.h"
#include "core/work_pool.h"
#include "util/unicode.h"
#include "util/xml.h"

namespace pennorak::tools::data {
namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Offset of the next c from i, or npos. The gaps between markup are mostly
// a few bytes: those are looked through here, longer ones by memchr.
std::size_t find_char(std::string_view s, std::size_t i, char c) {
  const std::size_t n = s.size();
  for (std::size_t stop = std::min(n, i + 24); i < stop; ++i)
    if (s[i] == c) return i;
  if (i >= n) return std::string_view::npos;
  const void* at = std::memchr(s.data() + i, c, n - i);
  return at ? static_cast<std::size_t>(static_cast<const char*>(at) - s.data()) : std::string_view::npos;
}

// The attributes of a start tag from i (just past its name) to its end,
// each given to on_attr; i then stands past the tag. False on any shape
// the attribute reader would flag (or read otherwise): a name without
// '=' right after it, an unquoted or unclosed value, no space between
// attributes, a '<', '>' or '/' in a name.
template <class OnAttr>
bool read_attrs(std::string_view s, std::size_t& i, std::string_view& attrs, bool& empty, OnAttr&& on_attr) {
  const std::size_t n = s.size(), from = i;
  for (;;) {
    const std::size_t ws_start = i;
    while (i < n && is_ws(s[i])) ++i;
    if (i >= n) return false;
    const char c = s[i];
    if (c == '>') {
      attrs = s.substr(from, i - from);
      empty = false;
      ++i;
      return true;
    }
    if (c == '/') {
      if (i + 1 >= n || s[i + 1] != '>') return false;
      attrs = s.substr(from, i - from);
      empty = true;
      i += 2;
      return true;
    }
    if (i == ws_start) return false;
    const std::size_t name_start = i;
    while (i < n && !is_ws(s[i]) && s[i] != '=' && s[i] != '"' && s[i] != '\'' && s[i] != '>' && s[i] != '/' &&
           s[i] != '<')
      ++i;
    if (i == name_start || i + 1 >= n || s[i] != '=') return false;
    const std::string_view name = s.substr(name_start, i - name_start);
    const char quote = s[++i];
    if (quote != '"' && quote != '\'') return false;
    const std::size_t stop = find_char(s, i + 1, quote);
    if (stop == std::string_view::npos) return false;
    on_attr(name, s.substr(i + 1, stop - i - 1));
    i = stop + 1;
  }
}

// Whether the bytes at p are word (the caller knows they are there).
bool same(const char* p, std::string_view word) {
  for (std::size_t k = 0; k < word.size(); ++k)
    if (p[k] != word[k]) return false;
  return true;
}

bool has_amp(std::string_view s) {
  for (char c : s)
    if (c == '&') return true;
  return false;
}

std::size_t next_lt(std::string_view s, std::size_t i) { return find_char(s, i, '<'); }

// The first row start tag (open, "<row" with its prefix) at or after from,
// or an open at the text's very end that more text may make one; npos for
// neither.
std::size_t row_tag_from(std::string_view text, std::string_view open, std::size_t from) {
  std::size_t at = text.find(open, from);
  while (at != std::string_view::npos && at + open.size() < text.size()) {
    const char after = text[at + open.size()];
    if (is_ws(after) || after == '>' || after == '/') return at;
    at = text.find(open, at + 1);
  }
  return at;
}

}  // namespace

std::size_t next_row_tag(std::string_view text, std::size_t at, std::string_view open) {
  const std::size_t found = row_tag_from(text, open, at);
  return found != std::string_view::npos && found + open.size() < text.size() ? found : std::string_view::npos;
}

std::vector<std::size_t> row_starts(std::string_view text, std::size_t from, std::string_view prefix,
                                    std::size_t count) {
  const std::string open = fmt::format("<{}row", prefix);
  std::vector<std::size_t> starts{from};
  for (std::size_t k = 1; k < count; ++k) {
    const std::size_t at = next_row_tag(text, std::max(from + k * ((text.size() - from) / count), starts.back() + 1), open);
    if (at == std::string_view::npos) break;
    starts.push_back(at);
  }
  return starts;
}

// Inline: called for every element of every row, never through the module's table.
inline bool SheetRowScanner::name_at(std::size_t& i, std::string_view local) const {
  const std::string_view s = text_;
  const std::size_t n = prefix_.size() + local.size();
  if (i + n >= s.size() || !same(s.data() + i, prefix_) || !same(s.data() + i + prefix_.size(), local)) return false;
  const char after = s[i + n];
  if (!is_ws(after) && after != '>' && after != '/') return false;
  i += n;
  return true;
}

inline bool SheetRowScanner::end_tag_at(std::size_t& i, std::string_view local) const {
  const std::string_view s = text_;
  const std::size_t n = prefix_.size() + local.size();
  if (i + 2 + n >= s.size() || s[i] != '<' || s[i + 1] != '/' || !same(s.data() + i + 2, prefix_) ||
      !same(s.data() + i + 2 + prefix_.size(), local))
    return false;
  std::size_t j = i + 2 + n;
  while (j < s.size() && is_ws(s[j])) ++j;
  if (j >= s.size() || s[j] != '>') return false;
  i = j + 1;
  return true;
}

bool SheetRowScanner::scan_cell(std::size_t at, ScannedRow& row) const {
  std::size_t i = at;
  return at < text_.size() && text_[at] == '<' && cell_at(i, row);
}

// Inline: called for every cell of every row.
inline bool SheetRowScanner::cell_at(std::size_t& i, ScannedRow& row) const {
  const std::string_view s = text_;
  // The text of an element with no child elements up to its end tag; the
  // text itself is read by no one here, so any '<' ends it.
  auto text_then_end = [&](std::string_view local, std::string_view* text) {
    std::size_t lt = next_lt(s, i);
    if (lt == std::string_view::npos) return false;
    if (text) *text = s.substr(i, lt - i);
    i = lt;
    return end_tag_at(i, local);
  };
  auto add_piece = [&](ScannedCell& cell, std::string_view text) {
    if (text.empty()) return;
    if (cell.piece_count == 0) cell.first_piece = static_cast<std::uint32_t>(row.pieces.size());
    row.pieces.push_back(text);
    ++cell.piece_count;
  };
  // Built in place: a copy of it just written costs more than the scan.
  ScannedCell& cell = row.cells.emplace_back(i);
  ++i;
  if (!name_at(i, "c")) return false;
  std::string_view attrs;
  if (!read_attrs(s, i, attrs, cell.empty_tag, [&](std::string_view name, std::string_view value) {
        if (name.size() != 1) return;
        if (name[0] == 'r' && !cell.has_r) cell.has_r = true, cell.r = value;
        else if (name[0] == 't' && !cell.has_t) cell.has_t = true, cell.t = value;
        else if (name[0] == 's' && !cell.has_s) cell.has_s = true, cell.s = value;
      }))
    return false;
  if (has_amp(cell.r) || has_amp(cell.t)) return false;
  while (!cell.empty_tag) {
    i = next_lt(s, i);
    if (i == std::string_view::npos) return false;
    if (end_tag_at(i, "c")) break;
    std::size_t j = i + 1;
    bool empty = false;
    std::string_view ignored;
    auto no_attrs = [](std::string_view, std::string_view) {};
    if (name_at(j, "v")) {
      i = j;
      if (!read_attrs(s, i, ignored, empty, no_attrs)) return false;
      if (empty) continue;
      cell.has_v = true;
      std::string_view text;
      if (!text_then_end("v", &text)) return false;
      add_piece(cell, text);
    } else if (name_at(j, "f")) {
      i = j;
      if (!read_attrs(s, i, ignored, empty, no_attrs)) return false;
      if (!cell.has_f) cell.f_attrs = ignored;
      cell.has_f = true;
      if (!empty && !text_then_end("f", nullptr)) return false;
    } else if (name_at(j, "is")) {
      i = j;
      if (!read_attrs(s, i, ignored, empty, no_attrs)) return false;
      cell.has_is = true;
      while (!empty) {
        i = next_lt(s, i);
        if (i == std::string_view::npos) return false;
        if (end_tag_at(i, "is")) break;
        std::size_t k = i + 1;
        if (!name_at(k, "t")) return false;
        i = k;
        bool t_empty = false;
        if (!read_attrs(s, i, ignored, t_empty, no_attrs)) return false;
        if (t_empty) continue;
        std::string_view text;
        if (!text_then_end("t", &text)) return false;
        add_piece(cell, text);
      }
    } else {
      return false;
    }
  }
  cell.end = i;
  return true;
}

bool SheetRowScanner::scan_row(std::size_t at, ScannedRow& row) const {
  const std::string_view s = text_;
  row.cells.clear();
  row.pieces.clear();
  row.begin = at;
  row.has_r = false;
  std::size_t i = at + 1;
  if (at >= s.size() || s[at] != '<' || !name_at(i, "row")) return false;
  row.name = s.substr(at + 1, i - at - 1);
  bool ok = true;
  if (!read_attrs(s, i, row.attrs, row.empty_tag, [&](std::string_view name, std::string_view value) {
        if (name == "r" && !row.has_r) {
          row.has_r = true;
          row.r = value;
          if (has_amp(value)) ok = false;
        }
      }) ||
      !ok)
    return false;
  if (row.empty_tag) {
    row.end = i;
    return true;
  }
  for (;;) {
    i = next_lt(s, i);
    if (i == std::string_view::npos) return false;
    if (end_tag_at(i, "row")) {
      row.end = i;
      return true;
    }
    if (row.cells.size() == kMaxRowCells || !cell_at(i, row)) return false;
  }
}

std::size_t row_start_at(const ReadyText& text, std::size_t at, std::string_view prefix) {
  const std::string open = fmt::format("<{}row", prefix);
  const std::size_t size = text.whole().size();
  std::size_t need = at + (64 << 10);
  for (;;) {
    const std::string_view ready = text.at_least(need);
    const std::size_t found = row_tag_from(ready, open, at);
    if (found != std::string_view::npos && found + open.size() < ready.size()) return found;
    // Undecided only where more may come.
    if (ready.size() == size || ready.size() < std::min(need, size)) return std::string_view::npos;
    at = found != std::string_view::npos ? found : std::max(at, ready.size() - std::min(ready.size(), open.size()));
    need = ready.size() + (64 << 10);
  }
}

void SharedIndexes::add(const ScannedRow& row) {
  for (const auto& c : row.cells) {
    if (!c.has_t || c.t != "s" || !c.has_v || (c.piece_count == 0 && !c.has_is)) continue;
    ++cells;
    if (c.has_is || c.piece_count != 1) {
      unread = true;
      continue;
    }
    std::string_view v = row.pieces[c.first_piece];
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t' || v.front() == '\r' || v.front() == '\n')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n')) v.remove_suffix(1);
    if (v.empty()) continue;  // no value, as readers take it
    std::uint64_t i = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), i);
    if (ec != std::errc() || p != v.data() + v.size() || i == UINT64_MAX) unread = true;
    else end = std::max(end, i + 1);
  }
}

void SharedIndexes::join(const SharedIndexes& other) {
  end = std::max(end, other.end);
  cells += other.cells;
  unread = unread || other.unread;
}

namespace {

// The numbers of a run of rows in the order met: a row stating none takes
// the one after the row before. Runs read apart are joined in order.
struct RowRun {
  std::uint64_t lead = 0;  // rows before the first one stating its number
  bool any = false;        // a row stating its number met
  std::int64_t first = 0, last = 0;
  bool ok = true;          // each number above the one before
  std::size_t starts = 0;  // of the row starts looked for, those met

  void add(bool has_r, std::string_view r, std::size_t begin, const std::vector<std::size_t>& looked_for) {
    if (!looked_for.empty() && std::binary_search(looked_for.begin(), looked_for.end(), begin)) ++starts;
    if (!has_r) {
      if (any) ++last;
      else ++lead;
      return;
    }
    std::uint32_t v = 0;
    auto [p, ec] = std::from_chars(r.data(), r.data() + r.size(), v);
    if (ec != std::errc() || p != r.data() + r.size() || v == 0) {
      ok = false;
      return;
    }
    const std::int64_t n = std::int64_t(v) - 1;
    if (any && n <= last) ok = false;
    if (!any) any = true, first = n;
    last = n;
  }
};

struct RowNumbering {
  std::int64_t last = -1;
  bool ok = true;
  std::size_t starts = 0;

  void join(const RowRun& run) {
    ok = ok && run.ok;
    starts += run.starts;
    if (!run.any) {
      last += static_cast<std::int64_t>(run.lead);
      return;
    }
    if (run.first <= last + static_cast<std::int64_t>(run.lead)) ok = false;
    last = run.last;
  }
};

// The rows from `from` on read by the scanner on several threads, a
// stretch each; the offset up to which they read as reading them one after
// another would (from itself when the text is small or nothing joins up).
// The stretches read are joined into numbering; a character reference
// fault among them goes to fault.
std::size_t scan_rows_parallel(std::string_view text, std::size_t from, std::string_view prefix,
                               const std::vector<std::size_t>& looked_for, RowNumbering& numbering,
                               std::optional<std::string>& fault, SharedIndexes& shared) {
  constexpr std::size_t kStretchBytes = 128 << 10;
  // More stretches than threads: one slow thread holds the others up less.
  const std::size_t count = std::min<std::size_t>(64, (text.size() - from) / kStretchBytes);
  if (count < 2) return from;
  const auto starts = row_starts(text, from, prefix, count);
  const std::size_t n = starts.size();
  if (n < 2) return from;
  std::vector<std::size_t> stops(n, std::string_view::npos);
  std::vector<RowRun> runs(n);
  std::vector<SharedIndexes> indexes(n);
  std::vector<std::optional<std::string>> faults(n);
  auto scan = [&](std::size_t k) {
    const std::size_t limit = k + 1 < n ? starts[k + 1] : text.size();
    SheetRowScanner scanner(text, prefix);
    ScannedRow row;
    try {
      stops[k] = scanner.scan_rows(starts[k], row, [&](const ScannedRow& r) {
        if (r.begin >= limit) return false;
        runs[k].add(r.has_r, r.r, r.begin, looked_for);
        indexes[k].add(r);
        return true;
      });
      // Rows the scanner takes hold no comment or CDATA: every "&#" in them
      // begins a reference.
      faults[k] = char_reference_fault(text.substr(starts[k], stops[k] - starts[k]));
    } catch (const std::exception&) {
      stops[k] = std::string_view::npos;
    }
  };
  core::parallel_for(n, scan);
  // A stretch counts when the one before ends right where it begins.
  std::size_t reached = from;
  for (std::size_t k = 0; k < n; ++k) {
    if (stops[k] == std::string_view::npos || (k > 0 && text.find('<', reached) != starts[k])) break;
    if (faults[k] && !fault) fault = std::move(faults[k]);
    numbering.join(runs[k]);
    shared.join(indexes[k]);
    reached = stops[k];
  }
  return reached;
}

// xml_char_fault of a large text, looked for in pieces side by side; each
// piece begins where a character does (a byte that continues none).
std::optional<util::XmlCharFault> char_fault_in_pieces(std::string_view text) {
  constexpr std::size_t kPieceBytes = 1 << 20;
  const std::size_t count = std::min<std::size_t>(64, text.size() / kPieceBytes);
  if (count < 2) return util::xml_char_fault(text);
  const auto starts = util::utf8_piece_starts(text, count);
  std::vector<std::optional<util::XmlCharFault>> faults(starts.size());
  core::parallel_for(starts.size(), [&](std::size_t k) {
    const std::size_t end = k + 1 < starts.size() ? starts[k + 1] : text.size();
    if ((faults[k] = util::xml_char_fault(text.substr(starts[k], end - starts[k])))) faults[k]->offset += starts[k];
  });
  for (auto& f : faults)
    if (f) return f;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> sheet_parse_error(std::string_view text, SheetRowsCheck* check) {
  namespace xml = util::xml;
  static const std::vector<std::size_t> kNone;
  const std::vector<std::size_t>& looked_for = check ? check->row_starts : kNone;
  xml::Reader r(text, {.trim_text = false});
  std::optional<SheetRowScanner> scanner;
  std::size_t data_depth = 0;
  bool in_data = false;
  ScannedRow row;
  RowNumbering numbering;
  RowRun rest;
  SharedIndexes shared;
  std::optional<std::string> reference;
  auto take = [&](const ScannedRow& sr) {
    rest.add(sr.has_r, sr.r, sr.begin, looked_for);
    shared.add(sr);
    return true;
  };
  auto scan_from = [&](std::size_t at) {
    const std::size_t stop = scanner->scan_rows(at, row, take);
    if (!reference) reference = char_reference_fault(text.substr(at, stop - at));
    r.skip_to(stop);
  };
  auto referenced = [&] {
    if (check) check->reference = true;
    return reference;
  };
  std::string attr;
  for (;;) {
    auto ev = r.next();
    if (!ev) return fmt::format("XML error at byte {}: {}", ev.error().offset, ev.error().message);
    if (ev->kind == xml::EventKind::Eof) {
      // The tokenizer takes any byte as text: what XML cannot hold is looked for here.
      if (auto fault = char_fault_in_pieces(text))
        return fmt::format("XML error at byte {}: {} is not allowed in XML", fault->offset, fault->what());
      if (reference) return referenced();
      if (check) {
        numbering.join(rest);
        check->in_order = numbering.ok;
        check->starts_found = numbering.starts == looked_for.size();
        check->shared_index_end = shared.end;
        check->shared_cells = shared.cells;
        check->shared_index_unread = shared.unread;
      }
      return std::nullopt;
    }
    const bool start = ev->kind == xml::EventKind::Start, empty = ev->kind == xml::EventKind::Empty;
    if (!reference && (start || empty) && ev->attrs.find("&#") != std::string_view::npos)
      reference = char_reference_fault(ev->attrs);
    if (!reference && ev->kind == xml::EventKind::Text && ev->content.find("&#") != std::string_view::npos)
      reference = char_reference_fault(ev->content);
    if (start && !scanner && local_name(ev->name) == "sheetData") {
      const std::string_view prefix = ev->name.substr(0, ev->name.size() - 9);
      scanner.emplace(text, prefix);
      data_depth = r.depth();
      in_data = true;
      scan_from(scan_rows_parallel(text, ev->end, prefix, looked_for, numbering, reference, shared));
    } else if (in_data && ev->kind == xml::EventKind::End && r.depth() + 1 == data_depth) {
      in_data = false;
    } else if (in_data && (start || empty) && r.depth() == data_depth + (start ? 1 : 0) &&
               local_name(ev->name) == "row") {
      const bool has_r = find_attribute(ev->attrs, "r", attr);
      rest.add(has_r, attr, ev->begin, looked_for);
      shared.unread = true;
      if (empty) scan_from(ev->end);
    } else if (in_data && ev->kind == xml::EventKind::End && r.depth() == data_depth && local_name(ev->name) == "row") {
      scan_from(ev->end);
    }
  }
}

}  // namespace pennorak::tools::data
