/*
 * Joins the Zhipu base endpoint and chat path, then wraps the shared OpenAI-compatible provider
 * built for that address.
 */
#include "agent/provider/zhipu.h"

namespace pennorak::agent {

std::unique_ptr<CompatServiceProvider> new_zhipu_provider(const ProviderEndpoints& endpoints) {
  return std::make_unique<CompatServiceProvider>(
      new_openai_compat_provider(endpoints.zhipu + std::string(kZhipuChatPath), endpoints.ca_bundle, endpoints.limits));
}

}  // namespace pennorak::agent
