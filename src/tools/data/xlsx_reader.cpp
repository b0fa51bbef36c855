#include "tools/data/xlsx_reader.h"

#include <fmt/format.h>

#include <charconv>
#include <cstring>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <type_traits>
#include <unordered_map>

#include "core/work_pool.h"
#include "tools/data/part_inflate.h"
#include "tools/data/number_format.h"
#include "tools/data/released_text.h"
#include "tools/data/sheet_rows.h"
#include "tools/data/sheet_scan.h"
#include "tools/data/sheet_text.h"
#include "tools/data/xml_text.h"
#include "tools/ooxml/main_part.h"
#include "util/charset.h"
#include "util/result.h"
#include "util/unicode.h"
#include "util/xml.h"

namespace pennorak::tools::data {
namespace {

namespace xml = util::xml;

constexpr std::uint32_t kMaxRows = 1048576;
// The shortest markup of a cell holding a value: <c><v>1</v></c>.
constexpr std::uint64_t kMinCellMarkup = 15;

std::string xml_error(const xml::Error& e) { return fmt::format("XML error at byte {}: {}", e.offset, shown(e.message)); }




struct Relationship {
  std::string id, type, target;
};

std::expected<std::vector<Relationship>, std::string> read_rels(const ooxml::ZipReader& zip, std::string_view part) {
  std::vector<Relationship> out;
  const std::string rels_name = ooxml::relationships_part(part);
  if (!find_part(zip, rels_name)) return out;
  auto text = read_zip_part(zip, rels_name);
  if (!text) return std::unexpected(text.error());
  xml::Reader r(*text);
  for (;;) {
    auto ev = r.next();
    if (!ev) return std::unexpected(xml_error(ev.error()));
    if (ev->kind == xml::EventKind::Eof) break;
    if ((ev->kind == xml::EventKind::Start || ev->kind == xml::EventKind::Empty) && local_name(ev->name) == "Relationship") {
      Relationship rel;
      find_attribute(ev->attrs, "Id", rel.id);
      find_attribute(ev->attrs, "Type", rel.type);
      find_attribute(ev->attrs, "Target", rel.target);
      out.push_back(std::move(rel));
    }
  }
  return out;
}

bool ends_with_type(std::string_view type, std::string_view tail) {
  return type.size() > tail.size() && type.ends_with(tail) && type[type.size() - tail.size() - 1] == '/';
}

// Text of <t> elements below the current element until its end tag,
// skipping phonetic runs. The reader stands just after the start tag.
template <class Reader>
std::expected<void, std::string> collect_string_item(Reader& r, std::string& out) {
  std::size_t base = r.depth();
  bool in_t = false;
  std::size_t skip_depth = 0;  // inside rPh when non-zero
  for (;;) {
    auto ev = r.next();
    if (!ev) return std::unexpected(xml_error(ev.error()));
    switch (ev->kind) {
      case xml::EventKind::Start: {
        auto n = local_name(ev->name);
        if (!skip_depth && (n == "rPh" || n == "phoneticPr")) skip_depth = r.depth();
        else if (!skip_depth && n == "t") in_t = true;
        break;
      }
      case xml::EventKind::End:
        if (skip_depth && r.depth() < skip_depth) skip_depth = 0;
        if (local_name(ev->name) == "t") in_t = false;
        if (r.depth() < base) return {};
        break;
      case xml::EventKind::Text:
        if (in_t && !skip_depth && !append_text(ev->content, out))
          return std::unexpected(char_reference_fault(ev->content).value_or("invalid reference in text"));
        break;
      case xml::EventKind::CData:
        if (in_t && !skip_depth) out.append(ev->content);
        break;
      case xml::EventKind::Eof: return std::unexpected("unexpected end of XML");
      default: break;
    }
  }
}

// The bytes a shared string's text takes once its escapes are decoded:
// only an escape makes it shorter than read.
std::uint64_t decoded_size(const std::string& text) {
  return text.find("_x") == std::string::npos ? text.size() : decode_x_escapes(text).size();
}

// The shared strings into out, or only read through when out is null.
// With count, how many strings there are; with longest, the bytes of the
// longest (found without keeping them).
std::expected<void, std::string> read_shared_strings_text(std::string_view text, std::vector<std::string>* out,
                                                          std::uint64_t* count = nullptr,
                                                          std::uint64_t* longest = nullptr) {
  xml::Reader r(text, {.trim_text = false});
  std::string s;
  for (;;) {
    auto ev = r.next();
    if (!ev) return std::unexpected(xml_error(ev.error()));
    if (ev->kind == xml::EventKind::Eof) break;
    if (count && (ev->kind == xml::EventKind::Empty || ev->kind == xml::EventKind::Start) && local_name(ev->name) == "si")
      ++*count;
    if (ev->kind == xml::EventKind::Empty && local_name(ev->name) == "si" && out) out->emplace_back();
    if (ev->kind == xml::EventKind::Start && local_name(ev->name) == "si") {
      s.clear();
      auto done = collect_string_item(r, s);
      if (!done) return std::unexpected(done.error());
      if (out) {
        out->push_back(decode_x_escapes(std::move(s)));
        if (longest) *longest = std::max<std::uint64_t>(*longest, out->back().size());
      } else if (longest) {
        *longest = std::max(*longest, decoded_size(s));
      }
    }
  }
  return {};
}

// The shared strings part read through a window as it inflates, as
// read_shared_strings_text reads it whole: how many strings there are and
// the bytes of the longest. Nothing for a small part, one not in UTF-8 or
// one whose reading finds a fault: it is read whole then (for the fault's
// words).
std::optional<std::pair<std::uint64_t, std::uint64_t>> shared_strings_counted(const ooxml::ZipReader& zip,
                                                                              std::uint64_t index) {
  constexpr std::uint64_t kWindowFrom = 1 << 20;
  const auto info = zip.info(index);
  if (!info || info->size < kWindowFrom) return std::nullopt;
  auto pieces = ooxml::PackedPieces::from(zip, index);
  if (!pieces || !*pieces) return std::nullopt;
  ooxml::PackedPieces& inflate = ***pieces;
  util::Utf8Pieces utf8;
  std::string buf;
  // Where reading goes on in buf, with the names of the elements open there.
  std::size_t pos = 0;
  std::vector<std::string> open;
  std::uint64_t count = 0, longest = 0;
  bool ended = false, first = true;
  std::string item;
  while (!ended) {
    const std::size_t had = buf.size();
    auto more = inflate.pull(buf);
    if (!more) return std::nullopt;
    ended = !*more;
    if (ended ? !utf8.ended_whole() : !utf8.add(std::string_view(buf).substr(had))) return std::nullopt;
    if (std::exchange(first, false) && util::part_form(buf).encoding != util::PartForm::Encoding::Utf8) return std::nullopt;
    // Read up to the last tag's end, so that no event is cut, until the
    // part has ended; a fault before it may be a cut one, read again with
    // more.
    const std::size_t last = ended ? buf.size() : buf.rfind('>');
    if (!ended && (last == std::string::npos || last + 1 <= pos)) continue;
    const std::string_view view(buf.data(), ended ? buf.size() : last + 1);
    std::vector<std::string_view> names(open.begin(), open.end());
    xml::Reader r(view, pos, std::move(names), {.trim_text = false});
    for (;;) {
      const std::size_t at = r.position();
      const auto good = r.open_elements();
      auto ev = r.next();
      bool cut = !ev;
      if (ev && ev->kind == xml::EventKind::Eof) {
        if (ended) return std::pair{count, longest};
        cut = true;
      }
      if (!cut && (ev->kind == xml::EventKind::Empty || ev->kind == xml::EventKind::Start) && local_name(ev->name) == "si") {
        if (ev->kind == xml::EventKind::Start) {
          item.clear();
          cut = !collect_string_item(r, item);
          if (!cut) longest = std::max(longest, decoded_size(item));
        }
        if (!cut) ++count;
      }
      if (cut) {
        if (ended) return std::nullopt;
        // What was read goes; reading goes on where this event began.
        open.assign(good.begin(), good.end());
        buf.erase(0, at);
        pos = 0;
        break;
      }
    }
  }
  return std::nullopt;
}

std::expected<std::vector<std::string>, std::string> read_shared_strings(const ooxml::ZipReader& zip,
                                                                         std::string_view part) {
  std::vector<std::string> out;
  auto text = read_zip_part(zip, part);
  if (!text) return std::unexpected(text.error());
  PNK_TRY_VOID(read_shared_strings_text(*text, &out));
  return out;
}

// Whether a part reads to its end as XML to the tokenizer.
std::expected<void, std::string> read_through(std::string_view text) {
  xml::Reader r(text);
  for (;;) {
    auto ev = r.next();
    if (!ev) return std::unexpected(xml_error(ev.error()));
    if (ev->kind == xml::EventKind::Eof) return {};
  }
}

// The date parts of each cellXfs entry: a format the part defines, else a
// built-in one.
std::expected<std::vector<std::uint8_t>, std::string> read_style_dates_of(const ooxml::ZipReader& zip,
                                                                          std::string_view part) {
  auto text = read_zip_part(zip, part);
  if (!text) return std::unexpected(text.error());
  std::unordered_map<std::uint32_t, std::uint8_t> defined;
  std::vector<std::uint32_t> formats;
  auto format_id = [](std::string_view attrs) -> std::optional<std::uint32_t> {
    std::string id;
    std::uint32_t out = 0;
    if (!find_attribute(attrs, "numFmtId", id)) return 0;
    auto t = util::trim_ascii(id, kXmlSpace);
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
    return out;
  };
  xml::Reader r(*text);
  // Inside numFmts or cellXfs when non-zero (a dxf's formats are not the cells').
  std::size_t fmts_depth = 0, xfs_depth = 0;
  for (;;) {
    auto ev = r.next();
    if (!ev) return std::unexpected(xml_error(ev.error()));
    if (ev->kind == xml::EventKind::Eof) break;
    const bool start = ev->kind == xml::EventKind::Start;
    if (!start && ev->kind != xml::EventKind::Empty) {
      if (ev->kind == xml::EventKind::End && xfs_depth && r.depth() < xfs_depth) xfs_depth = 0;
      if (ev->kind == xml::EventKind::End && fmts_depth && r.depth() < fmts_depth) fmts_depth = 0;
      continue;
    }
    auto n = local_name(ev->name);
    if (n == "numFmts" && start && !fmts_depth) {
      fmts_depth = r.depth();
    } else if (n == "numFmt" && fmts_depth && r.depth() == fmts_depth + (start ? 1 : 0)) {
      std::string code;
      auto id = format_id(ev->attrs);
      if (id && find_attribute(ev->attrs, "formatCode", code)) defined[*id] = date_parts_of_code(code);
    } else if (n == "cellXfs" && start && !xfs_depth) {
      xfs_depth = r.depth();
    } else if (n == "xf" && xfs_depth && r.depth() == xfs_depth + (start ? 1 : 0)) {
      // An id that does not read shows the number as it is.
      formats.push_back(format_id(ev->attrs).value_or(0));
    }
  }
  std::vector<std::uint8_t> out(formats.size());
  bool any = false;
  for (std::size_t i = 0; i < formats.size(); ++i) {
    auto it = defined.find(formats[i]);
    out[i] = it != defined.end() ? it->second : builtin_date_parts(formats[i]);
    any = any || out[i];
  }
  if (!any) out.clear();
  return out;
}

// The r, t and s attributes of a cell in one walk of its attributes: the
// first of each name counts, as with find_attribute.
void cell_attributes(std::string_view attrs, std::string& r, bool& has_r, std::string& t, bool& has_t,
                     std::string& s, bool& has_s) {
  has_r = has_t = has_s = false;
  xml::AttributeIterator it(attrs);
  bool seen_r = false, seen_t = false, seen_s = false;
  while (auto a = it.next()) {
    if (!*a) continue;
    const auto& name = (*a)->name;
    if (name == "r" && !seen_r) {
      seen_r = true;
      r.clear();
      has_r = append_decoded((*a)->value, r);
    } else if (name == "t" && !seen_t) {
      seen_t = true;
      t.clear();
      has_t = append_decoded((*a)->value, t);
    } else if (name == "s" && !seen_s) {
      seen_s = true;
      s.clear();
      has_s = append_decoded((*a)->value, s);
    }
    if (seen_r && seen_t && seen_s) break;
  }
}

bool parse_range(std::string_view ref, CellRange& out) {
  auto colon = ref.find(':');
  std::string_view a = ref.substr(0, colon);
  std::string_view b = colon == std::string_view::npos ? a : ref.substr(colon + 1);
  if (!parse_cell_ref(a, out.first_row, out.first_col) || !parse_cell_ref(b, out.last_row, out.last_col)) return false;
  if (out.last_row < out.first_row) std::swap(out.last_row, out.first_row);
  if (out.last_col < out.first_col) std::swap(out.last_col, out.first_col);
  return true;
}

}  // namespace

std::uint8_t style_date_parts(const CellStyles& styles, std::string_view s) {
  std::string decoded;
  if (s.find('&') != std::string_view::npos) {
    if (!append_decoded(s, decoded)) return 0;
    s = decoded;
  }
  s = util::trim_ascii(s, kXmlSpace);
  std::uint64_t i = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), i);
  if (ec != std::errc() || p != s.data() + s.size() || i >= styles.date_parts.size()) return 0;
  return styles.date_parts[i];
}

