#include "core/provider_balance.h"

#include "core/app_state.h"
#include "ipc/commands.h"
#include "ipc/results.h"

namespace pennorak::ipc {

CommandResult fetch_provider_balances(CommandContext& ctx, const nlohmann::json&) {
  // A copy of the key store: the call must not depend on the state's
  // members staying put while the requests run.
  const core::SecretsStore secrets = ctx.state->secrets;
  auto rows = core::fetch_provider_balances(secrets);
  if (!rows) return std::unexpected(rows.error());
  return provider_balance_list_json(*rows);
}

}  // namespace pennorak::ipc
