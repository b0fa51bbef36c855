#pragma once
#include <expected>
#include <optional>
#include <string>

#include "core/store/db.h"

namespace pennorak::core {

inline constexpr const char* kWebSearchEnabledKey = "web_search_enabled";

std::expected<std::optional<std::string>, StoreError> get_setting(Db& db, const std::string& key);
// Writes "true" or "false", replacing an earlier value.
std::expected<void, StoreError> store_web_search_enabled(Db& db, bool enabled);

}  // namespace pennorak::core