std::expected<std::vector<std::uint8_t>, std::string> XlsxWorkbook::read_style_dates() const {
  if (styles_part_.empty() || !find_part(zip_, styles_part_)) return std::vector<std::uint8_t>();
  auto dates = read_style_dates_of(zip_, styles_part_);
  if (!dates) return std::unexpected(fmt::format("styles: {}", dates.error()));
  return dates;
}

// Package part names are compared without regard to letter case.
std::optional<std::uint64_t> find_part(const ooxml::ZipReader& zip, std::string_view name) {
  if (auto exact = zip.find(name)) return exact;
  for (std::uint64_t i = 0; i < zip.size(); ++i) {
    auto info = zip.info(i);
    if (info && ascii_iequal(info->name, name)) return i;
  }
  return std::nullopt;
}

namespace {

std::expected<std::string, std::string> zip_part(const ooxml::ZipReader& zip, std::string_view name, bool again) {
  auto index = find_part(zip, name);
  if (!index) return std::unexpected(fmt::format("part {} not found", shown(name)));
  auto bytes = again ? zip.read_again(*index) : zip.read_all(*index);
  if (!bytes) return std::unexpected(bytes.error());
  // A large UTF-8 part is checked in pieces side by side; the text is then
  // its bytes as they are.
  constexpr std::size_t kPieceBytes = 8 << 20;
  if (const std::size_t count = std::min<std::size_t>(16, bytes->size() / kPieceBytes);
      count >= 2 && util::part_form(*bytes).encoding == util::PartForm::Encoding::Utf8) {
    const auto starts = util::utf8_piece_starts(*bytes, count);
    std::vector<char> valid(starts.size());
    core::parallel_for(starts.size(), [&](std::size_t k) {
      const std::size_t end = k + 1 < starts.size() ? starts[k + 1] : bytes->size();
      valid[k] = util::is_valid_utf8(std::string_view(*bytes).substr(starts[k], end - starts[k]));
    });
    if (std::all_of(valid.begin(), valid.end(), [](char v) { return v != 0; })) return std::move(*bytes);
  }
  auto text = util::part_as_utf8(std::move(*bytes));
  if (!text) return std::unexpected(text.error());
  return text;
}

}  // namespace

std::expected<std::string, std::string> read_zip_part(const ooxml::ZipReader& zip, std::string_view name) {
  return zip_part(zip, name, false);
}

std::expected<std::string, std::string> read_zip_part_again(const ooxml::ZipReader& zip, std::string_view name) {
  return zip_part(zip, name, true);
}

bool parse_cell_ref(std::string_view ref, std::uint32_t& row, std::uint32_t& col) {
  std::size_t i = 0;
  if (i < ref.size() && ref[i] == '$') ++i;
  std::uint32_t c = 0;
  std::size_t letters = 0;
  while (i < ref.size() && ref[i] >= 'A' && ref[i] <= 'Z') {
    c = c * 26 + static_cast<std::uint32_t>(ref[i] - 'A' + 1);
    ++i;
    if (++letters > 3) return false;
  }
  if (letters == 0) return false;
  if (i < ref.size() && ref[i] == '$') ++i;
  std::size_t digits_at = i;
  std::uint64_t r = 0;
  while (i < ref.size() && ref[i] >= '0' && ref[i] <= '9') {
    r = r * 10 + static_cast<std::uint64_t>(ref[i] - '0');
    if (r > kMaxRows) return false;
    ++i;
  }
  if (i == digits_at || i != ref.size() || r == 0 || c > kMaxCols) return false;
  row = static_cast<std::uint32_t>(r - 1);
  col = c - 1;
  return true;
}

std::optional<std::string> cell_text_too_long(std::string_view text, std::uint32_t row, std::uint32_t col) {
  if (text.size() <= kMaxCellText) return std::nullopt;
  std::size_t units = 0;
  for (unsigned char c : text) units += (c & 0xC0) == 0x80 ? 0 : c >= 0xF0 ? 2 : 1;
  if (units <= kMaxCellText) return std::nullopt;
  return fmt::format("the text of {}{} has {} characters, more than the 32,767 a cell holds", column_letters(col),
                     row + 1, units);
}

std::string resolve_part(std::string_view source_part, std::string_view target) {
  std::string joined;
  if (!target.empty() && target.front() == '/') {
    joined = std::string(target.substr(1));
  } else {
    auto slash = source_part.rfind('/');
    joined = slash == std::string_view::npos ? std::string(target)
                                              : fmt::format("{}/{}", source_part.substr(0, slash), target);
  }
  std::vector<std::string_view> parts;
  std::string_view rest = joined;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  std::string out;
  for (auto seg : parts) {
    if (!out.empty()) out += '/';
    out.append(seg);
  }
  return out;
}

std::expected<XlsxWorkbook, std::string> XlsxWorkbook::open(const std::filesystem::path& path,
                                                           const ooxml::PackageLimits& limits, bool cell_values) {
  auto zip = ooxml::ZipReader::open(path, limits);
  if (!zip) return std::unexpected(zip.error());
  XlsxWorkbook wb;
  wb.zip_ = std::move(*zip);
  // Of two entries with one name programs read either: what one reads and
  // another writes would differ.
  if (auto twice = wb.zip_.twice_named())
    return std::unexpected(fmt::format(
        "the workbook holds two entries named {}, which programs read differently; it is not read or written as it is",
        shown(*twice)));

  auto located = ooxml::locate_main_part(wb.zip_, "xl/workbook.xml");
  if (!located) return std::unexpected(located.error());
  const std::string workbook_part = std::move(*located);
  if (!find_part(wb.zip_, workbook_part)) return std::unexpected("not an Excel workbook: no workbook part");
  wb.workbook_part_ = workbook_part;

  auto rels = read_rels(wb.zip_, workbook_part);
  if (!rels) return std::unexpected(rels.error());
  for (const auto& rel : *rels) {
    if (ends_with_type(rel.type, "calcChain")) wb.calc_chain_part_ = resolve_part(workbook_part, rel.target);
    if (ends_with_type(rel.type, "styles")) wb.styles_part_ = resolve_part(workbook_part, rel.target);
    if (ends_with_type(rel.type, "sharedStrings")) wb.shared_part_ = resolve_part(workbook_part, rel.target);
    if (cell_values && ends_with_type(rel.type, "styles") && find_part(wb.zip_, resolve_part(workbook_part, rel.target))) {
      auto dates = read_style_dates_of(wb.zip_, resolve_part(workbook_part, rel.target));
      if (!dates) return std::unexpected(fmt::format("styles: {}", dates.error()));
      wb.styles_.date_parts = std::move(*dates);
    }
    // A relationship to a shared-strings part the package lacks: no strings.
    if (cell_values && ends_with_type(rel.type, "sharedStrings") &&
        find_part(wb.zip_, resolve_part(workbook_part, rel.target))) {
      auto shared = read_shared_strings(wb.zip_, resolve_part(workbook_part, rel.target));
      if (!shared) return std::unexpected(fmt::format("shared strings: {}", shared.error()));
      wb.shared_ = std::move(*shared);
    }
  }

  auto text = read_zip_part(wb.zip_, workbook_part);
  if (!text) return std::unexpected(text.error());
  xml::Reader r(*text);
  for (;;) {
    auto ev = r.next();
    if (!ev) return std::unexpected(xml_error(ev.error()));
    if (ev->kind == xml::EventKind::Eof) break;
    if ((ev->kind == xml::EventKind::Start || ev->kind == xml::EventKind::Empty) && local_name(ev->name) == "workbookPr") {
      std::string base;
      if (find_attribute(ev->attrs, "date1904", base)) {
        auto t = util::trim_ascii(base, kXmlSpace);
        wb.styles_.date1904 = t == "1" || t == "true";
      }
    }
    if ((ev->kind == xml::EventKind::Start || ev->kind == xml::EventKind::Empty) && local_name(ev->name) == "sheet") {
      std::string name, id, part, sheet_id;
      find_attribute(ev->attrs, "name", name);
      find_attribute(ev->attrs, "sheetId", sheet_id);
      xml::AttributeIterator it(ev->attrs);
      while (auto a = it.next()) {
        if (*a && local_name((*a)->name) == "id" && (*a)->name.find(':') != std::string_view::npos) {
          append_decoded((*a)->value, id);
          break;
        }
      }
      for (const auto& rel : *rels)
        if (rel.id == id) part = resolve_part(workbook_part, rel.target);
      wb.names_.push_back(std::move(name));
      wb.parts_.push_back(std::move(part));
      wb.ids_.push_back(std::move(sheet_id));
    }
  }
  return wb;
}

