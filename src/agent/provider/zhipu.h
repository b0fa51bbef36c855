#pragma once
#include <memory>

#include "agent/provider/compat_service.h"
#include "agent/provider/provider_settings.h"

namespace pennorak::agent {

// Zhipu: the shared OpenAI-compatible call, nothing of its own.
std::unique_ptr<CompatServiceProvider> new_zhipu_provider(const ProviderEndpoints& endpoints);

}  // namespace pennorak::agent
