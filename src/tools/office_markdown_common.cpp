/*
 * Common ground of the package readers. They load a part's relationships, look one up by id or by
 * type, and read the part its target names; the Markdown helpers then turn the collected strings
 * into tables and spaced blocks. Targets inside the package are resolved while loading, so callers
 * can pass them straight to read_part.
 */
#include "tools/office_markdown_common.h"

#include <fmt/format.h>

#include <algorithm>

#include "tools/data/xlsx_reader.h"
#include "tools/data/xml_text.h"
#include "util/xml.h"

namespace pennorak::tools::office_md {

namespace xml = util::xml;

// "w:p" gives "p"; a name without a colon comes back unchanged.
std::string_view local_name(std::string_view qname) {
  auto colon = qname.find(':');
  return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

std::string attribute(std::string_view attrs, std::string_view name) {
  std::string out;
  if (!data::find_attribute(attrs, name, out)) out.clear();
  return out;
}

TextResult<std::string> read_part(const ooxml::ZipReader& zip, std::string_view name) {
  return data::read_zip_part(zip, name);
}

TextResult<std::vector<Relationship>> read_relationships(const ooxml::ZipReader& zip, std::string_view part) {
  std::string rels_name;
  // "ppt/slides/slide1.xml" gives "ppt/slides/_rels/slide1.xml.rels". An empty part name gives
  // "_rels/.rels", the package's root list, which main_part relies on.
  auto slash = part.rfind('/');
  if (slash == std::string_view::npos) rels_name = fmt::format("_rels/{}.rels", part);
  else rels_name = fmt::format("{}/_rels/{}.rels", part.substr(0, slash), part.substr(slash + 1));
  std::vector<Relationship> out;
  if (!zip.find(rels_name)) return out;
  auto text = read_part(zip, rels_name);
  if (!text) return std::unexpected(text.error());
  xml::Reader r(*text);
  for (;;) {
    auto ev = r.next();
    if (!ev) return std::unexpected(fmt::format("{} is not well-formed XML: {}", rels_name, ev.error().message));
    if (ev->kind == xml::EventKind::Eof) break;
    if ((ev->kind == xml::EventKind::Start || ev->kind == xml::EventKind::Empty) &&
        local_name(ev->name) == "Relationship") {
      Relationship rel;
      rel.id = attribute(ev->attrs, "Id");
      rel.type = attribute(ev->attrs, "Type");
      rel.target = attribute(ev->attrs, "Target");
      rel.external = attribute(ev->attrs, "TargetMode") == "External";
      // An external target is no part name and stays as written.
      if (!rel.external) rel.target = data::resolve_part(part, rel.target);
      out.push_back(std::move(rel));
    }
  }
  return out;
}

// The result points into rels, so it is valid only as long as that vector lives unchanged.
const Relationship* find_relationship(const std::vector<Relationship>& rels, std::string_view id) {
  for (const auto& r : rels)
    if (r.id == id) return &r;
  return nullptr;
}

const Relationship* find_relationship_of_type(const std::vector<Relationship>& rels, std::string_view kind) {
  for (const auto& r : rels) {
    std::string_view t = r.type;
    // The slash check makes the whole last segment match: "Document" does not find
    // ".../officeDocument". The size test comes first so that the index cannot drop below zero.
    if (t.size() > kind.size() && t.ends_with(kind) && t[t.size() - kind.size() - 1] == '/') return &r;
  }
  return nullptr;
}

// An unreadable root list also leads to the fallback, which is returned without checking that the
// part exists.
std::string main_part(const ooxml::ZipReader& zip, std::string_view fallback) {
  auto rels = read_relationships(zip, "");
  if (rels)
    if (const auto* r = find_relationship_of_type(*rels, "officeDocument"); r && zip.find(r->target)) return r->target;
  return std::string(fallback);
}

namespace {

// Trailing breaks and spaces go first, or they would show up as break marks at the end of the
// cell.
std::string table_cell(std::string_view text) {
  std::string out;
  std::string_view t = text;
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.remove_suffix(1);
  for (char c : t) {
    if (c == '|') out += "\\|";
    else if (c == '\n') out += "<br>";
    else if (c == '\r' || c == '\t') out += ' ';
    else out += c;
  }
  return out;
}

}  // namespace

std::string markdown_table(const std::vector<std::vector<std::string>>& rows) {
  std::size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.size());
  // This also covers an empty list, so rows[0] below exists.
  if (width == 0) return {};
  std::string out;
  auto put_row = [&](const std::vector<std::string>* row) {
    out += '|';
    for (std::size_t c = 0; c < width; ++c) {
      out += ' ';
      if (row && c < row->size()) out += table_cell((*row)[c]);
      out += " |";
    }
    out += '\n';
  };
  put_row(&rows[0]);
  out += '|';
  for (std::size_t c = 0; c < width; ++c) out += " --- |";
  out += '\n';
  for (std::size_t r = 1; r < rows.size(); ++r) put_row(&rows[r]);
  // Drops the last line break, leaving the spacing after the table to join_blocks.
  out.pop_back();
  return out;
}

std::string join_blocks(const std::vector<std::string>& blocks) {
  std::string out;
  for (const auto& b : blocks) {
    // Callers may add empty blocks freely; skipping them avoids doubled gaps.
    if (b.empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += b;
  }
  return out;
}

}  // namespace pennorak::tools::office_md
