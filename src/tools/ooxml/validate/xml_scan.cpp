/*
 * Supplies the lookups the validation rules share: local names, attributes by local name, the root
 * element with its namespace, and a count of child elements. The counter is a visitor that can
 * ride along on another walk, and count_child_elements wraps it in a walk of its own. Names are
 * compared without their prefix, so the prefix a document chooses does not matter.
 */
#include "tools/ooxml/validate/xml_scan.h"

#include "util/unicode.h"

namespace pennorak::tools::ooxml {

namespace detail {

std::string attribute_fault(std::string_view tag, std::string_view attribute, std::string_view fault) {
  std::string out = "<";
  out.append(tag);
  out += '>';
  if (!attribute.empty()) {
    out += " attribute ";
    out.append(attribute);
  }
  out += ": ";
  out.append(fault);
  return out;
}

}  // namespace detail

std::string_view local_name(std::string_view qname) {
  // The last colon counts here, whereas read_root_element splits at the first: a:b:c gives c here
  // and b:c there.
  std::size_t colon = qname.rfind(':');
  return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

std::optional<std::string> get_attribute(const StartTag& tag, std::string_view name) {
  util::xml::AttributeIterator it(tag.attrs);
  while (auto item = it.next()) {
    // A malformed attribute is skipped, and the search goes on with the next one.
    if (!*item) continue;
    if (local_name((*item)->name) == name) return util::to_utf8_lossy((*item)->value);
  }
  return std::nullopt;
}

std::expected<RootElement, util::xml::Error> read_root_element(std::string_view text) {
  util::xml::Reader reader(text);
  while (true) {
    auto ev = reader.next();
    if (!ev) return std::unexpected(std::move(ev).error());
    // The text ended without an element, which is not an error; callers see it as an empty name.
    if (ev->kind == util::xml::EventKind::Eof) return RootElement{};
    if (ev->kind != util::xml::EventKind::Start && ev->kind != util::xml::EventKind::Empty) continue;
    std::size_t colon = ev->name.find(':');
    std::string_view prefix = colon == std::string_view::npos ? std::string_view{} : ev->name.substr(0, colon);
    RootElement root{std::string(colon == std::string_view::npos ? ev->name : ev->name.substr(colon + 1)), {}};
    // The first element has only its own declarations in scope.
    util::xml::AttributeIterator it(ev->attrs);
    while (auto item = it.next()) {
      if (!*item) continue;
      std::string_view n = (*item)->name;
      // The declaration must match the root's own prefix: for w:document that is xmlns:w, whose
      // first 6 characters are cut off before the comparison. An unprefixed root looks for plain
      // xmlns.
      bool binds = prefix.empty() ? n == "xmlns" : (n.starts_with("xmlns:") && n.substr(6) == prefix);
      if (binds) {
        // An empty value binds no namespace, so ns stays unset.
        if (!(*item)->value.empty()) root.ns = util::to_utf8_lossy((*item)->value);
        break;
      }
    }
    return root;
  }
}

void ChildCounter::on(const ElementEvent& e) {
  if (e.kind == ElementEvent::Kind::Start) {
    if (stack_.top_is(parent_)) {
      if (e.local_name == child_) {
        ++count_;
      } else if (e.local_name == "AlternateContent") {
        active_ = true;
        // The depth the stack will have once this element is pushed: with only worksheet open it
        // is 1 + 1 = 2. The matching end is recognised by that depth, so an inner AlternateContent
        // does not close the outer one.
        depth_ = stack_.names.size() + 1;
        found_ = false;
      }
    } else if (active_ && e.local_name == child_) {
      found_ = true;
    }
  } else if (active_ && stack_.names.size() == depth_ && stack_.top_is(e.local_name)) {
    // Counted at the close and once only, so a child in both Choice and Fallback adds 1, not 2.
    if (found_) ++count_;
    active_ = found_ = false;
  }
  stack_.apply(e);
}

std::expected<std::size_t, util::xml::Error> count_child_elements(std::string_view text, std::string_view parent,
                                                                  std::string_view child) {
  ChildCounter counter(parent, child);
  auto err = walk_xml(text, [&](const ElementEvent& e) { counter.on(e); });
  // An error discards the count reached so far rather than returning a partial one.
  if (err) return std::unexpected(std::move(*err));
  return counter.count();
}

}  // namespace pennorak::tools::ooxml
