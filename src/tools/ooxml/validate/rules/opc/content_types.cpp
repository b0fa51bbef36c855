/*
 * Checks the content types list of a package and whether the XML and relationship parts in the
 * folder are covered by it. check_content_types judges the structure of the text alone;
 * parse_content_types turns such a text into an index of part names and extensions, and
 * check_parts_registered walks the folder against that index. Part names on both sides go through
 * normalize_part_name, so differences of case and slash direction do not matter.
 */
#include <algorithm>

#include "tools/ooxml/validate/package_walk.h"
#include "tools/ooxml/validate/rules/rules.h"
#include "tools/ooxml/validate/xml_scan.h"
#include "util/unicode.h"

namespace pennorak::tools::ooxml {
namespace {

constexpr std::string_view kNamespace = "http://schemas.openxmlformats.org/package/2006/content-types";
constexpr std::string_view kTypes = "ecma/fouth-edition/opc-contentTypes.xsd#CT_Types";
constexpr std::string_view kDefault = "ecma/fouth-edition/opc-contentTypes.xsd#CT_Default";
constexpr std::string_view kOverride = "ecma/fouth-edition/opc-contentTypes.xsd#CT_Override";

ValidationFinding at(std::size_t line, std::string message, std::string_view rule, std::string_view spec) {
  return {line, std::move(message), std::nullopt, rule, spec};
}

}  // namespace

// Gives the one form in which part names are stored and looked up: "/Word/Document.xml" and
// "word\document.xml" both become "word/document.xml". A key built any other way would miss its
// entry.
std::string normalize_part_name(std::string_view name) {
  while (name.starts_with('/')) name.remove_prefix(1);
  std::string s(name);
  std::replace(s.begin(), s.end(), '\\', '/');
  return util::to_lower_full(s);
}

Findings check_content_types(std::string_view text) {
  Findings out;
  auto root = read_root_element(text);
  // Without a readable root there is nothing more to judge, so this is the sole finding. A wrong
  // root name or namespace, by contrast, does not end the check, and both can be reported together
  // with faults of the children.
  if (!root) return {{std::nullopt, "parse error: " + root.error().message, std::nullopt, "opc.ct.01", kTypes}};
  if (root->local_name != "Types")
    out.push_back({std::nullopt, "root element must be Types, got " + root->local_name, std::nullopt, "opc.ct.01", kTypes});
  if (root->ns != kNamespace)
    out.push_back({std::nullopt, "root namespace must be OPC content-types", std::nullopt, "opc.ct.01", kTypes});
  walk_xml(text, [&](const ElementEvent& e) {
    if (e.kind != ElementEvent::Kind::Start) return;
    if (e.local_name == "Types") return;
    if (e.local_name == "Override") {
      auto part = get_attribute(*e.tag, "PartName");
      if (!part) out.push_back(at(e.line, "Override missing @PartName", "opc.ct.04", kOverride));
      if (!get_attribute(*e.tag, "ContentType"))
        out.push_back(at(e.line, "Override missing @ContentType", "opc.ct.04", kOverride));
      // The guard keeps a missing PartName, reported above, from being reported twice. An Override
      // with PartName "word/a.xml" and no ContentType gives two findings for the same line.
      if (part && !part->starts_with('/'))
        out.push_back(at(e.line, "PartName must start with '/', got " + *part, "opc.ct.04", kOverride));
    } else if (e.local_name == "Default") {
      if (!get_attribute(*e.tag, "Extension"))
        out.push_back(at(e.line, "Default missing @Extension", "opc.ct.03", kDefault));
      if (!get_attribute(*e.tag, "ContentType"))
        out.push_back(at(e.line, "Default missing @ContentType", "opc.ct.03", kDefault));
    } else {
      out.push_back(at(e.line, "unexpected child element " + std::string(e.local_name), "opc.ct.02", kTypes));
    }
  });
  return out;
}

std::expected<ContentTypeIndex, util::xml::Error> parse_content_types(std::string_view text) {
  ContentTypeIndex index;
  auto err = walk_xml(text, [&](const ElementEvent& e) {
    if (e.kind != ElementEvent::Kind::Start) return;
    if (e.local_name == "Override") {
      if (auto v = get_attribute(*e.tag, "PartName")) index.overrides.insert(normalize_part_name(*v));
    } else if (e.local_name == "Default") {
      // Extensions are only lower-cased. The lookup uses the text after the dot, so "XML" is found
      // as "xml", while an Extension written with its dot would match no part.
      if (auto v = get_attribute(*e.tag, "Extension")) index.defaults.insert(util::to_lower_full(*v));
    }
  });
  // An error drops what was gathered so far, so the caller never works with a partial index.
  if (err) return std::unexpected(std::move(*err));
  return index;
}

// Both callbacks return true throughout, so the walk cannot stop early and its result says
// nothing; a folder that cannot be listed is passed over.
Findings check_parts_registered(const std::filesystem::path& dir, const ContentTypeIndex& index) {
  Findings out;
  (void)walk_package(
      dir,
      [&](const WalkEntry& entry) {
        if (!entry.regular_file) return true;
        const std::string& rel = entry.rel;
        // The list does not have to register itself. Its name has 19 characters, and since the
        // whole relative path is compared, only the file at the top of the folder is exempt.
        bool is_ct = rel.size() == 19;
        for (std::size_t i = 0; is_ct && i < 19; ++i)
          is_ct = std::tolower(static_cast<unsigned char>(rel[i])) ==
                  std::tolower(static_cast<unsigned char>("[Content_Types].xml"[i]));
        if (is_ct || !(rel.ends_with(".xml") || rel.ends_with(".rels"))) return true;
        std::string key = normalize_part_name(rel);
        if (index.overrides.contains(key)) return true;
        std::optional<std::string> ext;
        // "_rels/.rels" depends on this branch: the only dot of its file name comes first, which
        // the general case below treats as having no extension.
        if (key.ends_with(".rels")) {
          ext = "rels";
        } else {
          std::size_t slash = key.rfind('/');
          std::string_view last = std::string_view(key).substr(slash == std::string::npos ? 0 : slash + 1);
          std::size_t dot = last.rfind('.');
          // For "customxml/item1.xml" the last segment is "item1.xml", the dot is at 5 and the
          // extension is "xml". A dot at 0 gives no extension, so only an Override can register
          // such a part.
          if (dot != std::string_view::npos && dot != 0) ext = util::to_lower_full(last.substr(dot + 1));
        }
        if (ext && index.defaults.contains(*ext)) return true;
        out.push_back({std::nullopt, "part /" + rel + " is not registered in [Content_Types].xml", rel, "opc.ct.05",
                       kTypes});
        return true;
      },
      [](const std::string&) { return true; });
  return out;
}

}  // namespace pennorak::tools::ooxml
