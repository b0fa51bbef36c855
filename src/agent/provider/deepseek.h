#pragma once
#include <memory>

#include "agent/provider/compat_service.h"
#include "agent/provider/provider_settings.h"

namespace pennorak::agent {

// DeepSeek: the shared OpenAI-compatible call, nothing of its own.
std::unique_ptr<CompatServiceProvider> new_deepseek_provider(const ProviderEndpoints& endpoints);

}  // namespace pennorak::agent
