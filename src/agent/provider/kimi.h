#pragma once
#include <memory>

#include "agent/provider/compat_service.h"
#include "agent/provider/provider_settings.h"

namespace pennorak::agent {

// Kimi: the shared OpenAI-compatible call, nothing of its own.
std::unique_ptr<CompatServiceProvider> new_kimi_provider(const ProviderEndpoints& endpoints);

}  // namespace pennorak::agent
