#pragma once
// A record's row mapping derived from its field list (util/fields.h): the
// column names are the field keys, read and written in list order.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/store/db.h"
#include "util/fields.h"
#include "util/result.h"

namespace pennorak::core {

// "id, name, ..." for a SELECT; each column as "alias.column" when an
// alias is given.
template <class T, class... M>
std::string column_list(const util::FieldList<T, M...>& list, std::string_view alias = {}) {
  std::string out;
  list.each([&](const auto& f) {
    if (!out.empty()) out += ", ";
    if (!alias.empty()) out.append(alias).append(".");
    out += f.key;
  });
  return out;
}

// The current row, one column per field in list order (column 0 first).
template <class T, class... M>
std::expected<T, StoreError> read_row(const Statement& st, const util::FieldList<T, M...>& list) {
  T out{};
  int col = 0;
  std::optional<StoreError> failed;
  list.each_while([&](const auto& f) {
    using V = typename std::remove_cvref_t<decltype(f)>::Member;
    auto& slot = out.*(f.member);
    auto take = [&](auto read) {
      if (!read) {
        failed = std::move(read).error();
        return false;
      }
      slot = std::move(read).value();
      return true;
    };
    int i = col++;
    if constexpr (std::is_same_v<V, std::string>)
      return take(st.text(i));
    else if constexpr (std::is_same_v<V, std::optional<std::string>>) {
      if (f.lenient) {
        slot = st.lenient_text(i);
        return true;
      }
      return take(st.optional_text(i));
    } else if constexpr (std::is_same_v<V, std::int64_t>)
      return take(st.int64(i));
    else if constexpr (std::is_same_v<V, bool>)
      return take(st.flag(i));
    else
      static_assert(sizeof(V) == 0, "no column reader for this member type");
  });
  if (failed) return std::unexpected(std::move(*failed));
  return out;
}

// Inserts rec into table, one column per field; columns that are not
// fields take their defaults.
template <class T, class... M>
std::expected<void, StoreError> insert_row(Db& db, std::string_view table, const T& rec,
                                           const util::FieldList<T, M...>& list) {
  std::string sql = "INSERT INTO " + std::string(table) + " (" + column_list(list) + ") VALUES (";
  for (std::size_t i = 1; i <= list.size(); ++i) sql += (i > 1 ? ", ?" : "?") + std::to_string(i);
  PNK_TRY(auto st, db.prepare(sql + ")"));
  int index = 0;
  list.each([&](const auto& f) { st.bind(++index, rec.*(f.member)); });
  PNK_TRY_VOID(st.run());
  return {};
}

// A row reader for collect_rows and first_row.
template <class T, class... M>
auto row_reader(const util::FieldList<T, M...>& list) {
  return [&list](const Statement& st) { return read_row(st, list); };
}

}  // namespace pennorak::core
