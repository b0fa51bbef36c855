#include <array>
#include <vector>

#include "tools/ooxml/validate/rules/rules.h"
#include "tools/ooxml/validate/xml_scan.h"

namespace pennorak::tools::ooxml {
namespace {

constexpr std::string_view kDocument = "ISO-IEC29500-4_2016/wml.xsd#CT_Document";
constexpr std::string_view kGlossary = "ISO-IEC29500-4_2016/wml.xsd#CT_GlossaryDocument";
constexpr std::string_view kBlock = "ISO-IEC29500-4_2016/wml.xsd#EG_ContentBlockContent";
constexpr std::string_view kBody = "ISO-IEC29500-4_2016/wml.xsd#CT_Body";
constexpr std::string_view kTbl = "ISO-IEC29500-4_2016/wml.xsd#CT_Tbl";
constexpr std::string_view kRow = "ISO-IEC29500-4_2016/wml.xsd#EG_ContentRowContent";
constexpr std::string_view kCell = "ISO-IEC29500-4_2016/wml.xsd#EG_ContentCellContent";
constexpr std::string_view kTc = "ISO-IEC29500-4_2016/wml.xsd#CT_Tc";

constexpr std::array<std::string_view, 28> kShared = {
    "ins", "del", "moveFrom", "moveTo", "oMath", "oMathPara", "AlternateContent", "Choice", "Fallback", "permStart",
    "permEnd", "proofErr", "bookmarkStart", "bookmarkEnd", "commentRangeStart", "commentRangeEnd",
    "moveFromRangeStart", "moveFromRangeEnd", "moveToRangeStart", "moveToRangeEnd", "customXmlInsRangeStart",
    "customXmlInsRangeEnd", "customXmlDelRangeStart", "customXmlDelRangeEnd", "customXmlMoveFromRangeStart",
    "customXmlMoveFromRangeEnd", "customXmlMoveToRangeStart", "customXmlMoveToRangeEnd"};

bool is_shared(std::string_view n) {
  for (auto s : kShared)
    if (s == n) return true;
  return false;
}

bool allowed_in_tbl(std::string_view n) {
  return n == "tr" || n == "tblPr" || n == "tblGrid" || n == "sdt" || n == "customXml" || is_shared(n);
}
bool allowed_in_tr(std::string_view n) {
  return n == "tc" || n == "trPr" || n == "tblPrEx" || n == "sdt" || n == "customXml" || is_shared(n);
}

ValidationFinding finding(std::optional<std::size_t> line, std::string message, std::string_view rule,
                          std::string_view spec) {
  return {line, std::move(message), std::nullopt, rule, spec};
}

}  // namespace

bool is_block_level_element(std::string_view n) {
  return n == "p" || n == "tbl" || n == "sdt" || n == "customXml" || n == "altChunk" || is_shared(n);
}

Findings check_document_body(std::string_view text) {
  auto root = read_root_element(text);
  if (!root) return {finding(std::nullopt, "parse error: " + root.error().message, "wml.doc.01", kDocument)};
  if (root->local_name != "document")
    return {finding(std::nullopt, "root must be document, got " + root->local_name, "wml.doc.01", kDocument)};

  Findings out;
  ElementStack stack;
  std::vector<std::pair<std::string_view, std::size_t>> children;
  walk_xml(text, [&](const ElementEvent& e) {
    if (e.kind == ElementEvent::Kind::Start && stack.top_is("body")) {
      std::string_view n = e.local_name;
      children.emplace_back(n, e.line);
      if (n == "r" || n == "t") {
        out.push_back(finding(e.line, "body must not contain run-level element '" + std::string(n) + "'", "wml.body.01",
                              kBlock));
      } else if (n != "p" && (n.size() == 1 || !(is_block_level_element(n) || n == "sectPr"))) {
        out.push_back(finding(e.line, "unexpected element '" + std::string(n) + "' under body", "wml.body.01", kBlock));
      }
    }
    stack.apply(e);
  });

  std::size_t sect_count = 0;
  for (std::size_t i = 0; i < children.size(); ++i) {
    if (children[i].first != "sectPr") continue;
    if (sect_count++ == 0) {
      for (std::size_t j = i + 1; j < children.size(); ++j)
        if (children[j].first != "sectPr") {
          out.push_back(finding(children[i].second, "sectPr must be the last child of body", "wml.body.02", kBody));
          break;
        }
    }
  }
  if (sect_count >= 2) out.push_back(finding(std::nullopt, "body must contain at most one sectPr", "wml.body.02", kBody));

  struct TableFlags {
    bool pr = false, grid = false;
  };
  struct Cell {
    std::size_t line;
    bool block = false;
  };
  ElementStack elements;
  std::vector<TableFlags> tables;
  std::vector<Cell> cells;
  walk_xml(text, [&](const ElementEvent& e) {
    std::string_view n = e.local_name;
    if (e.kind == ElementEvent::Kind::Start) {
      if (elements.top_is("tbl") && !allowed_in_tbl(n))
        out.push_back(finding(e.line, "tbl must not contain '" + std::string(n) + "' directly", "wml.tbl.02", kRow));
      if (n == "tr" && elements.contains("tbl") && !tables.empty() && !(tables.back().pr && tables.back().grid))
        out.push_back(finding(e.line, "tbl must contain tblPr and tblGrid before first tr", "wml.tbl.01", kTbl));
      if (elements.top_is("tr") && !allowed_in_tr(n))
        out.push_back(finding(e.line, "tr must not contain '" + std::string(n) + "' directly", "wml.tr.01", kCell));
      if (elements.top_is("tc") && n == "tr") out.push_back(finding(e.line, "tc must not contain tr", "wml.tc.02", kTc));
      if (is_block_level_element(n) && elements.contains("tc") && !cells.empty()) cells.back().block = true;
      if (n == "tbl") {
        tables.push_back({});
      } else if (n == "tblPr" && elements.contains("tbl") && !tables.empty()) {
        tables.back().pr = true;
      } else if (n == "tblGrid" && elements.contains("tbl") && !tables.empty()) {
        tables.back().grid = true;
      } else if (n == "tc") {
        cells.push_back({e.line, false});
      }
    } else {
      if (n == "tc" && !cells.empty()) {
        Cell c = cells.back();
        cells.pop_back();
        if (!c.block)
          out.push_back(finding(c.line, "tc must contain at least one block-level element", "wml.tc.01", kTc));
      } else if (n == "tbl" && !tables.empty()) {
        tables.pop_back();
      }
    }
    elements.apply(e);
  });
  return out;
}

Findings check_glossary_document(std::string_view text) {
  auto root = read_root_element(text);
  if (!root) return {finding(std::nullopt, "parse error: " + root.error().message, "wml.doc.01", kGlossary)};
  if (root->local_name != "glossaryDocument")
    return {finding(std::nullopt, "root must be glossaryDocument, got " + root->local_name, "wml.doc.01", kGlossary)};
  return {};
}

}  // namespace pennorak::tools::ooxml
