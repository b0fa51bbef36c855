/*
 * Keeps settings as text under a key and works out whether web search is on. That decision
 * combines two sources, the API key from the secrets store and the switch from the settings table.
 */
#include "core/store/settings.h"

#include "util/result.h"

namespace pennorak::core {

std::expected<std::optional<std::string>, StoreError> get_setting(Db& db, const std::string& key) {
  PNK_TRY(auto st, db.prepare("SELECT value FROM settings WHERE key = ?1"));
  st.bind(1, key);
  return first_row<std::string>(st, [](const Statement& s) { return s.text(0); });
}

std::expected<void, StoreError> store_web_search_enabled(Db& db, bool enabled) {
  // key is the primary key, so a second write lands in the conflict branch and replaces the value.
  PNK_TRY(auto st, db.prepare("INSERT INTO settings (key, value) VALUES (?1, ?2) "
                              "ON CONFLICT(key) DO UPDATE SET value = excluded.value"));
  st.bind(1, kWebSearchEnabledKey).bind(2, enabled ? "true" : "false");
  PNK_TRY_VOID(st.run());
  return {};
}

std::expected<bool, std::string> effective_web_search_enabled(const SecretsStore& secrets, Db& db) {
  auto key = get_api_key(secrets, kTavilyServiceId);
  if (!key) return std::unexpected(key.error().text());
  // Without a key the switch is not read, so a stored "true" still gives false.
  if (!*key) return false;
  auto setting = get_setting(db, kWebSearchEnabledKey);
  if (!setting) return std::unexpected(setting.error().text());
  if (!*setting) return true;
  return **setting == "true";
}

}  // namespace pennorak::core
