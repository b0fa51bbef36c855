#include "tools/data/sheet_rows.h"

#include <fmt/format.h>

#include <charconv>
#include <cstring>
#include <system_error>

#include "tools/data/number_format.h"
#include "tools/data/xml_text.h"
#include "util/result.h"
#include "util/unicode.h"

namespace pennorak::tools::data {

constexpr std::uint32_t kMaxRows = 1048576;

std::string part_label(std::string_view part) {
  return part.empty() ? std::string("the sheet part") : fmt::format("part {}", shown(part));
}

bool parse_double(std::string_view s, double& out) {
  s = util::trim_ascii(s, kXmlSpace);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && p == s.data() + s.size();
}

void apply_style(CellValue& value, bool has_s, std::string_view s, const CellStyles* styles) {
  if (!has_s || !styles || styles->date_parts.empty() || value.kind != CellKind::Number) return;
  value.date_parts = style_date_parts(*styles, s);
  if (styles->date1904) value.number = serial_from_1904(value.number, value.date_parts);
}

SharedBudget SharedBudget::of(std::uint64_t part_size, std::string_view part, std::uint64_t taken) {
  const std::uint64_t total = std::min(
      kSharedTextCeiling,
      std::max(kSharedTextFloor, part_size > UINT64_MAX / kSharedTextRatio ? UINT64_MAX : part_size * kSharedTextRatio));
  return {total - std::min(total, taken), total, part};
}

std::expected<void, std::string> SharedBudget::take(std::size_t bytes) {
  if (bytes <= left) {
    left -= bytes;
    return {};
  }
  if (total == kSharedTextCeiling)
    return std::unexpected(fmt::format(
        "the cells of {} take more than {} bytes of text from the shared strings, the most a reading holds; "
        "refusing to read a likely bomb",
        part_label(part), total));
  return std::unexpected(fmt::format(
      "the cells of {} repeat the shared strings past {} bytes of text, {} times the size of the sheets read "
      "and the strings; refusing to read a likely bomb",
      part_label(part), total, kSharedTextRatio));
}

std::expected<CellValue, std::string> cell_value(std::string_view type, bool has_v, bool has_is, std::string& v,
                                                 const std::vector<std::string>& shared, SharedBudget& budget) {
  CellValue value;
  // An empty <v></v> holds no value, whatever the cell's type.
  const bool valued = has_v && !util::trim_ascii(v, kXmlSpace).empty();
  if (type == "s") {
    if (valued) {
      std::uint64_t i = 0;
      auto t = util::trim_ascii(v, kXmlSpace);
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), i);
      if (ec != std::errc() || p != t.data() + t.size() || i >= shared.size())
        return std::unexpected(fmt::format("invalid shared string index: {}", shown(v)));
      PNK_TRY_VOID(budget.take(shared[i].size()));
      value.kind = CellKind::Text;
      value.text = shared[i];
    }
  } else if (type == "inlineStr") {
    if (has_is || has_v) {
      value.kind = CellKind::Text;
      value.text = decode_x_escapes(std::move(v));
    }
  } else if (type == "str" || type == "d") {
    if (has_v) {
      value.kind = CellKind::Text;
      value.text = decode_x_escapes(std::move(v));
    }
  } else if (type == "b") {
    if (valued) {
      value.kind = CellKind::Bool;
      value.boolean = util::trim_ascii(v, kXmlSpace) == "1" || util::trim_ascii(v, kXmlSpace) == "true";
    }
  } else if (type == "e") {
    if (valued) {
      value.kind = CellKind::Error;
      value.text = std::string(util::trim_ascii(v, kXmlSpace));
    }
  } else if (valued) {
    value.kind = CellKind::Number;
    if (!parse_double(v, value.number)) return std::unexpected(fmt::format("invalid number: {}", shown(v)));
  }
  return value;
}

