#pragma once
// The element walk every validation rule and comment scanner reads parts
// with: starts and ends by local name, with the line a start tag stands on
// (1 plus the line feeds inside the trimmed text runs before it), and
// attribute lookup by local name, values exactly as written.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/xml.h"

namespace pennorak::tools::ooxml {

struct StartTag {
  std::string_view qname;
  std::string_view attrs;
};

struct ElementEvent {
  enum class Kind { Start, End };
  Kind kind = Kind::Start;
  std::string_view local_name;
  const StartTag* tag = nullptr;  // Start only; valid during the call
  std::size_t line = 0;           // Start only
};

// The text after the last colon of a qualified name.
std::string_view local_name(std::string_view qname);

// The first attribute whose local name is `name`, as written (invalid
// UTF-8 replaced). Malformed and repeated attributes are passed over.
std::optional<std::string> get_attribute(const StartTag& tag, std::string_view name);

namespace detail {

// "<tag>: fault", or "<tag> attribute name: fault" with a name.
std::string attribute_fault(std::string_view tag, std::string_view attribute, std::string_view fault);

// The walk behind walk_xml and walk_xml_strict. Strict, it also checks
// what the reader passes over unread (attributes and references) and
// leaves the first such fault in `fault`.
template <bool Strict, class Visitor>
std::optional<util::xml::Error> walk(std::string_view text, Visitor& visitor, std::optional<std::string>* fault) {
  util::xml::Reader reader(text);
  std::size_t line = 1;
  while (true) {
    auto ev = reader.next();
    if (!ev) return std::move(ev).error();
    switch (ev->kind) {
      case util::xml::EventKind::Start:
      case util::xml::EventKind::Empty: {
        if constexpr (Strict) {
          util::xml::AttributeIterator it(ev->attrs);
          while (auto attr = it.next()) {
            if (!*attr) {
              *fault = attribute_fault(ev->name, {}, attr->error());
              return std::nullopt;
            }
            if (auto bad = util::xml::check_references((*attr)->value)) {
              *fault = attribute_fault(ev->name, (*attr)->name, *bad);
              return std::nullopt;
            }
          }
        }
        StartTag tag{ev->name, ev->attrs};
        std::string_view local = local_name(ev->name);
        visitor(ElementEvent{ElementEvent::Kind::Start, local, &tag, line});
        if (ev->kind == util::xml::EventKind::Empty) visitor(ElementEvent{ElementEvent::Kind::End, local, nullptr, 0});
        break;
      }
      case util::xml::EventKind::End:
        visitor(ElementEvent{ElementEvent::Kind::End, local_name(ev->name), nullptr, 0});
        break;
      case util::xml::EventKind::Text:
        for (char c : ev->content) line += c == '\n';
        if constexpr (Strict) {
          if (ev->content.find('&') != std::string_view::npos) {
            if (auto bad = util::xml::check_references(ev->content)) {
              *fault = std::move(bad);
              return std::nullopt;
            }
          }
        }
        break;
      case util::xml::EventKind::Eof:
        return std::nullopt;
      default:
        break;
    }
  }
}

}  // namespace detail

// Calls visitor(const ElementEvent&) for every start and end tag (an empty
// element gives both); returns the reader's first error, if any.
template <class Visitor>
std::optional<util::xml::Error> walk_xml(std::string_view text, Visitor&& visitor) {
  return detail::walk<false>(text, visitor, nullptr);
}

// The same walk that also checks every attribute and every reference, in
// attribute values and in text, so one pass both checks a part and feeds
// its rules. The answer is the text of the first fault; the events before
// it have been seen.
template <class Visitor>
std::optional<std::string> walk_xml_strict(std::string_view text, Visitor&& visitor) {
  std::optional<std::string> fault;
  if (auto err = detail::walk<true>(text, visitor, &fault)) return std::move(err->message);
  return fault;
}

struct RootElement {
  std::string local_name;  // after the first colon of the qualified name
  std::optional<std::string> ns;
};

// The first element of the text; an empty name when there is none.
std::expected<RootElement, util::xml::Error> read_root_element(std::string_view text);

// The element stack the visitors keep: push after acting on a start, pop
// an end only when it closes the top.
struct ElementStack {
  std::vector<std::string_view> names;
  bool top_is(std::string_view n) const { return !names.empty() && names.back() == n; }
  bool contains(std::string_view n) const {
    for (auto s : names)
      if (s == n) return true;
    return false;
  }
  void apply(const ElementEvent& e) {
    if (e.kind == ElementEvent::Kind::Start)
      names.push_back(e.local_name);
    else if (top_is(e.local_name))
      names.pop_back();
  }
};

// The count of count_child_elements, taken as a visitor of a walk.
class ChildCounter {
 public:
  ChildCounter(std::string_view parent, std::string_view child) : parent_(parent), child_(child) {}
  void on(const ElementEvent& e);
  std::size_t count() const { return count_; }

 private:
  std::string_view parent_, child_;
  ElementStack stack_;
  std::size_t count_ = 0;
  bool active_ = false, found_ = false;
  std::size_t depth_ = 0;
};

// Elements `child` directly under any `parent`, plus each AlternateContent
// directly under `parent` that holds a `child` somewhere inside (once).
std::expected<std::size_t, util::xml::Error> count_child_elements(std::string_view text, std::string_view parent,
                                                                  std::string_view child);


}  // namespace pennorak::tools::ooxml
