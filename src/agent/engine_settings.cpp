/*
 * Picks, for provider, retry policy and back-off wait, the override set in the settings or else
 * the regular source.
 */
#include "agent/engine_settings.h"

#include <thread>

#include "agent/provider/provider_factory.h"

namespace pennorak::agent {

std::unique_ptr<ChatProvider> EngineSettings::provider(core::ModelId model) const {
  if (provider_for) return provider_for(model);
  return provider_for_model(model, endpoints);
}

RetryPolicy EngineSettings::retries() const { return retry_policy ? *retry_policy : read_provider_retries(); }

// A replacement wait takes over entirely, cancel flag included.
bool EngineSettings::wait_backoff(const util::CancelFlag& cancel, std::uint64_t delay_ms) const {
  if (backoff_wait) return backoff_wait(cancel, delay_ms);
  // Without a flag nothing can end the wait early, so it sleeps the full delay and reports false.
  if (!cancel) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    return false;
  }
  return cancel->wait_for(std::chrono::milliseconds(delay_ms));
}

}  // namespace pennorak::agent
