/*
 * Joins the configured DeepSeek base address with the shared chat path and wraps the result in the
 * common provider.
 */
#include "agent/provider/deepseek.h"

namespace pennorak::agent {

std::unique_ptr<CompatServiceProvider> new_deepseek_provider(const ProviderEndpoints& endpoints) {
  return std::make_unique<CompatServiceProvider>(
      new_openai_compat_provider(endpoints.deepseek + std::string(kCompatChatPath), endpoints.ca_bundle, endpoints.limits));
}

}  // namespace pennorak::agent
