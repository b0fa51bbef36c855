/*
 * Checks relationship parts in two separate ways: check_relationships looks at the structure of
 * the text alone, and check_internal_targets asks whether the parts it points to are in the
 * folder. For the latter, resolve_rel_target turns each Target into a name relative to the package
 * root, and PackageParts looks that name up, first directly and then in a lower-cased listing. The
 * listing is built on the first miss and kept in the object, so a run of lookups should share one.
 */
#include <algorithm>
#include <unordered_set>

#include "tools/ooxml/validate/package_walk.h"
#include "tools/ooxml/validate/rules/rules.h"
#include "tools/ooxml/validate/xml_scan.h"
#include "util/unicode.h"

namespace pennorak::tools::ooxml {
namespace {

constexpr std::string_view kNamespace = "http://schemas.openxmlformats.org/package/2006/relationships";
constexpr std::string_view kRels = "ecma/fouth-edition/opc-relationships.xsd#CT_Relationships";
constexpr std::string_view kRel = "ecma/fouth-edition/opc-relationships.xsd#CT_Relationship";
constexpr std::string_view kMode = "ecma/fouth-edition/opc-relationships.xsd#ST_TargetMode";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A leading slash is kept, so "/word/_rels/document.xml.rels" does not match the names in
// is_main_part_rels.
std::string slashes_lower(std::string_view s) {
  std::string t(s);
  std::replace(t.begin(), t.end(), '\\', '/');
  return util::to_lower_full(t);
}

}  // namespace

Findings check_relationships(std::string_view text) {
  Findings out;
  auto root = read_root_element(text);
  if (!root) return {{std::nullopt, "parse error: " + root.error().message, std::nullopt, "opc.rels.01", kRels}};
  if (root->local_name != "Relationships")
    out.push_back({std::nullopt, "root must be Relationships, got " + root->local_name, std::nullopt, "opc.rels.01",
                   kRels});
  if (root->ns != kNamespace)
    out.push_back({std::nullopt, "root namespace must be OPC relationships", std::nullopt, "opc.rels.01", kRels});

  std::unordered_set<std::string> ids;
  // Only the first repeat is kept, with the line where the id occurs again. For the ids rId1,
  // rId2, rId1, rId2 there is one finding, for rId1 at the third element. Missing and empty ids do
  // not count as repeats.
  std::optional<std::pair<std::string, std::size_t>> repeat;
  walk_xml(text, [&](const ElementEvent& e) {
    if (e.kind != ElementEvent::Kind::Start || e.local_name != "Relationship") return;
    auto id = get_attribute(*e.tag, "Id");
    if (!id || id->empty()) return;
    if (!ids.insert(*id).second && !repeat) repeat.emplace(*id, e.line);
  });
  if (repeat)
    out.push_back({repeat->second, "duplicate Relationship Id '" + repeat->first + "'", std::nullopt, "opc.rels.03", kRel});

  walk_xml(text, [&](const ElementEvent& e) {
    if (e.kind != ElementEvent::Kind::Start || e.local_name == "Relationships") return;
    if (e.local_name != "Relationship") {
      out.push_back({e.line, "unexpected element " + std::string(e.local_name), std::nullopt, "opc.rels.01", kRels});
      return;
    }
    for (std::string_view attr : {"Id", "Type", "Target"})
      if (!get_attribute(*e.tag, attr))
        out.push_back({e.line, "Relationship missing @" + std::string(attr), std::nullopt, "opc.rels.02", kRel});
    auto mode = get_attribute(*e.tag, "TargetMode");
    // An absent TargetMode is accepted. The comparison is exact, so "external" in lower case is a
    // finding.
    if (mode && *mode != "Internal" && *mode != "External")
      out.push_back({e.line, "invalid TargetMode '" + *mode + "'", std::nullopt, "opc.rels.04", kMode});
  });
  return out;
}

bool is_main_part_rels(std::string_view part_path) {
  std::string key = slashes_lower(part_path);
  return key == "word/_rels/document.xml.rels" || key == "xl/_rels/workbook.xml.rels" ||
         key == "ppt/_rels/presentation.xml.rels";
}

Findings check_internal_targets(const std::filesystem::path& dir, std::string_view rels_path, std::string_view text) {
  Findings out;
  // Thousands of missing targets must not each walk the folder again.
  PackageParts parts(dir);
  walk_xml(text, [&](const ElementEvent& e) {
    if (e.kind != ElementEvent::Kind::Start || e.local_name != "Relationship") return;
    auto mode = get_attribute(*e.tag, "TargetMode");
    // No TargetMode means internal. Any other value is left alone here, including an invalid one,
    // which check_relationships reports; the same goes for a missing Target below.
    if (mode && *mode != "Internal") return;
    auto target = get_attribute(*e.tag, "Target");
    if (!target) return;
    std::string name = resolve_rel_target(rels_path, *target);
    if (!parts.exists(name))
      out.push_back({e.line, "Internal Target '" + *target + "' resolves to missing part /" + name, std::nullopt,
                     "pkg.rels.01", "OPC"});
  });
  return out;
}

std::string resolve_rel_target(std::string_view source_path, std::string_view target) {
  // Fragment and query are cut off before the escapes are decoded, so an escaped "%23" stays in
  // the name as "#" instead of ending it.
  target = target.substr(0, target.find('#'));
  target = target.substr(0, target.find('?'));
  std::string bytes;
  for (std::size_t i = 0; i < target.size(); ++i) {
    // An escape needs two hex digits: "%2e" gives 2 * 16 + 14 = 46, a dot. An incomplete or
    // malformed one such as "%zz" is copied as it stands.
    if (target[i] == '%' && i + 2 < target.size()) {
      int hi = hex_value(target[i + 1]), lo = hex_value(target[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(target[i]);
  }
  // Decoded bytes need not be UTF-8. The folder walk passes its names through the same function,
  // so both sides of a later comparison carry the same replacements.
  std::string text = util::to_utf8_lossy(bytes);
  std::replace(text.begin(), text.end(), '\\', '/');

  std::vector<std::string> segments;
  // Empty segments are dropped, which removes doubled slashes. With dots set, "." is dropped as
  // well and ".." takes back the segment before it; at the root there is none, and the ".." has no
  // effect.
  auto push_segments = [&](std::string_view s, bool dots) {
    std::size_t i = 0;
    while (i <= s.size()) {
      std::size_t j = s.find('/', i);
      if (j == std::string_view::npos) j = s.size();
      std::string_view seg = s.substr(i, j - i);
      if (seg.empty() || (dots && seg == ".")) {
      } else if (dots && seg == "..") {
        if (!segments.empty()) segments.pop_back();
      } else {
        segments.emplace_back(seg);
      }
      i = j + 1;
    }
  };
  // A relative target starts from the folder above "_rels". With the source
  // "word/_rels/document.xml.rels" the base is "word", so "media/a.png" gives "word/media/a.png"
  // and "../customXml/item1.xml" gives "customXml/item1.xml". A target with a leading slash starts
  // at the root.
  if (!text.starts_with('/')) {
    std::string source(source_path);
    std::replace(source.begin(), source.end(), '\\', '/');
    std::size_t cut = source.find("/_rels/");
    push_segments(std::string_view(source).substr(0, cut == std::string::npos ? source.size() : cut), false);
  }
  push_segments(text, true);
  std::string out;
  for (std::size_t i = 0; i < segments.size(); ++i) out += (i ? "/" : "") + segments[i];
  return out;
}

// Meant for a single question: each call starts with an empty listing and may walk the folder
// again. For many names, keep one PackageParts.
bool package_part_exists(const std::filesystem::path& dir, std::string_view name) {
  return PackageParts(dir).exists(name);
}

bool PackageParts::exists(std::string_view name) {
  // Joining an absolute path to dir_ would replace dir_ altogether, so names must be relative to
  // the package root.
  if (name.empty() || name.starts_with('/') || name.starts_with('\\')) return false;
  std::error_code ec;
  if (std::filesystem::is_regular_file(dir_ / std::filesystem::path(std::string(name)), ec)) return true;
  if (!lower_names_) {
    // The set is created before the walk, so even an empty folder counts as listed and is not
    // walked again. It is a snapshot: files added later are found only by the direct test above.
    lower_names_.emplace();
    (void)walk_package(
        dir_,
        [&](const WalkEntry& entry) {
          if (entry.regular_file) lower_names_->insert(slashes_lower(entry.rel));
          return true;
        },
        [](const std::string&) { return true; });
  }
  return lower_names_->contains(slashes_lower(name));
}

}  // namespace pennorak::tools::ooxml
