/*
 * Checks the workbook and worksheet parts of a SpreadsheetML package and returns findings that
 * name the rule broken. The workbook check first counts the sheets element, then walks the text
 * again to test the attributes of each sheet. The worksheet check is a visitor of a single walk,
 * in which a counter for sheetData and a separate element stack are fed the same events; findings
 * on rows are held back until finish, so that the count can come first. A wrong root element
 * replaces all other findings in both.
 */
#include "tools/ooxml/validate/rules/rules.h"
#include "tools/ooxml/validate/xml_scan.h"

namespace pennorak::tools::ooxml {
namespace {

constexpr std::string_view kWorkbook = "ISO-IEC29500-4_2016/sml.xsd#CT_Workbook";
constexpr std::string_view kSheet = "ISO-IEC29500-4_2016/sml.xsd#CT_Sheet";
constexpr std::string_view kSheets = "ISO-IEC29500-4_2016/sml.xsd#CT_Sheets";
constexpr std::string_view kState = "ISO-IEC29500-4_2016/sml.xsd#ST_SheetState";
constexpr std::string_view kWorksheet = "ISO-IEC29500-4_2016/sml.xsd#CT_Worksheet";
constexpr std::string_view kSheetData = "ISO-IEC29500-4_2016/sml.xsd#CT_SheetData";
constexpr std::string_view kRow = "ISO-IEC29500-4_2016/sml.xsd#CT_Row";

bool is_wrapper(std::string_view n) { return n == "AlternateContent" || n == "Choice" || n == "Fallback"; }

}  // namespace

Findings check_workbook(std::string_view text) {
  if (auto fault = root_fault(text, "workbook", "sml.wb.01", kWorkbook)) return {std::move(*fault)};
  Findings out;
  // A walk that ends in a reader error counts as 0, so an unreadable workbook is reported here as
  // having no sheets element.
  std::size_t sheets = count_child_elements(text, "workbook", "sheets").value_or(0);
  if (sheets != 1)
    out.push_back({std::nullopt, "workbook must contain exactly one sheets element, found " + std::to_string(sheets),
                   std::nullopt, "sml.wb.02", kWorkbook});
  ElementStack stack;
  std::size_t sheet_count = 0;
  walk_xml(text, [&](const ElementEvent& e) {
    // The parent is read from the stack before this event is applied, so top_is names the element
    // that encloses the sheet.
    if (e.kind == ElementEvent::Kind::Start && e.local_name == "sheet" && stack.top_is("sheets")) {
      ++sheet_count;
      for (std::string_view a : {"name", "sheetId"})
        if (!get_attribute(*e.tag, a))
          out.push_back({e.line, "sheet missing @" + std::string(a), std::nullopt, "sml.wb.03", kSheet});
      // The lookup is by local name, so r:id matches whatever its prefix, and so does a plain id.
      // The sheetId attribute does not, because whole local names are compared.
      if (!get_attribute(*e.tag, "id"))
        out.push_back({e.line, "sheet missing relationship id (r:id or id)", std::nullopt, "sml.wb.03", kSheet});
      auto state = get_attribute(*e.tag, "state");
      // The attribute is optional and its absence gives no finding. The comparison is exact, so
      // 'Hidden' is reported while 'hidden' passes.
      if (state && *state != "visible" && *state != "hidden" && *state != "veryHidden")
        out.push_back({e.line, "invalid sheet state '" + *state + "'", std::nullopt, "sml.wb.04", kState});
    }
    stack.apply(e);
  });
  // Asked only when there is exactly one sheets element, since another count has already been
  // reported above.
  if (sheets == 1 && sheet_count == 0)
    out.push_back({std::nullopt, "sheets must contain at least one sheet", std::nullopt, "sml.wb.03", kSheets});
  return out;
}

namespace {

class WorksheetRules final : public PartRules {
 public:
  explicit WorksheetRules(std::string_view text)
      : root_fault_(root_fault(text, "worksheet", "sml.ws.01", kWorksheet)) {}

  void on(const ElementEvent& e) override {
    if (root_fault_) return;
    // The counter keeps its own stack, so it must see each event, ends included, or its idea of
    // the parent would drift.
    data_.on(e);
    if (e.kind == ElementEvent::Kind::Start) {
      std::string_view n = e.local_name;
      // Wrappers are let through and their content is not judged: inside sheetData >
      // AlternateContent > Choice the top of the stack is Choice, so neither branch applies.
      if (stack_.top_is("sheetData") && n != "row" && !is_wrapper(n))
        rows_.push_back({e.line, "sheetData must only contain row, got '" + std::string(n) + "'", std::nullopt,
                         "sml.ws.03", kSheetData});
      else if (stack_.top_is("row") && n != "c" && n != "extLst" && !is_wrapper(n))
        rows_.push_back({e.line, "row must only contain c or extLst, got '" + std::string(n) + "'", std::nullopt,
                         "sml.ws.04", kRow});
    }
    stack_.apply(e);
  }

  Findings finish(bool walk_failed) override {
    if (root_fault_) return {std::move(*root_fault_)};
    Findings out;
    // A part that does not read to its end counts no sheetData at all.
    std::size_t data = walk_failed ? 0 : data_.count();
    if (data != 1)
      out.push_back({std::nullopt, "worksheet must contain exactly one sheetData, found " + std::to_string(data),
                     std::nullopt, "sml.ws.02", kWorksheet});
    // Row findings follow the sheetData count in document order, and are moved out, which leaves
    // rows_ spent after one finish.
    out.insert(out.end(), std::make_move_iterator(rows_.begin()), std::make_move_iterator(rows_.end()));
    return out;
  }

 private:
  std::optional<ValidationFinding> root_fault_;
  ChildCounter data_{"worksheet", "sheetData"};
  ElementStack stack_;
  Findings rows_;
};

}  // namespace

std::unique_ptr<PartRules> worksheet_rules(std::string_view text) { return std::make_unique<WorksheetRules>(text); }

Findings check_worksheet(std::string_view text) {
  WorksheetRules rules(text);
  return run_rules(text, rules);
}

}  // namespace pennorak::tools::ooxml
