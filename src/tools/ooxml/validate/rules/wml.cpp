/*
 * Checks the body, section properties and tables of a WordprocessingML document in one element
 * walk, and the root element of a glossary document. Each start tag is judged against its parent
 * on the element stack, while two further stacks remember what the open tables and cells have held
 * so far. Table structure is tested as each row starts, a cell when it closes, and the place of
 * sectPr only in finish, when all children of the body are known. Body and table findings are kept
 * apart during the walk so that they can be returned in a fixed order. The stack is updated after
 * an event has been judged, so the tests see the state before it.
 */
#include <array>
#include <memory>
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

// These names are accepted in the body, in tbl and in tr alike. Through is_block_level_element
// they also bear on the test of a cell's content, so a name added here changes all four.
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

namespace {

class DocumentBodyRules final : public PartRules {
 public:
  explicit DocumentBodyRules(std::string_view text)
      : root_fault_(root_fault(text, "document", "wml.doc.01", kDocument)) {}

  void on(const ElementEvent& e) override {
    if (root_fault_) return;
    std::string_view n = e.local_name;
    if (e.kind == ElementEvent::Kind::Start) {
      if (stack_.top_is("body")) {
        // Recorded even when the element is reported below, because finish needs the full order of
        // the body's children to place sectPr.
        children_.emplace_back(n, e.line);
        if (n == "r" || n == "t") {
          body_.push_back(finding(e.line, "body must not contain run-level element '" + std::string(n) + "'",
                                  "wml.body.01", kBlock));
        } else if (n != "p" && (n.size() == 1 || !(is_block_level_element(n) || n == "sectPr"))) {
          // A one-letter name other than p is rejected by its length, without a search of the
          // shared list; r and t have already been given their own message.
          body_.push_back(
              finding(e.line, "unexpected element '" + std::string(n) + "' under body", "wml.body.01", kBlock));
        }
      }
      if (stack_.top_is("tbl") && !allowed_in_tbl(n))
        tables_.push_back(finding(e.line, "tbl must not contain '" + std::string(n) + "' directly", "wml.tbl.02", kRow));
      // The flags are those of the innermost open table, so a nested table does not borrow its
      // parent's tblPr. They are read at each row: a table with tblPr, no tblGrid and three rows
      // gives three findings.
      if (n == "tr" && tbl_open_ > 0 && !open_tables_.empty() &&
          !(open_tables_.back().pr && open_tables_.back().grid))
        tables_.push_back(finding(e.line, "tbl must contain tblPr and tblGrid before first tr", "wml.tbl.01", kTbl));
      if (stack_.top_is("tr") && !allowed_in_tr(n))
        tables_.push_back(finding(e.line, "tr must not contain '" + std::string(n) + "' directly", "wml.tr.01", kCell));
      if (stack_.top_is("tc") && n == "tr") tables_.push_back(finding(e.line, "tc must not contain tr", "wml.tc.02", kTc));
      // Any depth inside the cell will do, such as a p within sdt. A nested tbl marks the outer
      // cell here, before its own cells are pushed and take over the top of cells_.
      if (!cells_.empty() && tc_open_ > 0 && is_block_level_element(n)) cells_.back().block = true;
      if (n == "tbl") {
        open_tables_.push_back({});
      } else if (n == "tblPr" && !open_tables_.empty() && tbl_open_ > 0) {
        open_tables_.back().pr = true;
      } else if (n == "tblGrid" && !open_tables_.empty() && tbl_open_ > 0) {
        open_tables_.back().grid = true;
      } else if (n == "tc") {
        cells_.push_back({e.line, false});
      }
    } else {
      if (n == "tc" && !cells_.empty()) {
        // Copied before the pop, as the finding needs the line of the cell's start tag; an end
        // event carries no line.
        Cell c = cells_.back();
        cells_.pop_back();
        if (!c.block)
          tables_.push_back(finding(c.line, "tc must contain at least one block-level element", "wml.tc.01", kTc));
      } else if (n == "tbl" && !open_tables_.empty()) {
        open_tables_.pop_back();
      }
    }
    apply(e);
  }

  // The body's findings, then those of its section properties, then the tables'.
  Findings finish(bool) override {
    if (root_fault_) return {std::move(*root_fault_)};
    Findings out = std::move(body_);
    std::size_t sect_count = 0;
    for (std::size_t i = 0; i < children_.size(); ++i) {
      if (children_[i].first != "sectPr") continue;
      // Only the first sectPr is tested for being last. The children sectPr, p give a finding at
      // that sectPr; p, sectPr, sectPr give none here, just the one for the count below.
      if (sect_count++ == 0) {
        for (std::size_t j = i + 1; j < children_.size(); ++j)
          if (children_[j].first != "sectPr") {
            out.push_back(finding(children_[i].second, "sectPr must be the last child of body", "wml.body.02", kBody));
            break;
          }
      }
    }
    if (sect_count >= 2)
      out.push_back(finding(std::nullopt, "body must contain at most one sectPr", "wml.body.02", kBody));
    out.insert(out.end(), std::make_move_iterator(tables_.begin()), std::make_move_iterator(tables_.end()));
    return out;
  }

 private:
  // What has been seen so far in one open table; a new entry starts with both flags false.
  struct TableFlags {
    bool pr = false, grid = false;
  };
  struct Cell {
    std::size_t line;
    bool block = false;
  };
  // The stack's apply, keeping count of the open tables and cells so that
  // "inside one" needs no search of the stack.
  void apply(const ElementEvent& e) {
    const bool push = e.kind == ElementEvent::Kind::Start;
    // An end tag that does not close the top leaves the stack alone, so the counts must stay
    // unchanged too.
    if (!push && !stack_.top_is(e.local_name)) return;
    std::string_view n = push ? e.local_name : stack_.names.back();
    if (n == "tbl") tbl_open_ += push ? 1 : -1;
    if (n == "tc") tc_open_ += push ? 1 : -1;
    stack_.apply(e);
  }

  std::optional<ValidationFinding> root_fault_;
  ElementStack stack_;
  // How many tbl and tc elements are on stack_ now; they change only in apply, together with it.
  std::ptrdiff_t tbl_open_ = 0, tc_open_ = 0;
  // The names are views, not copies, so the text they point into must outlive the call of finish.
  std::vector<std::pair<std::string_view, std::size_t>> children_;
  Findings body_, tables_;
  std::vector<TableFlags> open_tables_;
  std::vector<Cell> cells_;
};

}  // namespace

std::unique_ptr<PartRules> document_body_rules(std::string_view text) {
  return std::make_unique<DocumentBodyRules>(text);
}

Findings check_document_body(std::string_view text) {
  DocumentBodyRules rules(text);
  return run_rules(text, rules);
}

Findings check_glossary_document(std::string_view text) {
  // Only the root is examined; the content of a glossary document gives no findings here.
  if (auto fault = root_fault(text, "glossaryDocument", "wml.doc.01", kGlossary)) return {std::move(*fault)};
  return {};
}

}  // namespace pennorak::tools::ooxml
