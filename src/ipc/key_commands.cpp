/*
 * Saves, looks up and removes providers' API keys in the state's secret store, and reads or sets
 * the web search switch in the database. The two meet in set_api_key, where one provider's key
 * also turns the switch on, and in get_web_search_enabled, which needs both to answer. No
 * successful answer carries the text of a key.
 */
#include "core/secrets.h"
#include "core/store/settings.h"
#include "ipc/commands.h"
#include "ipc/requests.h"
#include "ipc/store_access.h"

namespace pennorak::ipc {
namespace {
// The JSON text for a command that succeeds without a value.
const std::string kNull = "null";
}

CommandResult set_api_key(CommandContext& ctx, const nlohmann::json& args) {
  auto provider = read_string_arg(args, "provider", "set_api_key");
  if (!provider) return std::unexpected(provider.error());
  auto key = read_string_arg(args, "apiKey", "set_api_key");
  if (!key) return std::unexpected(key.error());
  // Both arguments have been read by now, so a call that lacks either one saves nothing.
  if (auto saved = core::save_api_key(ctx.state->secrets, *provider, *key); !saved)
    return std::unexpected(saved.error().text());
  // A Tavily key turns web search on; the key stays saved if this fails.
  if (*provider == core::kTavilyServiceId) {
    return with_store(*ctx.state, [](core::Db& db) -> CommandResult {
      if (auto stored = core::store_web_search_enabled(db, true); !stored) return std::unexpected(stored.error().text());
      return kNull;
    });
  }
  return kNull;
}

CommandResult has_api_key(CommandContext& ctx, const nlohmann::json& args) {
  auto provider = read_string_arg(args, "provider", "has_api_key");
  if (!provider) return std::unexpected(provider.error());
  auto key = core::get_api_key(ctx.state->secrets, *provider);
  if (!key) return std::unexpected(key.error().text());
  // A provider without a key is a normal answer of false; only a failed lookup is an error.
  return std::string(key->has_value() ? "true" : "false");
}

CommandResult get_api_key_source(CommandContext& ctx, const nlohmann::json& args) {
  auto provider = read_string_arg(args, "provider", "get_api_key_source");
  if (!provider) return std::unexpected(provider.error());
  auto source = core::get_api_key_source(ctx.state->secrets, *provider);
  if (!source) return std::unexpected(source.error().text());
  // The quotes are added by hand, which gives valid JSON as long as the source text needs no
  // escaping, as with keychain, config_file or none.
  return "\"" + std::string(core::api_key_source_text(*source)) + "\"";
}

CommandResult clear_api_key(CommandContext& ctx, const nlohmann::json& args) {
  auto provider = read_string_arg(args, "provider", "clear_api_key");
  if (!provider) return std::unexpected(provider.error());
  // Only the secret store is passed, so clearing a key does not reset the web search switch that
  // set_api_key may have stored.
  if (auto removed = core::remove_api_key(ctx.state->secrets, *provider); !removed)
    return std::unexpected(removed.error().text());
  return kNull;
}

CommandResult get_web_search_enabled(CommandContext& ctx, const nlohmann::json&) {
  return with_store(*ctx.state, [&](core::Db& db) -> CommandResult {
    // Worked out from the keys as well as the stored switch, so it need not equal the value last
    // set.
    auto on = core::effective_web_search_enabled(ctx.state->secrets, db);
    if (!on) return std::unexpected(on.error());
    return std::string(*on ? "true" : "false");
  });
}

CommandResult set_web_search_enabled(CommandContext& ctx, const nlohmann::json& args) {
  auto enabled = read_bool_arg(args, "enabled", "set_web_search_enabled");
  if (!enabled) return std::unexpected(enabled.error());
  return with_store(*ctx.state, [&](core::Db& db) -> CommandResult {
    if (auto stored = core::store_web_search_enabled(db, *enabled); !stored) return std::unexpected(stored.error().text());
    return kNull;
  });
}

}  // namespace pennorak::ipc
