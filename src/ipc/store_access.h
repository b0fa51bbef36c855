#pragma once
// Runs one store operation under the store mutex; a poisoned mutex answers
// the poisoned-lock text and nothing is read or written.
#include <expected>
#include <string>
#include <type_traits>

#include "core/app_state.h"

namespace pennorak::ipc {

template <class F>
auto with_store(core::AppState& state, F&& f) -> std::invoke_result_t<F, core::Db&> {
  auto guard = state.store->lock();
  if (!guard) return std::unexpected(guard.error());
  return f(**guard);
}

}  // namespace pennorak::ipc
