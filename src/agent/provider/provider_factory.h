#pragma once
// Turns a catalogue model into the provider that serves it.
#include <memory>

#include "agent/provider/chat.h"
#include "agent/provider/provider_settings.h"

namespace pennorak::agent {

// A new provider (and, for the services with a long-lived client, a new
// client) on every call. Never fails.
std::unique_ptr<ChatProvider> provider_for_model(core::ModelId model, const ProviderEndpoints& endpoints = {});

}  // namespace pennorak::agent
