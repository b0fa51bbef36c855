#pragma once
// A record's fields described once: its keys and members in declaration
// order. The JSON writer and strict reader (util/record_json.h) and the
// store's row mapping (core/store/row_fields.h) are derived from the one
// list, so a field is added, renamed or reordered in one place.
//
//   struct Note { std::string id; std::optional<std::string> text; };
//   inline constexpr auto kNoteFields =
//       util::fields(util::field("id", &Note::id), util::field("text", &Note::text).omit_when_absent());
#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace pennorak::util {

template <class T, class M>
struct Field {
  using Member = M;

  std::string_view key;
  M T::*member;
  // An absent optional is written as null unless this is set; then the
  // key is left out.
  bool omit_absent = false;
  // A stored column that other parts of the program write: a value that
  // cannot be read as text counts as absent instead of failing the row.
  bool lenient = false;

  constexpr Field omit_when_absent() const {
    Field f = *this;
    f.omit_absent = true;
    return f;
  }
  constexpr Field read_leniently() const {
    Field f = *this;
    f.lenient = true;
    return f;
  }
  // The same field seen from a record that extends T.
  template <class D>
    requires std::is_base_of_v<T, D>
  constexpr Field<D, M> of() const {
    return {key, member, omit_absent, lenient};
  }
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member) {
  return {key, member};
}

template <class T, class... M>
struct FieldList {
  std::tuple<Field<T, M>...> items;

  static constexpr std::size_t size() { return sizeof...(M); }

  // f(field) for every field, in order.
  template <class F>
  constexpr void each(F&& f) const {
    std::apply([&](const auto&... x) { (f(x), ...); }, items);
  }
  // f(field) in order while it returns true; whether every call did.
  template <class F>
  constexpr bool each_while(F&& f) const {
    return std::apply([&](const auto&... x) { return (f(x) && ...); }, items);
  }
  // The list of a record D that extends T: these fields, then D's own.
  template <class D, class... N>
    requires std::is_base_of_v<T, D>
  constexpr FieldList<D, M..., N...> extended(Field<D, N>... more) const {
    return std::apply(
        [&](const auto&... x) { return FieldList<D, M..., N...>{{x.template of<D>()..., more...}}; }, items);
  }
};

template <class T, class... M>
constexpr FieldList<T, M...> fields(Field<T, M>... f) {
  return {{f...}};
}

}  // namespace pennorak::util
