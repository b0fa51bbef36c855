/*
 * Opens a workbook package from its main part downwards and stops at the first thing that does not
 * hold, with a message as the error. The workbook part gives the sheets and their relationship
 * ids, its relationships part turns the ids into targets, and each target is then read as a part.
 * All parts read here go through one helper that finds, reads and checks them for well-formedness.
 */
#include "tools/ooxml/xlsx_check.h"

#include <unordered_map>
#include <vector>

#include "tools/ooxml/main_part.h"
#include "tools/ooxml/validate/mod.h"
#include "tools/ooxml/validate/rules/rules.h"
#include "tools/ooxml/validate/xml_scan.h"

namespace pennorak::tools::ooxml {
namespace {

std::expected<std::string, std::string> read_part(const ZipReader& zip, const std::string& name) {
  auto index = zip.find(name);
  if (!index) return std::unexpected("missing part " + name);
  auto text = zip.read_all(*index);
  if (!text) return std::unexpected(name + ": " + text.error());
  // The walks below ignore the error walk_xml may return; they can do so because text that does
  // not parse has been turned away here.
  if (auto err = xml_well_formed_error(*text)) return std::unexpected(name + ": " + *err);
  return text;
}

// Id -> Target of the Relationship elements of a relationships part.
std::unordered_map<std::string, std::string> relationships(std::string_view text) {
  std::unordered_map<std::string, std::string> out;
  walk_xml(text, [&](const ElementEvent& e) {
    if (e.kind != ElementEvent::Kind::Start || e.local_name != "Relationship") return;
    auto id = get_attribute(*e.tag, "Id");
    auto target = get_attribute(*e.tag, "Target");
    // Both attributes are needed for an entry, and a repeated Id keeps the last Target.
    if (target && id) out[*id] = *target;
  });
  return out;
}

}  // namespace

std::expected<void, std::string> check_xlsx_workbook(const ZipReader& zip) {
  auto located = locate_main_part(zip, "xl/workbook.xml");
  if (!located) return std::unexpected(located.error());
  const std::string workbook = std::move(*located);
  auto text = read_part(zip, workbook);
  if (!text) return std::unexpected(text.error());
  auto root = read_root_element(*text);
  if (!root || root->local_name != "workbook") return std::unexpected(workbook + " is not a workbook");

  std::vector<std::pair<std::string, std::string>> sheets;  // name, relationship id
  walk_xml(*text, [&](const ElementEvent& e) {
    if (e.kind != ElementEvent::Kind::Start || e.local_name != "sheet") return;
    // A missing attribute becomes an empty string, so the sheet stays in the list and its id is
    // still looked up below.
    sheets.emplace_back(get_attribute(*e.tag, "name").value_or(""), get_attribute(*e.tag, "id").value_or(""));
  });
  if (sheets.empty()) return std::unexpected(std::string("workbook has no sheets"));

  const std::string rels_name = relationships_part(workbook);
  auto rels_text = read_part(zip, rels_name);
  if (!rels_text) return std::unexpected(rels_text.error());
  auto rels = relationships(*rels_text);
  for (const auto& [name, id] : sheets) {
    auto it = rels.find(id);
    if (it == rels.end()) return std::unexpected("sheet " + name + " has no relationship " + id);
    // Targets are written relative to the part that owns the relationships, so they must be
    // resolved to a package name before the lookup in the archive.
    std::string part = resolve_rel_target(rels_name, it->second);
    // Read only to prove that the part exists and is well-formed; its content and root element are
    // not looked at.
    auto sheet = read_part(zip, part);
    if (!sheet) return std::unexpected(sheet.error());
  }
  return {};
}

}  // namespace pennorak::tools::ooxml