namespace {

// A visitor for a reading that checks cells and keeps none: unlike an
// empty one, it has each cell's value read.
const CellVisitor& keep_nothing() {
  static const CellVisitor visitor = [](std::uint32_t, std::uint32_t, CellValue&&) -> std::expected<void, std::string> {
    return {};
  };
  return visitor;
}

// What reading a sheet of this text refuses of the shared strings its
// cells name, read as visit_sheet_text reads them. Skipped where no string
// is longer than a cell holds and even a sheet of the shortest cells, each
// naming the longest string, stays within the bound on the text taken.
std::expected<void, std::string> check_shared_reads(std::string_view sheet_text, std::string_view part,
                                                    const std::vector<std::string>& shared) {
  std::uint64_t longest = 0;
  for (const auto& text : shared) longest = std::max<std::uint64_t>(longest, text.size());
  const std::uint64_t most_cells = sheet_text.size() / kMinCellMarkup + 1;
  const std::uint64_t floor = std::min(kSharedTextCeiling, kSharedTextFloor);
  if (longest <= kMaxCellText && (longest == 0 || most_cells <= floor / longest)) return {};
  return visit_sheet_text(sheet_text, shared, keep_nothing(), nullptr, true, {nullptr, part, sheet_text.size(), nullptr});
}

}  // namespace

namespace {
// The sheet read for its rows' places as readers read it; with named,
// also the shared strings its cells name (unread where not all are read).
std::expected<void, std::string> check_sheet_places(std::string_view text, SheetContext context,
                                                    SharedIndexes* named = nullptr);
}  // namespace

std::expected<void, std::string> XlsxWorkbook::check_parts(std::size_t except, std::string_view sheet_text,
                                                       std::uint64_t* shared_strings,
                                                       std::uint64_t* longest_shared,
                                                       const std::vector<std::string_view>* sheets_read) const {
  return check_read_parts(read_parts_to_check(except, sheets_read), sheet_text, shared_strings, longest_shared);
}

XlsxWorkbook::PartsToCheck XlsxWorkbook::read_parts_to_check(std::size_t except,
                                                             const std::vector<std::string_view>* sheets_read,
                                                             std::vector<std::optional<SheetChecked>>* sheets_checked,
                                                             PartsWanted wanted) const {
  // Read one after another: the archive is read by one thread at a time.
  PartsToCheck out;
  out.except = except;
  auto& parts = out.parts;
  const bool strings = wanted != PartsWanted::Sheets;
  const bool styles = out.styles = strings && !styles_part_.empty() && find_part(zip_, styles_part_);
  const bool shared = out.shared = strings && !shared_part_.empty() && find_part(zip_, shared_part_);
  using Part = PartsToCheck::Part;
  auto read = [&](std::string_view name) {
    auto text = read_zip_part(zip_, name);
    parts.push_back(text ? Part{std::move(*text), std::nullopt, std::nullopt}
                         : Part{{}, std::move(text.error()), std::nullopt});
  };
  if (styles) read(styles_part_);
  if (shared && (wanted == PartsWanted::StylesAndStrings || wanted == PartsWanted::AllStringsCounted)) {
    // Counted against the limits once, however it is read.
    const auto index = *find_part(zip_, shared_part_);
    if (auto counted = zip_.reserve_read(index); !counted) {
      parts.push_back(Part{{}, std::move(counted.error()), std::nullopt});
    } else if (auto strings = shared_strings_counted(zip_, index)) {
      parts.push_back(Part{{}, std::nullopt, std::nullopt, std::nullopt, *strings});
    } else {
      auto text = read_zip_part_again(zip_, shared_part_);
      parts.push_back(text ? Part{std::move(*text), std::nullopt, std::nullopt}
                           : Part{{}, std::move(text.error()), std::nullopt});
    }
  } else if (shared) {
    read(shared_part_);
  }
  if (wanted == PartsWanted::StylesAndStrings) return out;
  for (std::size_t i = 0; i < parts_.size(); ++i)
    if (i != except && has_part(i)) {
      out.sheets.push_back(i);
      // A sheet the caller holds as read whole, or has checked, is counted
      // as read here.
      if (sheets_checked && i < sheets_checked->size() && (*sheets_checked)[i]) {
        auto counted = zip_.reserve_read(*find_part(zip_, parts_[i]));
        parts.push_back(counted ? Part{{}, std::nullopt, std::nullopt, std::move((*sheets_checked)[i])}
                                : Part{{}, std::move(counted.error()), std::nullopt});
      } else if (sheets_read && i < sheets_read->size() && !(*sheets_read)[i].empty()) {
        auto counted = zip_.reserve_read(*find_part(zip_, parts_[i]));
        parts.push_back(counted ? Part{{}, std::nullopt, (*sheets_read)[i]}
                                : Part{{}, std::move(counted.error()), std::nullopt});
      } else {
        read(parts_[i]);
      }
    }
  return out;
}

std::expected<void, std::string> XlsxWorkbook::check_read_parts(PartsToCheck read, std::string_view sheet_text,
                                                            std::uint64_t* shared_strings,
                                                            std::uint64_t* longest_shared) const {
  // Looked through side by side, touching the archive no more.
  using Part = PartsToCheck::Part;
  auto& parts = read.parts;
  const bool styles = read.styles, shared = read.shared;
  const std::size_t except = read.except;
  const auto& sheets = read.sheets;
  if (shared_strings) *shared_strings = 0;
  if (longest_shared) *longest_shared = 0;
  std::optional<std::string> sheet_fault;
  const std::size_t first_sheet = std::size_t(styles) + std::size_t(shared);
  std::uint64_t strings_counted = 0;
  if (shared && !shared_strings) shared_strings = &strings_counted;
  // Besides each other sheet's reading, the highest shared string its
  // cells name, found as its rows are read (or, where that reading leaves
  // rows to the row-by-row one, by the rows' check); a sheet naming one
  // past the strings there are (or whose rows that check cannot vouch for)
  // is read again with them, as readers read it, to be refused in their
  // words.
  std::vector<SheetRowsCheck> named(parts.size() - first_sheet);
  auto text_of = [&](const Part& part) {
    return part.borrowed ? *part.borrowed : std::string_view(part.own);
  };
  core::parallel_for(parts.size(), [&](std::size_t k) {
    Part& part = parts[k];
    if (part.fault) return;
    const std::string_view text = text_of(part);
    std::expected<void, std::string> done;
    try {
      if (styles && k == 0) {
        done = read_through(text);
      } else if (shared && k == (styles ? 1u : 0u) && part.counted) {
        *shared_strings = part.counted->first;
        if (longest_shared) *longest_shared = part.counted->second;
      } else if (shared && k == (styles ? 1u : 0u) && !sheet_text.empty()) {
        std::vector<std::string> strings;
        done = read_shared_strings_text(text, &strings, shared_strings);
        if (done) {
          auto checked = check_shared_reads(sheet_text, except < parts_.size() ? parts_[except] : "", strings);
          if (!checked) sheet_fault = std::move(checked.error());
        }
      } else if (shared && k == (styles ? 1u : 0u) && longest_shared) {
        done = read_shared_strings_text(text, nullptr, shared_strings, longest_shared);
      } else if (shared && k == (styles ? 1u : 0u)) {
        done = read_shared_strings_text(text, nullptr, shared_strings);
      } else if (part.checked) {
        named[k - first_sheet].shared_index_end = part.checked->named.end;
        named[k - first_sheet].shared_cells = part.checked->named.cells;
      } else {
        SharedIndexes strings_named;
        done = check_sheet_places(text, {nullptr, parts_[sheets[k - first_sheet]]}, &strings_named);
        SheetRowsCheck& check = named[k - first_sheet];
        if (done && !strings_named.unread) {
          check.shared_index_end = strings_named.end;
          check.shared_cells = strings_named.cells;
        } else if (done && sheet_parse_error(text, &check)) {
          check.shared_index_unread = true;
        }
      }
    } catch (const std::bad_alloc&) {
      done = std::unexpected(std::string("out of memory"));
    }
    if (!done) part.fault = std::move(done.error());
    // A sheet's text is held for its second look.
    if (k < first_sheet) part.own = std::string();
  });
  const bool strings_read = !shared || !parts[first_sheet - 1].fault;
  for (std::size_t j = 0; j < named.size() && strings_read; ++j) {
    Part& part = parts[first_sheet + j];
    const std::uint64_t there = shared ? *shared_strings : read.strings_known.value_or(0);
    if (part.fault || (!named[j].shared_index_unread && named[j].shared_index_end <= there)) continue;
    // Each string taken as empty: only one that is not there is refused here.
    try {
      if (part.checked) {
        auto whole = part.checked->whole();
        if (!whole) {
          part.fault = std::move(whole.error());
          continue;
        }
        part.own = std::move(*whole);
        part.checked.reset();
      }
      const std::vector<std::string> strings(static_cast<std::size_t>(there));
      // Held to no ceiling of cells: nothing is kept.
      auto done = visit_sheet_text(text_of(part), strings, keep_nothing(), nullptr, true,
                                   {nullptr, parts_[sheets[j]], 0, nullptr, UINT64_MAX});
      if (!done) part.fault = std::move(done.error());
    } catch (const std::bad_alloc&) {
      part.fault = "out of memory";
    }
  }
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (!parts[k].fault) continue;
    if (styles && k == 0) return std::unexpected(fmt::format("styles: {}", *parts[k].fault));
    if (shared && k == (styles ? 1u : 0u)) return std::unexpected(fmt::format("shared strings: {}", *parts[k].fault));
    return std::unexpected(std::move(*parts[k].fault));
  }
  if (sheet_fault) return std::unexpected(std::move(*sheet_fault));
  return {};
}

