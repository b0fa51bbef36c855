#include "core/provider_balance.h"

#include <vector>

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
  std::vector<ProviderBalance> list;
  list.reserve(rows->size());
  for (auto& r : *rows) list.push_back(ProviderBalance{std::move(r.provider), std::move(r.display)});
  return provider_balance_list_json(list);
}

}  // namespace pennorak::ipc
