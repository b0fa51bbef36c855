#include "tools/ooxml/main_part.h"

#include "tools/ooxml/validate/package_walk.h"
#include "tools/ooxml/validate/rules/rules.h"
#include "tools/ooxml/validate/xml_scan.h"

namespace pennorak::tools::ooxml {
namespace {

template <class Has>
std::string choose(const std::optional<std::string>& target, std::string_view fallback, Has&& has) {
  if (target && has(*target)) return *target;
  if (!target || has(fallback)) return std::string(fallback);
  return *target;
}

}  // namespace

std::optional<std::string> office_document_target(std::string_view root_rels) {
  std::optional<std::string> found;
  walk_xml(root_rels, [&](const ElementEvent& e) {
    if (found || e.kind != ElementEvent::Kind::Start || e.local_name != "Relationship") return;
    auto type = get_attribute(*e.tag, "Type");
    auto target = get_attribute(*e.tag, "Target");
    auto mode = get_attribute(*e.tag, "TargetMode");
    // Transitional and Strict types both end so.
    if (!type || !target || !type->ends_with("/officeDocument") || (mode && *mode == "External")) return;
    std::string name = resolve_rel_target("/" + std::string(kRootRelsPart), *target);
    if (!name.empty()) found = std::move(name);
  });
  return found;
}

std::string main_part_name(const ZipReader& zip, std::string_view fallback) {
  std::optional<std::string> target;
  if (auto index = zip.find(kRootRelsPart))
    if (auto rels = zip.read_all(*index)) target = office_document_target(*rels);
  return choose(target, fallback, [&](std::string_view name) { return zip.find(name).has_value(); });
}

std::string main_part_name(const std::filesystem::path& folder, std::string_view fallback) {
  std::optional<std::string> target;
  if (auto rels = read_optional_part(folder / std::string(kRootRelsPart))) target = office_document_target(*rels);
  return choose(target, fallback, [&](std::string_view name) { return package_part_exists(folder, name); });
}

std::string relationships_part(std::string_view part) {
  const std::size_t slash = part.rfind('/');
  const std::string_view folder = slash == std::string_view::npos ? std::string_view() : part.substr(0, slash + 1);
  const std::string_view name = slash == std::string_view::npos ? part : part.substr(slash + 1);
  return std::string(folder) + "_rels/" + std::string(name) + ".rels";
}

std::string_view part_folder(std::string_view part) {
  const std::size_t slash = part.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : part.substr(0, slash);
}

}  // namespace pennorak::tools::ooxml