std::expected<void, std::string> XlsxWorkbook::check_sheet_text(std::size_t index, std::string_view text) const {
  std::vector<std::string> strings;
  if (!shared_part_.empty() && find_part(zip_, shared_part_)) {
    auto read = read_shared_strings(zip_, shared_part_);
    if (!read) return std::unexpected(fmt::format("shared strings: {}", read.error()));
    strings = std::move(*read);
  }
  return visit_sheet_text(text, strings, keep_nothing(), nullptr, true, {nullptr, parts_[index]});
}

std::expected<void, std::string> XlsxWorkbook::check_places(std::size_t index, std::string_view text) const {
  return data::check_sheet_places(text, {nullptr, parts_[index]});
}

bool XlsxWorkbook::has_part(std::size_t sheet) const {
  return sheet < parts_.size() && !parts_[sheet].empty() && find_part(zip_, parts_[sheet]).has_value();
}

std::expected<std::size_t, std::string> XlsxWorkbook::sheet_index(std::string_view name) const {
  for (std::size_t i = 0; i < names_.size(); ++i)
    if (names_[i] == name) return i;
  return std::unexpected(fmt::format("Worksheet '{}' not found", name));
}

std::expected<SheetContents, std::string> XlsxWorkbook::read_sheet(std::string_view name, bool cells) const {
  auto index = sheet_index(name);
  if (!index) return std::unexpected(index.error());
  return read_sheet_at(*index, cells);
}

std::expected<SheetContents, std::string> XlsxWorkbook::read_sheet_at(std::size_t index, bool want_cells) const {
  SheetContents out;
  // Room for the cells a part of this size can hold at most, reserved up
  // front: growing the list by copies cost more than reading it. Pages
  // never filled are never touched.
  if (want_cells && has_part(index)) {
    auto info = zip_.info(*find_part(zip_, parts_[index]));
    if (info) out.cells.reserve(std::min<std::uint64_t>(info->size / kMinCellMarkup, kMaxRangeCells));
  }
  CellVisitor keep = [&](std::uint32_t row, std::uint32_t col, CellValue&& value) -> std::expected<void, std::string> {
    out.cells.push_back({row, col, std::move(value)});
    return {};
  };
  auto read = visit_sheet_at(index, want_cells ? keep : CellVisitor(), &out.merges);
  if (!read) return std::unexpected(read.error());
  return out;
}


std::expected<void, std::string> XlsxWorkbook::visit_sheet_at(std::size_t index, const CellVisitor& on_cell,
                                                              std::vector<CellRange>* merges,
                                                              VisitBounds bounds) const {
  if (!has_part(index)) return std::unexpected(fmt::format("Worksheet '{}' not found", names_.at(index)));
  if (auto streamed = visit_streamed(index, on_cell, merges, bounds)) return std::move(*streamed);
  auto text = read_zip_part(zip_, parts_[index]);
  if (!text) return std::unexpected(text.error());
  return visit_sheet_text(*text, shared_, on_cell, merges, true,
                          {&styles_, parts_[index], text->size(), &shared_tally_, bounds.max_cells});
}

std::optional<std::uint64_t> XlsxWorkbook::part_size(std::size_t index) const {
  if (!has_part(index)) return std::nullopt;
  const auto part = find_part(zip_, parts_[index]);
  if (!part) return std::nullopt;
  const auto info = zip_.info(*part);
  if (!info) return std::nullopt;
  return info->size;
}

namespace {

// Parts from this size on are read while they inflate; smaller ones are
// read whole: there a window saves little, and the thread inflating ahead
// costs more than it gains.
constexpr std::uint64_t kStreamFrom = 16 << 20;

// The shapes part_as_utf8 takes for UTF-16.
bool looks_utf16(std::string_view head) {
  return head.size() >= 2 && (head.starts_with("\xFF\xFE") || head.starts_with("\xFE\xFF") ||
                              (head[0] == '<' && head[1] == '\0') || (head[0] == '\0' && head[1] == '<'));
}

}  // namespace

std::optional<std::expected<void, std::string>> XlsxWorkbook::visit_streamed(std::size_t index,
                                                                             const CellVisitor& on_cell,
                                                                             std::vector<CellRange>* merges,
                                                                             VisitBounds bounds) const {
  const std::uint64_t part = *find_part(zip_, parts_[index]);
  auto info = zip_.info(part);
  if (!info || info->size < kStreamFrom) return std::nullopt;
  auto inflate = PartInflate::windowed(zip_, part);
  if (!inflate) return std::nullopt;
  // A UTF-16 part, or one failing at once, is read whole.
  std::string first;
  auto got = inflate->pull(first);
  if (!got || !*got || looks_utf16(first)) return std::nullopt;
  // Counted as a whole read is; past the package's bounds the whole
  // reading gives the refusal in its words. A reader that keeps a bounded
  // amount holds only the window, whatever the part's size.
  if (!bounds.any_part_size && !zip_.reserve_read(part)) return std::nullopt;
  bool failed = false;
  // Refused as the whole part's text is where it is not UTF-8, unless the
  // part itself is damaged: the rest is inflated to tell.
  util::Utf8Pieces utf8;
  auto not_utf8 = [&]() -> std::expected<bool, std::string> {
    for (std::string rest;; rest.clear()) {
      auto more = inflate->pull(rest);
      if (!more) failed = true;
      if (!more || !*more) break;
    }
    return std::unexpected(std::string(util::kNotUtf8Text));
  };
  PartPull pull = [&](std::string& out) -> std::expected<bool, std::string> {
    const std::size_t had = out.size();
    if (!first.empty()) {
      out.append(first);
      first = std::string();
    } else if (auto more = inflate->pull(out); !more || !*more) {
      failed = failed || !more;
      if (more && !utf8.ended_whole()) return not_utf8();
      return more;
    }
    if (!utf8.add(std::string_view(out).substr(had))) return not_utf8();
    return true;
  };
  auto read = visit_sheet_stream(pull, shared_, on_cell, merges, {}, nullptr,
                                 {&styles_, parts_[index], info->size, &shared_tally_, bounds.max_cells});
  inflate.reset();
  if (read || !failed) return read;
  // The part's fault, in the words reading it whole gives.
  auto whole = zip_.read_all(part);
  if (!whole) return std::unexpected(whole.error());
  return read;
}

namespace {

// What a bulk reader of the sheetData rows leaves: where the rows it read
// end, the row numbering there, and how many cells it read.
struct BulkRows {
  std::size_t stop = 0;
  std::int64_t row = -1;
  std::uint32_t next_col = 0;
  std::uint64_t cells = 0;
  std::uint64_t shared_taken = 0;
};
// Given the offset of the sheetData content and the sheetData prefix, reads
// rows from there as the visitor would have been handed them; nothing when
// it read none (and handed on nothing).
using BulkReader =
    std::function<std::optional<BulkRows>(std::size_t from, std::string_view prefix, std::uint64_t shared_left)>;

// A part's text held whole, read by the tokenizer and the row scanner.
class WholeText {
 public:
  explicit WholeText(std::string_view text) : text_(text), whole_(text), reader_(text, {.trim_text = false}) {}
  // Only the first `visible` bytes of text, until widened to all of it.
  WholeText(std::string_view text, std::size_t visible) : WholeText(text.substr(0, visible)) { whole_ = text; }
  void widen() {
    reader_ = xml::Reader(whole_, reader_.position(), reader_.open_elements(), {.trim_text = false});
    text_ = whole_;
  }
  auto next() { return reader_.next(); }
  std::size_t depth() const { return reader_.depth(); }
  std::size_t base() const { return 0; }
  // read_rows(text, at) reads the rows from offset at of the text and
  // gives the offset past the last one read; the tokenizer goes on there.
  template <class ReadRows, class Stopped>
  void scan_rows(std::size_t at, ReadRows&& read_rows, Stopped&&) {
    reader_.skip_to(read_rows(text_, at));
  }

 private:
  std::string_view text_, whole_;
  xml::Reader reader_;
};

template <class Source>
std::expected<void, std::string> visit_sheet_impl(Source& r, const std::vector<std::string>& shared,
                                                  const CellVisitor& on_cell, std::vector<CellRange>* merges,
                                                  bool scan_rows, const BulkReader& bulk, SheetContext context);

}  // namespace

std::expected<void, std::string> visit_sheet_text(std::string_view text, const std::vector<std::string>& shared,
                                                  const CellVisitor& on_cell, std::vector<CellRange>* merges,
                                                  bool scan_rows, SheetContext context) {
  WholeText source(text);
  if (context.part_size == 0) context.part_size = text.size();
  return visit_sheet_impl(source, shared, on_cell, merges, scan_rows, nullptr, context);
}

