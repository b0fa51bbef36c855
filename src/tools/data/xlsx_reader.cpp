#include "tools/data/xlsx_reader.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "tools/data/xml_text.h"
#include "util/xml.h"

namespace pennorak::tools::data {
namespace {

namespace xml = util::xml;

constexpr std::uint32_t kMaxRows = 1048576;
constexpr std::uint32_t kMaxCols = 16384;

std::string_view local(std::string_view qname) {
  auto colon = qname.find(':');
  return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

std::string xml_error(const xml::Error& e) { return fmt::format("XML error at byte {}: {}", e.offset, e.message); }


struct Relationship {
  std::string id, type, target;
};

std::expected<std::vector<Relationship>, std::string> read_rels(const ooxml::ZipReader& zip, std::string_view part) {
  std::vector<Relationship> out;
  std::string rels_name;
  auto slash = part.rfind('/');
  if (slash == std::string_view::npos) rels_name = fmt::format("_rels/{}.rels", part);
  else rels_name = fmt::format("{}/_rels/{}.rels", part.substr(0, slash), part.substr(slash + 1));
  if (!zip.find(rels_name)) return out;
  auto text = read_zip_part(zip, rels_name);
  if (!text) return std::unexpected(text.error());
  xml::Reader r(*text);
  for (;;) {
    auto ev = r.next();
    if (!ev) return std::unexpected(xml_error(ev.error()));
    if (ev->kind == xml::EventKind::Eof) break;
    if ((ev->kind == xml::EventKind::Start || ev->kind == xml::EventKind::Empty) && local(ev->name) == "Relationship") {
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
std::expected<void, std::string> collect_string_item(xml::Reader& r, std::string& out) {
  std::size_t base = r.depth();
  bool in_t = false;
  std::size_t skip_depth = 0;  // inside rPh when non-zero
  for (;;) {
    auto ev = r.next();
    if (!ev) return std::unexpected(xml_error(ev.error()));
    switch (ev->kind) {
      case xml::EventKind::Start: {
        auto n = local(ev->name);
        if (!skip_depth && (n == "rPh" || n == "phoneticPr")) skip_depth = r.depth();
        else if (!skip_depth && n == "t") in_t = true;
        break;
      }
      case xml::EventKind::End:
        if (skip_depth && r.depth() < skip_depth) skip_depth = 0;
        if (local(ev->name) == "t") in_t = false;
        if (r.depth() < base) return {};
        break;
      case xml::EventKind::Text:
        if (in_t && !skip_depth && !append_decoded(ev->content, out)) return std::unexpected("invalid reference in text");
        break;
      case xml::EventKind::CData:
        if (in_t && !skip_depth) out.append(ev->content);
        break;
      case xml::EventKind::Eof: return std::unexpected("unexpected end of XML");
      default: break;
    }
  }
}

std::expected<std::vector<std::string>, std::string> read_shared_strings(const ooxml::ZipReader& zip,
                                                                         std::string_view part) {
  std::vector<std::string> out;
  auto text = read_zip_part(zip, part);
  if (!text) return std::unexpected(text.error());
  xml::Reader r(*text, {.trim_text = false});
  for (;;) {
    auto ev = r.next();
    if (!ev) return std::unexpected(xml_error(ev.error()));
    if (ev->kind == xml::EventKind::Eof) break;
    if (ev->kind == xml::EventKind::Empty && local(ev->name) == "si") out.emplace_back();
    if (ev->kind == xml::EventKind::Start && local(ev->name) == "si") {
      std::string s;
      auto done = collect_string_item(r, s);
      if (!done) return std::unexpected(done.error());
      out.push_back(std::move(s));
    }
  }
  return out;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

bool parse_double(std::string_view s, double& out) {
  s = trim_ascii(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && p == s.data() + s.size();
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

std::expected<std::string, std::string> read_zip_part(const ooxml::ZipReader& zip, std::string_view name) {
  auto index = zip.find(name);
  if (!index) return std::unexpected(fmt::format("part {} not found", name));
  return zip.read_all(*index);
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

std::expected<XlsxWorkbook, std::string> XlsxWorkbook::open(const std::filesystem::path& path) {
  auto zip = ooxml::ZipReader::open(path);
  if (!zip) return std::unexpected(zip.error());
  XlsxWorkbook wb;
  wb.zip_ = std::move(*zip);

  std::string workbook_part = "xl/workbook.xml";
  auto root_rels = read_rels(wb.zip_, "");
  if (!root_rels) return std::unexpected(root_rels.error());
  for (const auto& rel : *root_rels)
    if (ends_with_type(rel.type, "officeDocument")) workbook_part = resolve_part("", rel.target);
  if (!wb.zip_.find(workbook_part)) return std::unexpected("not an Excel workbook: no workbook part");
  wb.workbook_part_ = workbook_part;

  auto rels = read_rels(wb.zip_, workbook_part);
  if (!rels) return std::unexpected(rels.error());
  for (const auto& rel : *rels) {
    if (ends_with_type(rel.type, "calcChain")) wb.calc_chain_part_ = resolve_part(workbook_part, rel.target);
    if (ends_with_type(rel.type, "sharedStrings")) {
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
    if ((ev->kind == xml::EventKind::Start || ev->kind == xml::EventKind::Empty) && local(ev->name) == "sheet") {
      std::string name, id, part, sheet_id;
      find_attribute(ev->attrs, "name", name);
      find_attribute(ev->attrs, "sheetId", sheet_id);
      xml::AttributeIterator it(ev->attrs);
      while (auto a = it.next()) {
        if (*a && local((*a)->name) == "id" && (*a)->name.find(':') != std::string_view::npos) {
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

bool XlsxWorkbook::has_part(std::size_t sheet) const {
  return sheet < parts_.size() && !parts_[sheet].empty() && zip_.find(parts_[sheet]).has_value();
}

std::expected<SheetContents, std::string> XlsxWorkbook::read_sheet(std::string_view name, bool cells) const {
  for (std::size_t i = 0; i < names_.size(); ++i)
    if (names_[i] == name) return read_sheet_at(i, cells);
  return std::unexpected(fmt::format("Worksheet '{}' not found", name));
}

std::expected<SheetContents, std::string> XlsxWorkbook::read_sheet_at(std::size_t index, bool want_cells) const {
  SheetContents out;
  if (!has_part(index)) return std::unexpected(fmt::format("Worksheet '{}' not found", names_.at(index)));
  auto text = zip_.read_all(*zip_.find(parts_[index]));
  if (!text) return std::unexpected(text.error());
  xml::Reader r(*text, {.trim_text = false});

  std::int64_t row = -1;
  std::uint32_t next_col = 0;
  // The open cell.
  bool in_cell = false, in_v = false, has_v = false, has_is = false;
  std::string type, v;
  std::uint32_t cell_row = 0, cell_col = 0;
  std::string attr;

  for (;;) {
    auto ev = r.next();
    if (!ev) return std::unexpected(xml_error(ev.error()));
    if (ev->kind == xml::EventKind::Eof) break;
    const bool start = ev->kind == xml::EventKind::Start;
    const bool empty = ev->kind == xml::EventKind::Empty;
    if (start || empty) {
      auto n = local(ev->name);
      if (n == "row") {
        if (find_attribute(ev->attrs, "r", attr)) {
          std::uint32_t rr = 0;
          auto [p, ec] = std::from_chars(attr.data(), attr.data() + attr.size(), rr);
          if (ec != std::errc() || p != attr.data() + attr.size() || rr == 0 || rr > kMaxRows)
            return std::unexpected(fmt::format("invalid row number: {}", attr));
          row = rr - 1;
        } else {
          ++row;
        }
        next_col = 0;
      } else if (n == "c") {
        cell_row = static_cast<std::uint32_t>(row < 0 ? 0 : row);
        cell_col = next_col;
        if (find_attribute(ev->attrs, "r", attr) && !parse_cell_ref(attr, cell_row, cell_col))
          return std::unexpected(fmt::format("invalid cell reference: {}", attr));
        next_col = cell_col + 1;
        if (start && want_cells) {
          in_cell = true;
          has_v = has_is = false;
          v.clear();
          if (!find_attribute(ev->attrs, "t", type)) type.clear();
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
          return std::unexpected(fmt::format("invalid merge reference: {}", attr));
        out.merges.push_back(range);
      }
    } else if (ev->kind == xml::EventKind::Text || ev->kind == xml::EventKind::CData) {
      if (in_v) {
        if (ev->kind == xml::EventKind::CData) v.append(ev->content);
        else if (!append_decoded(ev->content, v)) return std::unexpected("invalid reference in cell value");
      }
    } else if (ev->kind == xml::EventKind::End) {
      auto n = local(ev->name);
      if (n == "v") {
        in_v = false;
      } else if (n == "c" && in_cell) {
        in_cell = false;
        CellValue value;
        if (type == "s") {
          if (has_v) {
            std::uint64_t i = 0;
            auto t = trim_ascii(v);
            auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), i);
            if (ec != std::errc() || p != t.data() + t.size() || i >= shared_.size())
              return std::unexpected(fmt::format("invalid shared string index: {}", v));
            value.kind = CellKind::Text;
            value.text = shared_[i];
          }
        } else if (type == "inlineStr") {
          if (has_is || has_v) {
            value.kind = CellKind::Text;
            value.text = std::move(v);
          }
        } else if (type == "str" || type == "d") {
          if (has_v) {
            value.kind = CellKind::Text;
            value.text = std::move(v);
          }
        } else if (type == "b") {
          if (has_v) {
            value.kind = CellKind::Bool;
            value.boolean = trim_ascii(v) == "1" || trim_ascii(v) == "true";
          }
        } else if (type == "e") {
          if (has_v) {
            value.kind = CellKind::Error;
            value.text = std::string(trim_ascii(v));
          }
        } else if (has_v) {
          value.kind = CellKind::Number;
          if (!parse_double(v, value.number)) return std::unexpected(fmt::format("invalid number: {}", v));
        }
        if (value.kind != CellKind::Empty) out.cells.push_back({cell_row, cell_col, std::move(value)});
        v.clear();
      }
    }
  }
  return out;
}

std::string number_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[400];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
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

UsedRange used_range(const std::vector<SheetCell>& cells) {
  UsedRange out;
  if (cells.empty()) return out;
  std::uint32_t r0 = std::numeric_limits<std::uint32_t>::max(), c0 = r0, r1 = 0, c1 = 0;
  for (const auto& c : cells) {
    r0 = std::min(r0, c.row);
    c0 = std::min(c0, c.col);
    r1 = std::max(r1, c.row);
    c1 = std::max(c1, c.col);
  }
  out.first_row = r0;
  out.first_col = c0;
  out.height = r1 - r0 + 1;
  out.width = c1 - c0 + 1;
  out.rows.assign(out.height, std::vector<std::string>(out.width));
  for (const auto& c : cells) out.rows[c.row - r0][c.col - c0] = cell_text(c.value);
  return out;
}

}  // namespace pennorak::tools::data