namespace {

// The number of a row from its r attribute, as every reader takes it.
bool row_number(std::string_view r, std::int64_t& number) {
  std::uint32_t rr = 0;
  auto [p, ec] = std::from_chars(r.data(), r.data() + r.size(), rr);
  if (ec != std::errc() || p != r.data() + r.size() || rr == 0 || rr > kMaxRows) return false;
  number = rr - 1;
  return true;
}

// The cells of a scanned row whose number is `number`, each with its
// place: from its r, or else the column after the cell before; on_cell
// (cell, row, col) false, or a place past the last column, stops the walk
// with false. next_col is then the column after the last cell walked.
template <class OnCell>
bool walk_cells(const ScannedRow& sr, std::int64_t number, std::uint32_t& next_col, OnCell&& on_cell) {
  next_col = 0;
  for (const auto& c : sr.cells) {
    std::uint32_t cr = static_cast<std::uint32_t>(number), cc = next_col;
    if (c.has_r ? !parse_cell_ref(c.r, cr, cc) : cc >= kMaxCols) return false;
    next_col = cc + 1;
    if (!on_cell(c, cr, cc)) return false;
  }
  return true;
}

// Whether a number written so is the text number_text gives for it, and
// so can be kept as written: at most 15 significant digits (which a double
// holds exactly), no leading zero, no trailing zero after a point, and
// from 1e-7 on, where no exponent is written.
bool shortest_number_text(std::string_view v) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t i = v.starts_with('-') ? 1 : 0, significant = 0;
  const std::size_t n = v.size();
  if (i == n || !digit(v[i])) return false;
  const bool below_one = v[i] == '0';
  if (below_one) ++i;
  else
    for (; i < n && digit(v[i]); ++i) ++significant;
  if (i < n) {
    if (v[i] != '.' || ++i == n || v.back() == '0') return false;
    std::size_t zeros = 0;
    for (; i < n && digit(v[i]); ++i) {
      if (below_one && significant == 0 && v[i] == '0') ++zeros;
      else ++significant;
    }
    if (i != n || zeros > 6) return false;
  }
  return significant <= 15;
}

// Whether an inline string's text reads as written: no reference to
// decode (&...; or _xHHHH_), no line end the parser would turn, no
// whitespace at its ends, not empty, and within what a cell holds.
bool plain_inline_text(std::string_view v) {
  if (v.empty() || v.size() > kMaxCellText) return false;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n'; };
  if (space(v.front()) || space(v.back())) return false;
  return v.find_first_of("&\r") == std::string_view::npos && v.find("_x") == std::string_view::npos;
}

// A cell as the quick way takes it, from its t (has_t), whether its style
// may move a date and its <v> text as written ("" for none), into out: a
// shared string, or a number kept as written; nothing for no value; false
// for any other.
bool quick_cell(bool has_t, std::string_view t, bool has_s, std::string_view s, bool styles_move, std::string_view v,
                std::uint32_t row, std::uint32_t col, const std::vector<std::string>& shared, std::uint64_t& taken,
                std::vector<RowText>& out) {
  const bool shared_string = has_t && t == "s";
  if (has_t && !shared_string && t != "n") return false;
  if (v.empty()) return true;  // no value
  if (!shared_string) {
    if ((has_s && styles_move) || !shortest_number_text(v)) return false;
    out.push_back({row, col, v, s, true, has_s});
    return true;
  }
  std::uint64_t i = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), i);
  if (ec != std::errc() || p != v.data() + v.size() || i >= shared.size() || shared[i].size() > kMaxCellText)
    return false;
  taken += shared[i].size();
  out.push_back({row, col, shared[i], s, false, has_s});
  return true;
}

}  // namespace

std::size_t past_space(std::string_view s, std::size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\r' || s[i] == '\t')) ++i;
  return i;
}

RowReader::RowReader(std::string_view text, std::string_view prefix, const std::vector<std::string>& shared,
                     const CellStyles* styles, bool quick)
    : text_(text),
      prefix_(prefix),
      shared_(shared),
      styles_(styles),
      quick_(quick),
      // A 1904 workbook's dates are moved to the 1900 base: the numbers of
      // cells with a style change, which the quick way leaves alone.
      styles_move_(styles && styles->date1904 && !styles->date_parts.empty()),
      scanner_(text, prefix) {}