namespace {

// Where rows read side by side in a window end, and the row numbering there.
struct WindowRows {
  std::size_t stop = 0;
  std::int64_t row = -1;
  std::uint32_t next_col = 0;
};

// The rows of a text (a window at base of the part, or the whole part)
// read for their places alone from `from`, side by side in stretches cut at
// row starts, each stretch from a row stating its number (the first
// numbered on from at.row) and told to a slot of the watch's own: the
// slots of the stretches that join up, each beginning where the one before
// ended, are kept, and the rows from the first one that does not are left
// to the row-by-row reading.
WindowRows watched_side_by_side(std::string_view text, std::size_t base, std::size_t from, std::string_view prefix,
                                WindowRows at, RowWatch& watch) {
  constexpr std::size_t kStretchBytes = 256 << 10;
  at.stop = from;
  const std::size_t count = std::min<std::size_t>(64, (text.size() - from) / kStretchBytes);
  if (count < 2) return at;
  const auto starts = row_starts(text, from, prefix, count);
  const std::size_t n = starts.size();
  if (n < 2) return at;
  std::vector<WindowRows> runs(n);
  watch.slots(n);
  static const std::vector<std::string> kNoStrings;
  core::parallel_for(n, [&](std::size_t k) {
    const std::size_t limit = k + 1 < n ? starts[k + 1] : text.size();
    RowReader reader(text, prefix, kNoStrings, nullptr);
    SharedBudget budget = SharedBudget::of(0, {});
    RowRead read;
    std::int64_t previous = k == 0 ? at.row : RowReader::kStated;
    std::size_t pos = starts[k];
    for (;;) {
      const std::size_t lt = text.find('<', pos);
      if (lt == std::string_view::npos || lt >= limit || !reader.read(lt, previous, budget, read, false)) break;
      watch.on_row(k, text, base, prefix, reader.scanned());
      previous = runs[k].row = read.number;
      runs[k].next_col = read.next_col;
      pos = read.end;
    }
    runs[k].stop = pos;
  });
  for (std::size_t k = 0; k < n; ++k) {
    if (k > 0 && text.find('<', at.stop) != starts[k]) break;
    if (runs[k].stop == starts[k]) break;
    watch.keep(k);
    at = runs[k];
  }
  return at;
}

// The shared strings the cells of each stretch name, joined for those kept.
class NamedWatch : public RowWatch {
 public:
  explicit NamedWatch(bool counting) : counting_(counting) {}
  void slots(std::size_t count) override { strings_.assign(count, SharedIndexes{}); }
  void on_row(std::size_t slot, std::string_view, std::size_t, std::string_view, const ScannedRow& row) override {
    if (counting_) strings_[slot].add(row);
  }
  void keep(std::size_t slot) override { joined.join(strings_[slot]); }
  SharedIndexes joined;

 private:
  bool counting_;
  std::vector<SharedIndexes> strings_;
};

// Rows read for their places alone, side by side in stretches cut at row
// starts, as the row-by-row reading would read them: each stretch from a
// row stating its number, and only while each begins where the one before
// ended; the rows from the first one not read so are left to that reading.
// With named, the shared strings the cells of the rows read name (unread
// unless those are all the rows).
BulkReader places_side_by_side(std::string_view text, SharedIndexes* named) {
  if (named) *named = SharedIndexes{.end = 0, .cells = 0, .unread = true};
  return [text, named](std::size_t from, std::string_view prefix, std::uint64_t) -> std::optional<BulkRows> {
    NamedWatch watch(named != nullptr);
    const WindowRows done = watched_side_by_side(text, 0, from, prefix, {from, -1, 0}, watch);
    if (done.stop == from) return std::nullopt;
    if (named) {
      // Every row, when nothing but the first row's way in (whitespace)
      // stands before the first stretch and the end of the rows after the
      // last read.
      const std::size_t next = text.find('<', done.stop);
      const std::string close = "</" + std::string(prefix) + "sheetData";
      const bool whole =
          text.find('<', from) == from && next != std::string_view::npos && text.substr(next, close.size()) == close;
      watch.joined.unread = watch.joined.unread || !whole;
      *named = watch.joined;
    }
    BulkRows out;
    out.stop = done.stop;
    out.row = done.row;
    out.next_col = done.next_col;
    return out;
  };
}

std::expected<void, std::string> check_sheet_places(std::string_view text, SheetContext context,
                                                    SharedIndexes* named) {
  WholeText source(text);
  if (context.part_size == 0) context.part_size = text.size();
  return visit_sheet_impl(source, {}, CellVisitor(), nullptr, true, places_side_by_side(text, named), context);
}

}  // namespace

std::expected<void, std::string> visit_sheet_stream(const PartPull& pull, const std::vector<std::string>& shared,
                                                    const CellVisitor& on_cell, std::vector<CellRange>* merges,
                                                    WindowSize size, std::size_t* most_held, SheetContext context) {
  SheetWindow window(pull, size);
  auto read = visit_sheet_impl(window, shared, on_cell, merges, true, nullptr, context);
  if (most_held) *most_held = window.most_held();
  // A part whose reading fails fails with that fault, whatever its text
  // showed before, as it does read whole.
  if (const auto& failure = read ? window.failure() : window.finish()) return std::unexpected(*failure);
  return read;
}

namespace {

template <class Source>
std::expected<void, std::string> visit_sheet_impl(Source& r, const std::vector<std::string>& shared,
                                                  const CellVisitor& on_cell, std::vector<CellRange>* merges,
                                                  bool scan_rows, const BulkReader& bulk, SheetContext context) {
  static_assert(kMaxRowCells == kMaxCols);
  const bool want_cells = static_cast<bool>(on_cell);
  // A part without one root element is no sheet, however it reads. (A
  // window's offsets are not the part's: the faults name none.)
  std::size_t roots = 0;
  auto not_xml = [&](std::string_view why) {
    return std::unexpected(fmt::format("{} is not XML: {}", part_label(context.part), why));
  };
  // The cell elements of the row read by the tokenizer.
  std::size_t row_cell_count = 0;
  std::uint64_t cell_count = 0;
  // Counted with the workbook's earlier readings, and into them whatever
  // way this one ends.
  // A workbook of many long texts, each named once, holds them in its
  // shared strings: their size counts as the sheets' does.
  std::uint64_t shared_bytes = 0;
  for (const auto& text : shared) shared_bytes += text.size();
  if (context.tally) context.tally->sheet_bytes += context.part_size;
  SharedBudget budget =
      context.tally ? SharedBudget::of(context.tally->sheet_bytes + shared_bytes, context.part, context.tally->taken)
                    : SharedBudget::of(context.part_size + shared_bytes, context.part);
  struct Record {
    SharedTally* tally;
    const SharedBudget& budget;
    std::uint64_t left;
    ~Record() {
      if (tally) tally->taken += left - budget.left;
    }
  } record{context.tally, budget, budget.left};
  auto emit = [&](std::uint32_t row, std::uint32_t col, CellValue&& value) -> std::expected<void, std::string> {
    if (++cell_count > context.max_cells)
      return std::unexpected(fmt::format("the sheet holds more than {} cells, the most read here", context.max_cells));
    return on_cell(row, col, std::move(value));
  };
  std::int64_t row = -1;
  std::uint32_t next_col = 0;
  // The open cell.
  bool in_cell = false, in_v = false, has_v = false, has_is = false;
  std::string type, v, style;
  bool has_style = false;
  std::uint32_t cell_row = 0, cell_col = 0;
  std::string attr;

  // Rows of the common shapes are read by the row reader, a whole row at a
  // time: its cells are handed on only once all of them read, so a row the
  // reader gives up on is read again by the tokenizer from its start.
  // The prefix of the sheetData, once its rows are scanned.
  std::optional<std::string> data_prefix;
  std::size_t data_depth = 0;
  std::optional<RowReader> rows;
  RowRead read;
  std::optional<std::string> failure;
  auto read_rows = [&](std::string_view text, std::size_t at) -> std::size_t {
    rows->rebind(text);
    if (context.watch && !want_cells) {
      const WindowRows done = watched_side_by_side(text, r.base(), at, *data_prefix, {at, row, next_col}, *context.watch);
      at = done.stop;
      row = done.row;
      next_col = done.next_col;
    }
    for (;;) {
      const std::size_t lt = text.find('<', at);
      if (lt == std::string_view::npos || !rows->read(lt, row, budget, read, want_cells)) return at;
      std::expected<void, std::string> kept;
      if (read.quick)
        for (const auto& c : read.texts) {
          if (kept = emit(c.row, c.col, rows->value_of(c)); !kept) break;
        }
      else
        for (auto& c : read.cells) {
          if (kept = emit(c.row, c.col, std::move(c.value)); !kept) break;
        }
      if (!kept) {
        failure = std::move(kept.error());
        return at;
      }
      if (context.watch) context.watch->on_row(RowWatch::kOne, text, r.base(), *data_prefix, rows->scanned());
      row = read.number;
      next_col = read.next_col;
      at = read.end;
    }
  };
  auto scan_from = [&](std::size_t at) -> std::expected<void, std::string> {
    r.scan_rows(at, read_rows, [&] { return failure.has_value(); });
    if (failure) return std::unexpected(*failure);
    return {};
  };

  for (;;) {
    auto ev = r.next();
    if (!ev) return std::unexpected(xml_error(ev.error()));
    if (ev->kind == xml::EventKind::Eof) {
      if (roots == 0) return not_xml("it holds no element");
      break;
    }
    const bool start = ev->kind == xml::EventKind::Start;
    const bool empty = ev->kind == xml::EventKind::Empty;
    if ((start && r.depth() == 1) || (empty && r.depth() == 0)) {
      if (++roots > 1) return not_xml("a second root element");
    }
    if (r.depth() == 0 && ev->kind == xml::EventKind::CData)
      return not_xml("text outside any element");
    if (r.depth() == 0 && ev->kind == xml::EventKind::Text) {
      std::string_view outside = ev->content;
      // The window hands on a byte-order mark the tokenizer passes over.
      if (roots == 0 && outside.starts_with("\xEF\xBB\xBF")) outside.remove_prefix(3);
      if (!util::trim_ascii(outside, kXmlSpace).empty())
        return not_xml("text outside any element");
    }
    if (start || empty) {
      auto n = local_name(ev->name);
      if (n == "row") {
        if (context.watch) context.watch->untold = true;
        row_cell_count = 0;
        if (find_attribute(ev->attrs, "r", attr)) {
          std::uint32_t rr = 0;
          auto [p, ec] = std::from_chars(attr.data(), attr.data() + attr.size(), rr);
          if (ec != std::errc() || p != attr.data() + attr.size() || rr == 0 || rr > kMaxRows)
            return std::unexpected(fmt::format("invalid row number: {}", shown(attr)));
          row = rr - 1;
        } else {
          ++row;
        }
        next_col = 0;
      } else if (n == "c") {
        cell_row = static_cast<std::uint32_t>(row < 0 ? 0 : row);
        if (++row_cell_count > kMaxCols)
          return std::unexpected(fmt::format("row {} of {} holds more than {} cells, the most a sheet row holds",
                                             cell_row + 1, part_label(context.part), kMaxCols));
        cell_col = next_col;
        bool has_r = false, has_t = false;
        cell_attributes(ev->attrs, attr, has_r, type, has_t, style, has_style);
        if (has_r && !parse_cell_ref(attr, cell_row, cell_col))
          return std::unexpected(fmt::format("invalid cell reference: {}", shown(attr)));
        // A cell without a reference takes the next column, which must exist.
        if (!has_r && cell_col >= kMaxCols)
          return std::unexpected(std::string("invalid cell reference: a cell after column XFD"));
        next_col = cell_col + 1;
        if (start && want_cells) {
          in_cell = true;
          has_v = has_is = false;
          v.clear();
          if (!has_t) type.clear();
        }
      } else if (in_cell && n == "v" && start) {
        in_v = true;
        has_v = true;
      } else if (in_cell && n == "is") {
        has_is = true;
        if (start) {
          auto done = collect_string_item(r, v);
          if (!done) return std::unexpected(done.error());
        }
      } else if (n == "mergeCell") {
        CellRange range;
        if (!find_attribute(ev->attrs, "ref", attr) || !parse_range(attr, range))
          return std::unexpected(fmt::format("invalid merge reference: {}", shown(attr)));
        if (merges) merges->push_back(range);
      } else if (n == "sheetData" && start && scan_rows && !data_prefix && !in_cell) {
        data_prefix.emplace(ev->name.substr(0, ev->name.size() - n.size()));
        rows.emplace(std::string_view(), *data_prefix, shared, context.styles);
        data_depth = r.depth();
        std::size_t from = ev->end;
        // Rows read in bulk are not told to a watch.
        if (bulk && !context.watch && row == -1 && cell_count == 0) {
          if (auto done = bulk(from, *data_prefix, budget.left)) {
            budget.left -= std::min(budget.left, done->shared_taken);
            from = done->stop;
            row = done->row;
            next_col = done->next_col;
            cell_count = done->cells;
          }
        }
        PNK_TRY_VOID(scan_from(from));
      }
    } else if (ev->kind == xml::EventKind::Text || ev->kind == xml::EventKind::CData) {
      if (in_v) {
        if (ev->kind == xml::EventKind::CData) v.append(ev->content);
        else if (!append_text(ev->content, v))
          return std::unexpected(char_reference_fault(ev->content).value_or("invalid reference in cell value"));
      }
    } else if (ev->kind == xml::EventKind::End) {
      auto n = local_name(ev->name);
      if (n == "v") {
        in_v = false;
      } else if (n == "c" && in_cell) {
        in_cell = false;
        auto value = cell_value(type, has_v, has_is, v, shared, budget);
        if (!value) return std::unexpected(value.error());
        if (value->kind == CellKind::Text)
          if (auto fault = cell_text_too_long(value->text, cell_row, cell_col)) return std::unexpected(*fault);
        apply_style(*value, has_style, style, context.styles);
        if (value->kind != CellKind::Empty) PNK_TRY_VOID(emit(cell_row, cell_col, std::move(*value)));
        v.clear();
      } else if (n == "row" && data_prefix && !in_cell && r.depth() == data_depth) {
        PNK_TRY_VOID(scan_from(ev->end));
      }
    }
  }
  return {};
}

// The used range column by column as read_columns_at builds it: cells go
// straight into their column, at their row less the first row met.
struct ColumnsBuild {
  RangeBox box;
  std::vector<std::int32_t> slot_of = std::vector<std::int32_t>(kMaxCols, -1);
  std::vector<std::pair<std::uint32_t, TextColumn>> found;
  std::uint32_t base_row = 0;
  bool any = false;
  // The texts the columns hold, the empty ones above a column's last value
  // too: what the bound counts, not the box around them.
  std::uint64_t slots = 0;
  // Cells of a row that came after a later one (rows swapped), or above
  // the first row met: put in place once the reading is done (settle),
  // their texts end to end in one buffer.
  struct Late {
    std::uint32_t row, col;
    std::size_t begin, size;
  };
  std::vector<Late> late;
  std::string late_text;

