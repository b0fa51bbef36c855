/*
 * Checks the slide and presentation parts of a PresentationML package and reports each breach as a
 * finding. The slide check is a visitor of one element walk: it judges start tags against the
 * stack of open elements, remembers the first child that matters, and turns that into at most one
 * finding at the end. The presentation check goes over the text in separate passes, for the root,
 * the notesSz count and the children. In both, a wrong root element ends the check with that fault
 * alone.
 */
#include <array>

#include "tools/ooxml/validate/rules/rules.h"
#include "tools/ooxml/validate/xml_scan.h"

namespace pennorak::tools::ooxml {
namespace {

constexpr std::string_view kSlide = "ISO-IEC29500-4_2016/pml.xsd#CT_Slide";
constexpr std::string_view kPresentation = "ISO-IEC29500-4_2016/pml.xsd#CT_Presentation";
constexpr std::string_view kSlideSize = "ISO-IEC29500-4_2016/pml.xsd#CT_SlideSize";

constexpr std::array<std::string_view, 18> kPresentationChildren = {
    "sldMasterIdLst", "notesMasterIdLst", "handoutMasterIdLst", "sldIdLst", "sldSz", "notesSz",
    "smartTags", "embeddedFontLst", "custShowLst", "photoAlbum", "custDataLst", "kinsoku",
    "defaultTextStyle", "modifyVerifier", "extLst", "AlternateContent", "Choice", "Fallback"};

bool is_wrapper(std::string_view n) { return n == "Choice" || n == "Fallback" || n == "AlternateContent"; }

}  // namespace

namespace {

class SlideRules final : public PartRules {
 public:
  explicit SlideRules(std::string_view text) : root_fault_(root_fault(text, "sld", "pml.sld.01", kSlide)) {}

  void on(const ElementEvent& e) override {
    if (root_fault_) return;
    if (e.kind == ElementEvent::Kind::Start && !recorded_) {
      // The stack holds just the ancestors here, because the event is applied last. Wrapper
      // elements are not recorded as the first child; a cSld at any depth inside AlternateContent
      // is taken instead. For sld > AlternateContent > Choice > cSld, the two wrapper starts leave
      // recorded_ empty and cSld fills it.
      bool direct = stack_.top_is("sld") && !is_wrapper(e.local_name);
      bool wrapped = e.local_name == "cSld" && stack_.contains("AlternateContent");
      if (direct || wrapped) recorded_.emplace(std::string(e.local_name), e.line);
    }
    stack_.apply(e);
  }

  Findings finish(bool) override {
    // The fault is moved out, so finish is meant to be called once per object.
    if (root_fault_) return {std::move(*root_fault_)};
    if (!recorded_) return {{std::nullopt, "sld must contain cSld", std::nullopt, "pml.sld.02", kSlide}};
    // If timing stands before cSld, recorded_ keeps timing and its line, since a later cSld does
    // not replace it.
    if (recorded_->first != "cSld")
      return {{recorded_->second, "first child of sld must be cSld, got " + recorded_->first, std::nullopt,
               "pml.sld.02", kSlide}};
    return {};
  }

 private:
  std::optional<ValidationFinding> root_fault_;
  ElementStack stack_;
  std::optional<std::pair<std::string, std::size_t>> recorded_;
};

}  // namespace

std::unique_ptr<PartRules> slide_rules(std::string_view text) { return std::make_unique<SlideRules>(text); }

Findings check_slide(std::string_view text) {
  SlideRules rules(text);
  return run_rules(text, rules);
}

Findings check_presentation(std::string_view text) {
  if (auto fault = root_fault(text, "presentation", "pml.pres.01", kPresentation)) return {std::move(*fault)};
  Findings out;
  // A reader error counts as 0 and so gives the finding too. An AlternateContent under
  // presentation that holds notesSz adds one, however many of its branches repeat it.
  std::size_t notes = count_child_elements(text, "presentation", "notesSz").value_or(0);
  if (notes != 1)
    out.push_back({std::nullopt, "presentation must contain exactly one notesSz, found " + std::to_string(notes),
                   std::nullopt, "pml.pres.03", kPresentation});
  ElementStack stack;
  walk_xml(text, [&](const ElementEvent& e) {
    // Only direct children are judged. What stands inside a Choice has Choice on top of the stack
    // and is passed over.
    if (e.kind == ElementEvent::Kind::Start && stack.top_is("presentation")) {
      bool allowed = false;
      for (auto n : kPresentationChildren) allowed = allowed || n == e.local_name;
      if (!allowed)
        out.push_back({e.line, "unexpected child '" + std::string(e.local_name) + "' under presentation", std::nullopt,
                       "pml.pres.02", kPresentation});
      if (e.local_name == "sldSz")
        for (std::string_view a : {"cx", "cy"})
          if (!get_attribute(*e.tag, a))
            out.push_back({e.line, "sldSz missing @" + std::string(a), std::nullopt, "pml.pres.04", kSlideSize});
    }
    stack.apply(e);
  });
  return out;
}

}  // namespace pennorak::tools::ooxml
