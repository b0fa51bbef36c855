#pragma once
// Failures are values. PNK_TRY keeps the happy path reading straight down:
//   PNK_TRY(auto project, get_project(db, id));
#include <expected>
#include <string>
#include <utility>

#define PNK_CONCAT_INNER(a, b) a##b
#define PNK_CONCAT(a, b) PNK_CONCAT_INNER(a, b)

#define PNK_TRY_IMPL(tmp, decl, expr)                          \
  auto tmp = (expr);                                           \
  if (!tmp) return std::unexpected(std::move(tmp).error());    \
  decl = std::move(tmp).value()

#define PNK_TRY(decl, expr) PNK_TRY_IMPL(PNK_CONCAT(pnk_try_, __LINE__), decl, expr)

// For expressions whose value is void (std::expected<void, E>).
#define PNK_TRY_VOID(expr)                                               \
  do {                                                                   \
    auto pnk_try_v = (expr);                                             \
    if (!pnk_try_v) return std::unexpected(std::move(pnk_try_v).error()); \
  } while (0)

namespace pennorak {
// The common shape of an operation that fails with one text.
template <class T>
using TextResult = std::expected<T, std::string>;
}  // namespace pennorak