  // How many slots a cell at (row, col) would add.
  std::uint64_t growth(std::uint32_t row, std::uint32_t col) const {
    const std::size_t at = any ? row - std::min(row, base_row) : 0;
    const std::int32_t slot = slot_of[col];
    const std::size_t held = slot < 0 ? 0 : found[static_cast<std::size_t>(slot)].second.size();
    return at + 1 > held ? at + 1 - held : 0;
  }

  TextColumn& column(std::uint32_t col) {
    std::int32_t& slot = slot_of[col];
    if (slot < 0) {
      slot = static_cast<std::int32_t>(found.size());
      found.emplace_back(col, TextColumn());
    }
    return found[static_cast<std::size_t>(slot)].second;
  }

  void add(std::uint32_t row, std::uint32_t col, CellValue&& value) {
    const bool text = value.kind == CellKind::Text || value.kind == CellKind::Error;
    const std::string shown = text ? std::string() : cell_text(value);
    add_text(row, col, text ? std::string_view(value.text) : std::string_view(shown));
  }

  void add_text(std::uint32_t row, std::uint32_t col, std::string_view written) {
    box.widen(row, col);
    if (!any) any = true, base_row = row;
    // Past the bound nothing more is kept; the count still grows, for the refusal.
    if (slots > kMaxRangeCells) {
      slots += growth(row, col);
      return;
    }
    auto& cells = column(col);
    // Texts go on at a column's end; a cell above its last one (a row out
    // of order) waits to be put in place.
    if (row < base_row || row - base_row + 1 < cells.size()) {
      late.push_back({row, col, late_text.size(), written.size()});
      late_text.append(written);
      return;
    }
    const std::size_t at = row - base_row;
    if (at + 1 == cells.size()) {
      cells.set_last(written);
      return;
    }
    slots += at + 1 - cells.size();
    if (slots > kMaxRangeCells) return;
    if (at > cells.size()) cells.resize(at);
    cells.push_back(written);
  }

