/*
 * Builds the Kimi provider by appending the common chat path to the configured Kimi endpoint,
 * leaving the calls to CompatServiceProvider.
 */
#include "agent/provider/kimi.h"

namespace pennorak::agent {

std::unique_ptr<CompatServiceProvider> new_kimi_provider(const ProviderEndpoints& endpoints) {
  return std::make_unique<CompatServiceProvider>(
      new_openai_compat_provider(endpoints.kimi + std::string(kCompatChatPath), endpoints.ca_bundle, endpoints.limits));
}

}  // namespace pennorak::agent
