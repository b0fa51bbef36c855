/*
 * Settles which part of an OOXML package is its main part, and derives relationships part names
 * and folders by cutting strings. Both locate_main_part overloads fetch the root relationships and
 * pass locate a test for a part's presence, one over an archive and one over a folder. From there
 * locate parses the relationships, refuses a package whose main part is only External, and leaves
 * the order of preference to choose.
 */
#include "tools/ooxml/main_part.h"

#include <functional>

#include "tools/ooxml/validate/package_walk.h"
#include "tools/ooxml/validate/rules/rules.h"
#include "tools/ooxml/validate/xml_scan.h"
#include "util/charset.h"

namespace pennorak::tools::ooxml {
namespace {

// With no target the fallback comes back unchecked. If the target "word/a.xml" is absent, a
// present "word/document.xml" is chosen; if both are absent, the result is "word/a.xml".
template <class Has>
std::string choose(const std::optional<std::string>& target, std::string_view fallback, Has&& has) {
  if (target && has(*target)) return *target;
  if (!target || has(fallback)) return std::string(fallback);
  return *target;
}

struct OfficeDocumentRels {
  std::optional<std::string> internal;  // the first internal one's part
  bool external = false;                // an External one was met
};

// The walk runs over the whole text, but once internal is set the callback returns at once, so the
// first usable relationship wins.
OfficeDocumentRels office_document_rels(std::string_view root_rels) {
  OfficeDocumentRels found;
  walk_xml(root_rels, [&](const ElementEvent& e) {
    if (found.internal || e.kind != ElementEvent::Kind::Start || e.local_name != "Relationship") return;
    auto type = get_attribute(*e.tag, "Type");
    auto target = get_attribute(*e.tag, "Target");
    auto mode = get_attribute(*e.tag, "TargetMode");
    // Transitional and Strict types both end so.
    if (!type || !target || !type->ends_with("/officeDocument")) return;
    // An External one is noted and passed over, so an internal one further down is still found.
    if (mode && *mode == "External") {
      found.external = true;
      return;
    }
    // The leading "/" gives the resolver an absolute base. A target that resolves to an empty name
    // leaves the search open for a later relationship.
    std::string name = resolve_rel_target("/" + std::string(kRootRelsPart), *target);
    if (!name.empty()) found.internal = std::move(name);
  });
  return found;
}

std::expected<std::string, std::string> locate(const std::optional<std::string>& rels, std::string_view fallback,
                                               const std::function<bool(std::string_view)>& has) {
  std::optional<std::string> target;
  if (rels) {
    OfficeDocumentRels found = office_document_rels(*rels);
    // This comes before choose, which would otherwise see no target and return the fallback.
    if (!found.internal && found.external) return std::unexpected(std::string(kExternalMainPart));
    target = std::move(found.internal);
  }
  return choose(target, fallback, has);
}

}  // namespace

std::optional<std::string> office_document_target(std::string_view root_rels) {
  return office_document_rels(root_rels).internal;
}

bool only_external_office_document(std::string_view root_rels) {
  OfficeDocumentRels found = office_document_rels(root_rels);
  return !found.internal && found.external;
}

std::expected<std::string, std::string> locate_main_part(const ZipReader& zip, std::string_view fallback) {
  // Stays empty when the part is missing, unreadable or not text; locate then returns the fallback
  // without an error.
  std::optional<std::string> rels;
  // Read as every part is read: a relationships part that is not text
  // names no main part.
  if (auto index = zip.find(kRootRelsPart))
    if (auto bytes = zip.read_all(*index))
      if (auto text = util::part_as_utf8(std::move(*bytes))) rels = std::move(*text);
  return locate(rels, fallback, [&](std::string_view name) { return zip.find(name).has_value(); });
}

std::expected<std::string, std::string> locate_main_part(const std::filesystem::path& folder, std::string_view fallback) {
  return locate(read_optional_part(folder / std::string(kRootRelsPart)), fallback,
                [&](std::string_view name) { return package_part_exists(folder, name); });
}

std::string relationships_part(std::string_view part) {
  const std::size_t slash = part.rfind('/');
  const std::string_view folder = slash == std::string_view::npos ? std::string_view() : part.substr(0, slash + 1);
  const std::string_view name = slash == std::string_view::npos ? part : part.substr(slash + 1);
  return std::string(folder) + "_rels/" + std::string(name) + ".rels";
}

// The view points into the argument's characters, so it must not outlive them. The closing "/" is
// left out.
std::string_view part_folder(std::string_view part) {
  const std::size_t slash = part.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : part.substr(0, slash);
}

}  // namespace pennorak::tools::ooxml
