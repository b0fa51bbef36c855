#pragma once
#include <expected>
#include <optional>
#include <string>

#include "core/secrets.h"
#include "core/store/db.h"

namespace pennorak::core {

inline constexpr const char* kWebSearchEnabledKey = "web_search_enabled";

std::expected<std::optional<std::string>, StoreError> get_setting(Db& db, const std::string& key);
// Writes "true" or "false", replacing an earlier value.
std::expected<void, StoreError> store_web_search_enabled(Db& db, bool enabled);

inline constexpr const char* kTavilyServiceId = "tavily";

// Web search is on only while a Tavily key exists; then the stored
// switch decides, absent meaning on and anything but "true" meaning off.
// Called with the store mutex held. The error is the failure's text.
std::expected<bool, std::string> effective_web_search_enabled(const SecretsStore& secrets, Db& db);

}  // namespace pennorak::core
