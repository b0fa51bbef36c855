#pragma once
// A record's JSON writer and strict reader, both derived from its field
// list (util/fields.h).
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "util/fields.h"
#include "util/json_read.h"
#include "util/json_write.h"

namespace pennorak::util {

namespace record_json_detail {
template <class V>
inline constexpr bool is_optional = false;
template <class V>
inline constexpr bool is_optional<std::optional<V>> = true;
}  // namespace record_json_detail

// An object with the fields in list order; an absent optional is null,
// or left out where its field says so.
template <class T, class... M>
void write_record(JsonWriter& w, const T& rec, const FieldList<T, M...>& list) {
  w.begin_object();
  list.each([&](const auto& f) {
    const auto& v = rec.*(f.member);
    if constexpr (record_json_detail::is_optional<std::remove_cvref_t<decltype(v)>>) {
      if (f.omit_absent)
        w.field_opt(f.key, v);
      else
        w.field_or_null(f.key, v);
    } else {
      w.field(f.key, v);
    }
  });
  w.end_object();
}

template <class T, class... M>
std::string record_json(const T& rec, const FieldList<T, M...>& list) {
  JsonWriter w;
  write_record(w, rec, list);
  return w.take();
}

template <class T, class... M>
std::string record_list_json(std::span<const T> recs, const FieldList<T, M...>& list) {
  JsonWriter w;
  w.begin_array();
  for (const auto& rec : recs) write_record(w, rec, list);
  w.end_array();
  return w.take();
}

// The strict reader of the list; `name` is the record's name in its
// messages ("expected struct {name}"). Missing optionals are absent,
// a missing boolean is false.
template <class T, class... M>
RecordSpec<T> record_spec(std::string name, const FieldList<T, M...>& list) {
  RecordSpec<T> spec(std::move(name));
  list.each([&](const auto& f) {
    using V = typename std::remove_cvref_t<decltype(f)>::Member;
    std::string key(f.key);
    if constexpr (std::is_same_v<V, std::string>)
      spec.text(key, f.member);
    else if constexpr (std::is_same_v<V, std::optional<std::string>>)
      spec.opt_text(key, f.member);
    else if constexpr (std::is_same_v<V, bool>)
      spec.boolean(key, f.member);
    else if constexpr (std::is_same_v<V, std::optional<bool>>)
      spec.opt_bool(key, f.member);
    else if constexpr (std::is_same_v<V, std::vector<std::string>>)
      spec.text_list(key, f.member);
    else if constexpr (std::is_same_v<V, std::uint32_t> || std::is_same_v<V, std::uint64_t>)
      spec.uint(key, f.member);
    else if constexpr (std::is_same_v<V, std::optional<std::uint32_t>> ||
                       std::is_same_v<V, std::optional<std::uint64_t>>)
      spec.opt_uint(key, f.member);
    else if constexpr (std::is_same_v<V, std::optional<nlohmann::json>>)
      spec.opt_value(key, f.member);
    else
      static_assert(sizeof(V) == 0, "no strict reader for this member type");
  });
  return spec;
}

}  // namespace pennorak::util
