/*
 * Holds the shared ground work of the Markdown readers: an XML pull reader that resolves namespace
 * prefixes, look-ups over a part's relationships, and helpers that shape text into tables, lines
 * and blocks. NsReader keeps a stack of prefix bindings that grows at a start tag and shrinks when
 * that element ends, so a name is always resolved against the declarations in force at that point.
 * The relationship reader is built on it, and its list feeds the look-ups by id or by type.
 */
#include "tools/office/office_markdown_common.h"

#include <fmt/format.h>

#include <algorithm>

#include "tools/data/xlsx_reader.h"
#include "tools/data/xml_text.h"
#include "tools/ooxml/main_part.h"
#include "util/xml.h"

namespace pennorak::tools::office_md {

namespace xml = util::xml;

std::string_view local_name(std::string_view qname) {
  if (qname.starts_with('{')) {
    auto close = qname.find('}');
    if (close != std::string_view::npos) return qname.substr(close + 1);
  }
  auto colon = qname.find(':');
  return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

namespace {

struct KnownNamespace {
  std::string_view uri;
  std::string_view prefix;
};

// Transitional and Strict forms of the namespaces the readers look at.
constexpr KnownNamespace kKnownNamespaces[] = {
    {"http://schemas.openxmlformats.org/wordprocessingml/2006/main", "w"},
    {"http://purl.oclc.org/ooxml/wordprocessingml/main", "w"},
    {"http://schemas.openxmlformats.org/officeDocument/2006/relationships", "r"},
    {"http://purl.oclc.org/ooxml/officeDocument/relationships", "r"},
    {"http://schemas.openxmlformats.org/drawingml/2006/main", "a"},
    {"http://purl.oclc.org/ooxml/drawingml/main", "a"},
    {"http://schemas.openxmlformats.org/presentationml/2006/main", "p"},
    {"http://purl.oclc.org/ooxml/presentationml/main", "p"},
    {"http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing", "wp"},
    {"http://purl.oclc.org/ooxml/drawingml/wordprocessingDrawing", "wp"},
    {"http://schemas.openxmlformats.org/drawingml/2006/picture", "pic"},
    {"http://purl.oclc.org/ooxml/drawingml/picture", "pic"},
    {"http://schemas.openxmlformats.org/markup-compatibility/2006", "mc"},
};

// Three outcomes that resolve() tells apart: empty for an undeclared namespace, a short prefix for
// a known URI, and "{uri}" for another one.
std::string usual_prefix(std::string_view uri) {
  if (uri.empty()) return {};
  for (const auto& k : kKnownNamespaces)
    if (k.uri == uri) return std::string(k.prefix);
  return "{" + std::string(uri) + "}";
}

}  // namespace

NsReader::NsReader(std::string_view text, xml::Options options) : reader_(text, options) {}

// Undoes the declarations of the innermost element. With 4 entries in declared_ and a saved size
// of 2, entries 3 and 2 are unbound, newest first. A prefix left without bindings is erased, so
// resolve() can call back() on whatever list it finds.
void NsReader::pop_scope() {
  for (std::size_t i = declared_.size(); i > scopes_.back(); --i) {
    auto it = bindings_.find(declared_[i - 1]);
    it->second.pop_back();
    if (it->second.empty()) bindings_.erase(it);
  }
  declared_.resize(scopes_.back());
  scopes_.pop_back();
}

std::string NsReader::resolve(std::string_view qname, bool element) const {
  auto colon = qname.find(':');
  std::string_view prefix = colon == std::string_view::npos ? std::string_view{} : qname.substr(0, colon);
  std::string_view local = colon == std::string_view::npos ? qname : qname.substr(colon + 1);
  // Unprefixed attributes are in no namespace; "xml" is bound by definition.
  if ((prefix.empty() && !element) || prefix == "xml") return std::string(qname);
  auto it = bindings_.find(prefix);
  // An empty binding comes from a declaration such as xmlns="", which cancels the outer one; the
  // name then stays as written.
  if (it == bindings_.end() || it->second.back().empty()) return std::string(qname);
  const std::string& as = it->second.back();
  // A braced URI is joined without a colon, "{uri}item", and a usual prefix with one, "w:t".
  return as.front() == '{' ? as + std::string(local) : as + ":" + std::string(local);
}

std::expected<xml::Event, xml::Error> NsReader::next() {
  // An empty element has no end event, so its scope is dropped one call late. Until then
  // attribute() can still resolve names with the prefixes that element declared.
  if (pop_pending_) {
    pop_scope();
    pop_pending_ = false;
  }
  auto ev = reader_.next();
  if (!ev) return ev;
  // Cleared for each event, so attribute() answers "" after text or an end tag instead of reading
  // the previous tag.
  attrs_ = {};
  if (ev->kind == xml::EventKind::Start || ev->kind == xml::EventKind::Empty) {
    // Saved even when the tag declares nothing, so that each element's end has exactly one scope
    // to pop.
    scopes_.push_back(declared_.size());
    // Only tags that declare something need their attributes parsed here.
    xml::AttributeIterator it(ev->attrs.find("xmlns") == std::string_view::npos ? std::string_view{} : ev->attrs);
    while (auto a = it.next()) {
      if (!*a) continue;
      std::string_view n = (*a)->name;
      if (n != "xmlns" && !n.starts_with("xmlns:")) continue;
      std::string uri;
      if (!data::append_decoded((*a)->value, uri)) continue;
      // Skips the 6 characters of "xmlns:", so "xmlns:w" binds "w"; plain xmlns binds the empty
      // prefix.
      std::string prefix(n == "xmlns" ? std::string_view{} : n.substr(6));
      bindings_[prefix].push_back(usual_prefix(uri));
      declared_.push_back(std::move(prefix));
    }
    // Must follow the loop above, because an element's own declarations apply to its own name.
    name_ = resolve(ev->name, true);
    attrs_ = ev->attrs;
    if (ev->kind == xml::EventKind::Start) open_.push_back(name_);
    else pop_pending_ = true;
    ev->name = name_;
  } else if (ev->kind == xml::EventKind::End && !open_.empty()) {
    // The name saved at the start tag is reused, so an end event reads exactly like its start. An
    // end tag with nothing open falls through with its name unchanged.
    name_ = std::move(open_.back());
    open_.pop_back();
    pop_scope();
    ev->name = name_;
  }
  return ev;
}

// Scans the raw attribute text again on each call and stops at the first match. A value that
// cannot be decoded gives "", the same as an absent attribute.
std::string NsReader::attribute(std::string_view name) const {
  xml::AttributeIterator it(attrs_);
  std::string out;
  while (auto a = it.next()) {
    if (!*a) continue;
    if (resolve((*a)->name, false) == name) return data::append_decoded((*a)->value, out) ? out : std::string();
  }
  return out;
}

TextResult<std::string> read_part(const ooxml::ZipReader& zip, std::string_view name) {
  return data::read_zip_part(zip, name);
}

TextResult<std::vector<Relationship>> read_relationships(const ooxml::ZipReader& zip, std::string_view part) {
  const std::string rels_name = ooxml::relationships_part(part);
  std::vector<Relationship> out;
  // A part without a relationships part is normal and gives an empty list, not an error.
  if (!zip.find(rels_name)) return out;
  auto text = read_part(zip, rels_name);
  if (!text) return std::unexpected(text.error());
  NsReader r(*text);
  for (;;) {
    auto ev = r.next();
    if (!ev) return std::unexpected(fmt::format("{} is not well-formed XML: {}", rels_name, ev.error().message));
    if (ev->kind == xml::EventKind::Eof) break;
    // Only the local name is compared, so the prefix or namespace used for Relationship does not
    // matter.
    if ((ev->kind == xml::EventKind::Start || ev->kind == xml::EventKind::Empty) &&
        local_name(ev->name) == "Relationship") {
      Relationship rel;
      rel.id = r.attribute("Id");
      rel.type = r.attribute("Type");
      rel.target = r.attribute("Target");
      rel.external = r.attribute("TargetMode") == "External";
      // Internal targets are relative to the part that owns them; external ones are links out of
      // the package and must stay as written.
      if (!rel.external) rel.target = data::resolve_part(part, rel.target);
      out.push_back(std::move(rel));
    }
  }
  return out;
}

const Relationship* find_relationship(const std::vector<Relationship>& rels, std::string_view id) {
  for (const auto& r : rels)
    if (r.id == id) return &r;
  return nullptr;
}

// The keys are views of the ids and the values point at the elements, so the list must not be
// grown or changed while the index is in use.
RelationshipIndex::RelationshipIndex(const std::vector<Relationship>& rels) {
  by_id_.reserve(rels.size());
  // The first of a repeated id, as find_relationship answers.
  for (const auto& r : rels) by_id_.try_emplace(r.id, &r);
}

const Relationship* RelationshipIndex::find(std::string_view id) const {
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : it->second;
}

const Relationship* find_relationship_of_type(const std::vector<Relationship>& rels, std::string_view kind) {
  for (const auto& r : rels) {
    std::string_view t = r.type;
    // The slash test keeps kind "image" from matching a type that ends in "/myimage", and the size
    // test keeps the index before the kind in range.
    if (t.size() > kind.size() && t.ends_with(kind) && t[t.size() - kind.size() - 1] == '/') return &r;
  }
  return nullptr;
}

namespace {

// Trailing line ends and spaces go first, so they leave no stray <br>: "a|b", a line end, "c" and
// another line end become "a\|b<br>c".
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

std::string markdown_table(const std::vector<std::vector<std::string>>& rows, bool pad_rows) {
  std::size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.size());
  // Also covers an empty list of rows, so rows[0] below exists.
  if (width == 0) return {};
  std::string out;
  auto put_row = [&](const std::vector<std::string>* row) {
    out += '|';
    // The header always takes the full width. With a width of 3, a later row of one cell gets 3
    // cells when padded and 1 when not; a row without cells still gets one, so its line is a valid
    // table row.
    const std::size_t cells = pad_rows || row == &rows[0] ? width : std::max<std::size_t>(row->size(), 1);
    for (std::size_t c = 0; c < cells; ++c) {
      out += ' ';
      if (row && c < row->size()) out += table_cell((*row)[c]);
      out += " |";
    }
    out += '\n';
  };
  put_row(&rows[0]);
  out += '|';
  // Uses the full width to match the header, since a Markdown table needs as many delimiter cells
  // as header cells.
  for (std::size_t c = 0; c < width; ++c) out += " --- |";
  out += '\n';
  for (std::size_t r = 1; r < rows.size(); ++r) put_row(&rows[r]);
  // Drops the last line end, so the table can be joined to other blocks without an extra empty
  // line.
  out.pop_back();
  return out;
}

std::string single_line(std::string_view text) {
  std::string out;
  bool space = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      // The space is only noted here and written before the next visible character. Trailing
      // blanks are therefore dropped, and leading ones too, as nothing has been written yet: " a
      // b " gives "a b".
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

std::string join_blocks(const std::vector<std::string>& blocks) {
  std::string out;
  for (const auto& b : blocks) {
    // Empty blocks are skipped, so they add no doubled gaps between their neighbours.
    if (b.empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += b;
  }
  return out;
}

}  // namespace pennorak::tools::office_md