  // The cells that came late put in place, column by column, the columns
  // moved down where one came above the first row met; of two at one
  // place the later in the sheet wins, as anywhere.
  void settle() {
    if (late.empty()) return;
    std::uint32_t first = base_row;
    for (const auto& l : late) first = std::min(first, l.row);
    const std::size_t shift = base_row - first;
    std::stable_sort(late.begin(), late.end(),
                     [](const Late& a, const Late& b) { return a.col != b.col ? a.col < b.col : a.row < b.row; });
    for (const auto& l : late) column(l.col);
    std::vector<std::size_t> late_of(found.size() + 1, late.size());
    for (std::size_t k = late.size(); k-- > 0;) late_of[static_cast<std::size_t>(slot_of[late[k].col])] = k;
    for (std::size_t f = 0; f < found.size(); ++f) {
      auto& [col, old] = found[f];
      std::size_t next = late_of[f];
      if (shift == 0 && next == late.size()) continue;
      std::size_t size = old.empty() ? 0 : old.size() + shift;
      for (std::size_t k = next; k < late.size() && late[k].col == col; ++k)
        size = std::max<std::size_t>(size, late[k].row - first + 1);
      TextColumn fresh;
      fresh.reserve(size, 0);
      for (std::size_t i = 0; i < size; ++i) {
        const Late* over = nullptr;
        for (; next < late.size() && late[next].col == col && late[next].row - first == i; ++next) over = &late[next];
        if (over) fresh.push_back(std::string_view(late_text).substr(over->begin, over->size));
        else fresh.push_back(i >= shift && i - shift < old.size() ? old[i - shift] : std::string_view());
      }
      slots += size - old.size();
      old = std::move(fresh);
    }
    base_row = first;
    late.clear();
    late_text = std::string();
  }
};

// One stretch of a large sheetData read on a thread of its own, from the
// row starting at begin up to the first row starting at or past limit.
struct RowChunk {
  std::size_t begin = 0, limit = 0, stop = 0;
  std::size_t first_end = 0;  // the end of its first row
  ColumnsBuild build;
  std::int64_t row = -1;  // the numbering after its last row
  std::uint32_t next_col = 0;
  std::uint64_t cells = 0, rows = 0;
  std::uint64_t shared_taken = 0;
  bool failed = false;
};

// Reads rows with the row reader, as visit_sheet_impl does, into the
// chunk's own columns, while every row states its number (a chunk cannot
// count rows before it) and the cells stay under max_cells; rows out of
// order within it are put in place.
void read_chunk(std::string_view text, std::string_view prefix, const std::vector<std::string>& shared,
                SharedBudget budget, const CellStyles* styles, std::uint64_t max_cells, RowChunk& chunk) {
  RowReader rows(text, prefix, shared, styles);
  RowRead read;
  auto fits = [&](const auto& cells) {
    std::uint64_t growth = 0;
    for (const auto& c : cells) growth += chunk.build.growth(c.row, c.col);
    return chunk.cells + cells.size() <= max_cells && chunk.build.slots + growth <= max_cells;
  };
  // What a row read leaves, whichever way: the chunk's counts and room.
  auto kept = [&](std::size_t begin, std::size_t end, std::size_t added, std::int64_t number, std::uint32_t col) {
    chunk.cells += added;
    if (++chunk.rows == 1) {
      chunk.first_end = end;
      // Rows are mostly alike: the columns of the first get room for as
      // many as its size says the stretch holds, so they do not grow by
      // copies (in all some bytes for each byte of the stretch).
      // Never more than the stretch may hold in all.
      const std::size_t guess = (chunk.limit - chunk.begin) / (end - begin) * 9 / 8 + 16;
      const std::size_t expected =
          std::min<std::uint64_t>(guess, max_cells / std::max<std::size_t>(chunk.build.found.size(), 1));
      // The bytes as the first row's, with room (pages not written cost
      // nothing), but not past the stretch's own size.
      for (auto& [col, cells] : chunk.build.found)
        cells.reserve(expected, std::min<std::size_t>(expected * (cells[0].size() + 8), chunk.limit - chunk.begin));
    }
    chunk.row = number;
    chunk.next_col = col;
    return true;
  };
  const std::uint64_t left = budget.left;
  try {
    std::size_t at = chunk.begin;
    for (;;) {
      // Rows mostly follow one another with nothing between.
      const std::size_t lt = at < text.size() && text[at] == '<' ? at : text.find('<', at);
      if (lt == std::string_view::npos || lt >= chunk.limit) {
        // Whitespace before the next stretch's first row (a pretty-printed
        // sheet) is read here, so that this stretch ends where it begins.
        if (lt != std::string_view::npos && lt == chunk.limit && past_space(text, at) == lt) at = lt;
        break;
      }
      // A stretch cannot count the rows before it: each row states its number.
      if (!rows.read(lt, RowReader::kStated, budget, read)) break;
      // Cells of the common shapes go into the columns as their texts lie.
      if (read.quick) {
        if (!fits(read.texts)) break;
        for (const auto& c : read.texts) chunk.build.add_text(c.row, c.col, c.text);
      } else {
        if (!fits(read.cells)) break;
        for (auto& c : read.cells) chunk.build.add(c.row, c.col, std::move(c.value));
      }
      if (!kept(lt, read.end, read.quick ? read.texts.size() : read.cells.size(), read.number, read.next_col)) break;
      at = read.end;
    }
    chunk.stop = at;
  } catch (const std::exception&) {
    chunk.failed = true;
  }
  chunk.shared_taken = left - budget.left;
}

// Reads the rows of a large sheetData on several threads into build (which
// holds nothing yet), each thread a stretch of rows: those of the
// stretches that join up (see join below), as reading row by row gives
// them; the rows after them are left to that reading. Nothing, with
// nothing let go of, where no row was read so. A growing text is read as
// it inflates, each stretch checked for UTF-8 first; pieces_valid tells
// whether all were (the part's head aside).
std::optional<BulkRows> read_rows_parallel(const ReadyText& text, std::size_t from, std::string_view prefix,
                                           const std::vector<std::string>& shared, std::uint64_t shared_left,
                                           const CellStyles* styles, ColumnsBuild& build,
                                           std::vector<ColumnStretch>& stretches, ReleasableText* releasable,
                                           bool* pieces_valid = nullptr) {
  constexpr std::size_t kChunkBytes = 2 << 20;
  const std::size_t size = text.whole().size();
  // More stretches than threads, taken in order: those read are let go of
  // while the later ones are read.
  const std::size_t count = std::min<std::size_t>(32, (size - from) / kChunkBytes);
  if (count < 2) return std::nullopt;
  // Each stretch starts at the first row start from its share of the text
  // on; one whose share holds none is empty, and none after the last.
  auto start = [&](std::size_t k) {
    return k == 0 ? from : k < count ? row_start_at(text, from + k * ((size - from) / count), prefix) : std::string_view::npos;
  };
  std::vector<RowChunk> chunks(count);
  std::vector<char> absent(count, 0), valid(count, 1), finished(count, 0);
  // The stretches that join up, counted from the first as they end: each
  // read whole, in order and after the one before, but the last, which may
  // stop short. Only their rows are let go of, so that the rows after them
  // are still there to be read one by one.
  std::mutex joining;
  std::size_t joined = 0;
  bool joins_on = true;
  std::int64_t last_row = -1;
  auto join = [&] {
    for (; joins_on && joined < count && finished[joined]; ++joined) {
      const RowChunk& c = chunks[joined];
      if (absent[joined] || c.failed) {
        joins_on = false;
        break;
      }
      if (c.build.any) {
        if (static_cast<std::int64_t>(c.build.box.first_row) <= last_row) {
          joins_on = false;
          break;
        }
        last_row = c.build.box.first_row + static_cast<std::int64_t>(c.build.box.height) - 1;
      }
      // Its first row is read by the stretch before too, as the row it stops at.
      if (releasable && c.rows > 1) releasable->release(c.first_end, c.stop);
      if (c.stop != c.limit) joins_on = false;
    }
  };
  // Together they keep no more cells than one reading may.
  const std::uint64_t max_cells = kMaxRangeCells / count;
  // And take no more from the shared strings: a stretch past its share is
  // read row by row, where the refusal is made.
  const SharedBudget budget{shared_left / count, shared_left, {}};
  auto read_one = [&](std::size_t k) {
    RowChunk& chunk = chunks[k];
    chunk.begin = start(k);
    if (chunk.begin == std::string_view::npos) {
      absent[k] = 1;
      return;
    }
    const std::size_t next = start(k + 1);
    chunk.limit = next == std::string_view::npos ? size : next;
    // The rows before the limit, and a little past it, are there to read.
    const std::string_view ready = text.at_least(chunk.limit == size ? size : chunk.limit + 64);
    if (text.growing()) {
      valid[k] = chunk.limit <= ready.size() && util::is_valid_utf8(ready.substr(chunk.begin, chunk.limit - chunk.begin));
      if (!valid[k]) {
        chunk.failed = true;
        return;
      }
    }
    read_chunk(ready, prefix, shared, budget, styles, max_cells, chunk);
  };
  core::parallel_for(count, [&](std::size_t k) {
    read_one(k);
    std::lock_guard lock(joining);
    finished[k] = 1;
    join();
  });
  if (pieces_valid) *pieces_valid = std::all_of(valid.begin(), valid.end(), [](char v) { return v != 0; });
  chunks.resize(joined);
  BulkRows done;
  done.stop = from;
  for (const auto& c : chunks) {
    if (c.rows) done.row = c.row, done.next_col = c.next_col;
    done.cells += c.cells;
    done.shared_taken += c.shared_taken;
    done.stop = c.stop;
  }
  // Nothing let go of then.
  if (done.stop == from) return std::nullopt;
  for (auto& c : chunks) c.build.settle();
  for (const auto& c : chunks) {
    if (!c.build.any) continue;
    if (!build.any) build.any = true, build.base_row = c.build.box.first_row;
    build.box.widen(c.build.box.first_row, c.build.box.first_col);
    build.box.widen(c.build.box.first_row + static_cast<std::uint32_t>(c.build.box.height) - 1,
                    c.build.box.first_col + static_cast<std::uint32_t>(c.build.box.width) - 1);
  }
  // Each stretch keeps its columns, placed by column; past the bound
  // nothing is kept.
  for (const auto& c : chunks) build.slots += c.build.slots;
  if (build.slots <= kMaxRangeCells) {
    for (auto& c : chunks) {
      if (!c.build.any) continue;
      ColumnStretch& stretch = stretches.emplace_back();
      stretch.first = c.build.base_row - build.base_row;
      stretch.columns.resize(build.box.width);
      for (auto& [col, cells] : c.build.found) stretch.columns[col - build.box.first_col] = std::move(cells);
    }
  }
  return done;
}

// The cells read row by row after the stretches joined to them: a stretch
// of their own where they all come after the stretches' rows, else every
// text put in place in one build, in the order the sheet holds them.
void join_tail(ColumnsBuild& build, std::vector<ColumnStretch>& stretches, ColumnsBuild& tail) {
  tail.settle();
  if (!build.any) {
    tail.slots += build.slots;
    build = std::move(tail);
    stretches.clear();
    return;
  }
  const std::uint64_t last_row = build.box.first_row + build.box.height - 1;
  if (build.slots + tail.slots > kMaxRangeCells) {
    build.slots += tail.slots;
  } else if (tail.box.first_row > last_row) {
    ColumnStretch& stretch = stretches.emplace_back();
    stretch.first = tail.base_row - build.base_row;
    const std::uint32_t first_col = std::min(build.box.first_col, tail.box.first_col);
    const std::size_t width =
        std::max<std::uint64_t>(build.box.first_col + build.box.width, tail.box.first_col + tail.box.width) - first_col;
    // The stretches before take the new columns' place, empty.
    for (auto& s : stretches) {
      if (&s == &stretch) continue;
      s.columns.insert(s.columns.begin(), build.box.first_col - first_col, TextColumn());
      s.columns.resize(width);
    }
    stretch.columns.resize(width);
    for (auto& [col, cells] : tail.found) stretch.columns[col - first_col] = std::move(cells);
    build.slots += tail.slots;
  } else {
    // Rows of the tail fall among the stretches'.
    // Its columns count from the box's top row, where an empty text may be
    // the only cell.
    ColumnsBuild merged;
    merged.add_text(std::min(build.box.first_row, tail.box.first_row), std::min(build.box.first_col, tail.box.first_col),
                    "");
    for (const auto& s : stretches)
      for (std::size_t c = 0; c < s.columns.size(); ++c)
        for (std::size_t i = 0; i < s.columns[c].size(); ++i)
          if (!s.columns[c][i].empty())
            merged.add_text(build.base_row + static_cast<std::uint32_t>(s.first + i),
                            build.box.first_col + static_cast<std::uint32_t>(c), s.columns[c][i]);
    stretches.clear();
    for (const auto& [col, cells] : tail.found)
      for (std::size_t i = 0; i < cells.size(); ++i)
        if (!cells[i].empty()) merged.add_text(tail.base_row + static_cast<std::uint32_t>(i), col, cells[i]);
    merged.settle();
    merged.box = build.box;
    merged.box.widen(tail.box.first_row, tail.box.first_col);
    merged.box.widen(tail.box.first_row + static_cast<std::uint32_t>(tail.box.height) - 1,
                     tail.box.first_col + static_cast<std::uint32_t>(tail.box.width) - 1);
    build = std::move(merged);
    return;
  }
  build.box.widen(tail.box.first_row, tail.box.first_col);
  build.box.widen(tail.box.first_row + static_cast<std::uint32_t>(tail.box.height) - 1,
                  tail.box.first_col + static_cast<std::uint32_t>(tail.box.width) - 1);
}

// Where the sheetData start tag of a part's head ends, when the tokenizer
// is sure to meet it first: no comment, declaration or instruction (but
// the XML declaration) comes before it. Nothing otherwise, or for an
// empty sheetData.
std::optional<std::size_t> sheet_data_opened(const ReadyText& text) {
  constexpr std::size_t kMostHead = 4 << 20;
  const std::size_t size = text.whole().size();
  for (std::size_t need = 64 << 10;; need *= 2) {
    const std::string_view head = text.at_least(need);
    for (std::size_t at = head.find("sheetData"); at != std::string_view::npos; at = head.find("sheetData", at + 1)) {
      std::size_t lt = at;
      if (lt > 0 && head[lt - 1] == ':')
        for (--lt; lt > 0 && head[lt - 1] != '<' && head[lt - 1] != ' ' && head[lt - 1] != '>';) --lt;
      if (lt == 0 || head[lt - 1] != '<') continue;
      --lt;
      const std::size_t after = at + 9;
      if (after >= head.size()) break;
      const char c = head[after];
      if (c != '>' && c != '/' && c != ' ' && c != '\t' && c != '\r' && c != '\n') continue;
      const std::size_t gt = head.find('>', after);
      if (gt == std::string_view::npos) break;
      const std::string_view before = head.substr(0, lt);
      if (head[gt - 1] == '/' || before.find("<!") != std::string_view::npos ||
          before.find("<?", before.starts_with("<?xml") ? 1 : 0) != std::string_view::npos)
        return std::nullopt;
      return gt + 1;
    }
    if (head.size() == size || head.size() >= kMostHead || head.size() < std::min(need, size)) return std::nullopt;
  }
}

}  // namespace