bool RowReader::read(std::size_t at, std::int64_t previous, SharedBudget& budget, RowRead& out, bool want_cells) {
  if (quick_ && want_cells && prefix_.empty() && read_plain(at, budget, out)) return true;
  if (!scanner_.scan_row(at, scanned_)) return false;
  out.end = scanned_.end;
  if (quick_ && want_cells && read_scanned_quick(budget, out)) return true;
  return read_reference(previous, want_cells, budget, out);
}

CellValue RowReader::value_of(const RowText& cell) const {
  CellValue value;
  if (cell.number) {
    value.kind = CellKind::Number;
    parse_double(cell.text, value.number);
    apply_style(value, cell.has_s, cell.s, styles_);
  } else {
    value.kind = CellKind::Text;
    value.text = std::string(cell.text);
  }
  return value;
}

bool RowReader::read_reference(std::int64_t previous, bool want_cells, SharedBudget& budget, RowRead& out) {
  const ScannedRow& sr = scanned_;
  // Taken from only for a row read whole: one the tokenizer reads again
  // counts once.
  SharedBudget row_budget = budget;
  out.quick = false;
  if (sr.has_r ? !row_number(sr.r, out.number) : previous == kStated) return false;
  if (!sr.has_r) out.number = previous + 1;
  out.cells.clear();
  const bool read = walk_cells(sr, out.number, out.next_col, [&](const ScannedCell& c, std::uint32_t cr, std::uint32_t cc) {
    if (!want_cells || c.empty_tag) return true;
    v_.clear();
    for (std::uint32_t k = 0; k < c.piece_count; ++k)
      if (!append_text(sr.pieces[c.first_piece + k], v_)) return false;
    auto value = cell_value(c.has_t ? c.t : std::string_view(), c.has_v, c.has_is, v_, shared_, row_budget);
    if (!value || (value->kind == CellKind::Text && cell_text_too_long(value->text, cr, cc))) return false;
    apply_style(*value, c.has_s, c.s, styles_);
    if (value->kind != CellKind::Empty) out.cells.push_back({cr, cc, std::move(*value)});
    return true;
  });
  if (!read) return false;
  budget = row_budget;
  return true;
}

// The cells of the scanned row where each is a shared string or a number
// kept as written (or holds nothing); false for any other row, or any
// fault, which the reference then reads (and refuses in its own words).
bool RowReader::read_scanned_quick(SharedBudget& budget, RowRead& out) {
  const ScannedRow& sr = scanned_;
  if (!sr.has_r || !row_number(sr.r, out.number)) return false;
  std::uint64_t taken = 0;
  out.texts.clear();
  out.quick = true;
  const bool read = walk_cells(sr, out.number, out.next_col, [&](const ScannedCell& c, std::uint32_t cr, std::uint32_t cc) {
    if (c.empty_tag) return true;
    if (c.has_is || c.piece_count > 1) return false;
    const std::string_view v = c.piece_count ? sr.pieces[c.first_piece] : std::string_view();
    return quick_cell(c.has_t, c.t, c.has_s, c.s, styles_move_, v, cr, cc, shared_, taken, out.texts);
  });
  return read && budget.take(taken).has_value();
}

