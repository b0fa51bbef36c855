#pragma once
// Runs store operations under the store mutex, and turns a failure of the
// store (or of another core part whose errors carry a text()) into the text
// the page sees, so that callers can write
//   PNK_TRY(auto s, core::as_text(core::get_session(db, id)));
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/app_state.h"
#include "core/store/store_error.h"
#include "util/result.h"

namespace pennorak::core {

// One store operation under the store mutex; a poisoned mutex answers the
// poisoned-lock text and nothing is read or written.
template <class F>
auto with_store(AppState& state, F&& f) -> std::invoke_result_t<F, Db&> {
  auto guard = state.store->lock();
  if (!guard) return std::unexpected(guard.error());
  return std::forward<F>(f)(**guard);
}

template <class T, class E>
  requires requires(const E& e) { std::string(e.text()); }
TextResult<T> as_text(std::expected<T, E> r) {
  if (!r) return std::unexpected(r.error().text());
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// A row that must exist: its value, or the given text.
template <class T>
TextResult<T> found_or(std::optional<T> row, std::string_view missing) {
  if (!row) return std::unexpected(std::string(missing));
  return std::move(*row);
}

}  // namespace pennorak::core