std::expected<UsedColumns, std::string> XlsxWorkbook::read_columns_at(std::size_t index) const {
  if (!has_part(index)) return std::unexpected(fmt::format("Worksheet '{}' not found", names_.at(index)));
  // What the reading as it inflates cannot vouch for is read whole; the
  // part is counted against the limits once.
  bool counted = false;
  if (auto grown = read_columns_growing(index, counted)) return std::move(*grown);
  auto text = counted ? read_zip_part_again(zip_, parts_[index]) : read_zip_part(zip_, parts_[index]);
  if (!text) return std::unexpected(text.error());
  return *columns_of(index, *text, nullptr, 0);
}

std::optional<std::expected<UsedColumns, std::string>> XlsxWorkbook::read_columns_growing(std::size_t index,
                                                                                          bool& counted) const {
  constexpr std::uint16_t kDeflated = 8;
  const auto part = find_part(zip_, parts_[index]);
  if (!part) return std::nullopt;
  const auto info = zip_.info(*part);
  if (!info || info->method != kDeflated || info->size < kStreamFrom || !zip_.reserve_read(*part)) return std::nullopt;
  counted = true;
  auto growing = PartInflate::whole(zip_, *part, info->size);
  if (!growing) return std::nullopt;
  // Read so only where it reads as the whole text would: UTF-8 as it
  // stands, and the sheetData the first markup past the sheet's head.
  const ReadyText ready(growing->text(), growing.get());
  if (util::part_form(ready.at_least(4 << 10)).encoding != util::PartForm::Encoding::Utf8) return std::nullopt;
  const auto opened = sheet_data_opened(ready);
  if (!opened || !util::is_valid_utf8(ready.whole().substr(0, *opened))) return std::nullopt;
  const SharedTally tally = shared_tally_;
  auto read = columns_of(index, growing->text(), growing.get(), *opened);
  if (!read) shared_tally_ = tally;
  return read;
}

std::optional<std::expected<UsedColumns, std::string>> XlsxWorkbook::columns_of(std::size_t index, std::string& text,
                                                                                PartInflate* growing,
                                                                                std::size_t opened) const {
  UsedColumns out;
  // The rows read in stretches go into build and stretches; those read
  // after them row by row into tail.
  ColumnsBuild build, tail;
  ColumnsBuild* into = &build;
  CellVisitor keep = [&](std::uint32_t row, std::uint32_t col, CellValue&& value) -> std::expected<void, std::string> {
    into->add(row, col, std::move(value));
    return {};
  };
  std::vector<ColumnStretch> stretches;
  // Rows read in stretches that join up are let go of: the rest is read
  // one by one from the text still held.
  ReleasableText releasable(text);
  // A growing text shows the tokenizer its head alone until its rows are
  // read and every byte has come: a reading that meets anything else
  // first ends on the head's end, and is not vouched for.
  const ReadyText ready(text, growing);
  WholeText whole(text, growing ? opened : text.size());
  bool vouched = !growing;
  BulkReader bulk = [&](std::size_t from, std::string_view prefix, std::uint64_t shared_left) -> std::optional<BulkRows> {
    if (growing && from != opened) return std::nullopt;
    bool pieces_valid = true;
    auto done = read_rows_parallel(ready, from, prefix, shared_, shared_left, &styles_, build, stretches, &releasable,
                                   &pieces_valid);
    if (growing) {
      if (!growing->finish() || !pieces_valid) return std::nullopt;
      vouched = true;
      whole.widen();
    }
    if (done) into = &tail;
    return done;
  };
  const SheetContext context{&styles_, parts_[index], text.size(), &shared_tally_, kMaxRangeCells};
  auto read = visit_sheet_impl(whole, shared_, keep, nullptr, true, bulk, context);
  if (!vouched) return std::nullopt;
  if (!read) return std::unexpected(read.error());
  text = std::string();
  if (tail.any) join_tail(build, stretches, tail);
  out.box = build.box;
  out.slots = build.slots;
  if (out.slots > kMaxRangeCells) return out;
  if (!stretches.empty()) {
    out.stretches = std::move(stretches);
    return out;
  }
  build.settle();
  out.slots = build.slots;
  if (out.slots > kMaxRangeCells) return out;
  std::vector<TextColumn> columns(out.box.width);
  for (auto& [col, column] : build.found) columns[col - out.box.first_col] = std::move(column);
  out.stretches.push_back({0, std::move(columns)});
  return out;
}

std::string number_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Plain digits where they stay short; past that the exponent form, as
  // 1e308 written out would be 309 digits of which one is asked for.
  const double magnitude = std::fabs(v);
  const bool plain = magnitude == 0 || (magnitude >= 1e-7 && magnitude < 1e21);
  char buf[400];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, plain ? std::chars_format::fixed : std::chars_format::general);
  if (ec != std::errc()) return fmt::format("{}", v);
  return std::string(buf, p);
}

std::string cell_text(const CellValue& v) {
  switch (v.kind) {
    case CellKind::Empty: return {};
    case CellKind::Text:
    case CellKind::Error: return v.text;
    case CellKind::Number: return number_text(v.number);
    case CellKind::Bool: return v.boolean ? "true" : "false";
  }
  return {};
}

std::expected<void, std::string> RangeBox::check() const {
  const std::uint64_t cells = static_cast<std::uint64_t>(height) * width;
  if (cells <= kMaxRangeCells) return {};
  return std::unexpected(fmt::format(
      "the sheet's used range spans {} rows and {} columns ({} cells), more than the {} cells read here", height,
      width, cells, kMaxRangeCells));
}

namespace {

template <class Cells>
std::expected<UsedRange, std::string> used_range_of(Cells& cells) {
  UsedRange out;
  RangeBox box;
  for (const auto& c : cells) box.widen(c.row, c.col);
  if (auto fits = box.check(); !fits) return std::unexpected(fits.error());
  if (cells.empty()) return out;
  out.first_row = box.first_row;
  out.first_col = box.first_col;
  out.height = box.height;
  out.width = box.width;
  out.rows.assign(out.height, std::vector<std::string>(out.width));
  for (auto& c : cells) {
    std::string& slot = out.rows[c.row - box.first_row][c.col - box.first_col];
    if constexpr (std::is_const_v<Cells>) {
      slot = cell_text(c.value);
    } else if (c.value.kind == CellKind::Text || c.value.kind == CellKind::Error) {
      slot = std::move(c.value.text);
    } else {
      slot = cell_text(c.value);
    }
  }
  return out;
}

}  // namespace

std::expected<void, std::string> check_answer_cells(std::uint64_t cells) {
  if (cells <= kMaxRangeCells) return {};
  return std::unexpected(fmt::format(
      "the sheet's rows come to {} cells with the empty ones between their values, more than the {} cells read here",
      cells, kMaxRangeCells));
}

std::expected<UsedRange, std::string> used_rows(std::vector<SheetCell>&& cells) {
  UsedRange out;
  RangeBox box;
  for (const auto& c : cells) box.widen(c.row, c.col);
  if (cells.empty()) return out;
  // Each row's length first, so that what the rows come to is known
  // before any is made.
  std::vector<std::uint32_t> lengths(box.height);
  for (const auto& c : cells) {
    auto& length = lengths[c.row - box.first_row];
    length = std::max(length, c.col - box.first_col + 1);
  }
  std::uint64_t total = box.height;
  for (auto length : lengths) total += length;
  if (auto fits = check_answer_cells(total); !fits) return std::unexpected(fits.error());
  out.first_row = box.first_row;
  out.first_col = box.first_col;
  out.height = box.height;
  out.width = box.width;
  out.rows.resize(out.height);
  for (std::size_t r = 0; r < out.height; ++r) out.rows[r].resize(lengths[r]);
  for (auto& c : cells) {
    std::string& slot = out.rows[c.row - box.first_row][c.col - box.first_col];
    if (c.value.kind == CellKind::Text || c.value.kind == CellKind::Error) slot = std::move(c.value.text);
    else slot = cell_text(c.value);
  }
  cells = {};
  return out;
}

std::expected<UsedRange, std::string> used_range(const std::vector<SheetCell>& cells) { return used_range_of(cells); }

std::expected<UsedRange, std::string> used_range(std::vector<SheetCell>&& cells) {
  auto out = used_range_of(cells);
  cells = {};
  return out;
}

}  // namespace pennorak::tools::data