// A row in the shape spreadsheet programs write, read straight from the
// text without the scanner: <row r="N" ...>, then cells <c r="REF"[ s="N"]
// [ t="s"|"n"]> holding one <v> or nothing, or t="inlineStr" holding one
// plain <is><t>, then </row>, with whitespace
// between the elements or none. False for any other shape, or any fault,
// which the scanner then reads; a row read here is one the scanner reads
// alike.
bool RowReader::read_plain(std::size_t at, SharedBudget& budget, RowRead& out) {
  const std::string_view s = text_;
  const std::size_t n = s.size();
  // Words of a known length, compared in place.
  auto starts = [&]<std::size_t N>(std::size_t i, const char (&word)[N]) {
    // memcmp of a known length compiles to a compare or two.
    return i <= n && n - i >= N - 1 && std::memcmp(s.data() + i, word, N - 1) == 0;
  };
  // Whitespace between elements, as a pretty-printed sheet has it.
  auto skip_space = [&](std::size_t& i) { i = past_space(s, i); };
  // The next c from i; the gaps are mostly a few bytes.
  auto next = [&](std::size_t i, char c) {
    for (; i < n; ++i)
      if (s[i] == c) return i;
    return std::string_view::npos;
  };
  // A quoted value from i (just past its opening quote) to its closing
  // quote; i then stands past that quote.
  auto quoted = [&](std::size_t& i, std::string_view& value) {
    const std::size_t close = next(i, '"');
    if (close == std::string_view::npos) return false;
    value = s.substr(i, close - i);
    i = close + 1;
    return true;
  };
  if (!starts(at, "<row ")) return false;
  std::size_t i = at + 5;
  std::string_view r;
  bool has_r = false;
  for (;;) {
    const std::size_t name = i;
    while (i < n && s[i] != '=' && s[i] != ' ' && s[i] != '>' && s[i] != '/' && s[i] != '<' && s[i] != '"' &&
           s[i] != '\'')
      ++i;
    if (i == name || !starts(i, "=\"")) return false;
    const std::string_view attr = s.substr(name, i - name);
    i += 2;
    std::string_view value;
    if (!quoted(i, value)) return false;
    if (attr == "r" && !has_r) has_r = true, r = value;
    if (starts(i, ">")) {
      ++i;
      break;
    }
    if (!starts(i, " ")) return false;
    ++i;
  }
  if (!has_r || !row_number(r, out.number)) return false;
  std::uint64_t taken = 0;
  out.next_col = 0;
  out.texts.clear();
  out.quick = true;
  for (;;) {
    skip_space(i);
    if (starts(i, "</row>")) {
      out.end = i + 6;
      break;
    }
    if (out.texts.size() == kMaxRowCells || !starts(i, "<c r=\"")) return false;
    i += 6;
    std::string_view ref, t, style;
    bool has_t = false, has_s = false;
    if (!quoted(i, ref)) return false;
    for (;;) {
      if (starts(i, " t=\"") && !has_t) {
        i += 4;
        if (!quoted(i, t)) return false;
        has_t = true;
      } else if (starts(i, " s=\"") && !has_s) {
        i += 4;
        if (!quoted(i, style)) return false;
        has_s = true;
      } else {
        break;
      }
    }
    std::uint32_t cr = static_cast<std::uint32_t>(out.number), cc = 0;
    if (!parse_cell_ref(ref, cr, cc)) return false;
    out.next_col = cc + 1;
    std::string_view v;
    bool inline_text = false;
    if (starts(i, "/>")) {
      i += 2;
    } else if (starts(i, ">")) {
      ++i;
      skip_space(i);
      if (has_t && t == "inlineStr") {
        // <is><t>TEXT</t></is>, as writers of large sheets put texts.
        if (starts(i, "<is><t>")) i += 7;
        else if (starts(i, "<is><t xml:space=\"preserve\">")) i += 28;
        else return false;
        const std::size_t lt = next(i, '<');
        if (lt == std::string_view::npos || !starts(lt, "</t></is>")) return false;
        v = s.substr(i, lt - i);
        if (!plain_inline_text(v)) return false;
        inline_text = true;
        i = lt + 9;
        skip_space(i);
      } else if (starts(i, "<v>")) {
        i += 3;
        const std::size_t lt = next(i, '<');
        if (lt == std::string_view::npos || !starts(lt, "</v>")) return false;
        v = s.substr(i, lt - i);
        i = lt + 4;
        skip_space(i);
      }
      if (!starts(i, "</c>")) return false;
      i += 4;
    } else {
      return false;
    }
    if (inline_text) out.texts.push_back({cr, cc, v, style, false, has_s});
    else if (!quick_cell(has_t, t, has_s, style, styles_move_, v, cr, cc, shared_, taken, out.texts)) return false;
  }
  return budget.take(taken).has_value();
}

}  // namespace pennorak::tools::data
