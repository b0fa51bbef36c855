#pragma once
// What a turn takes from outside besides the application state: where the
// model services are, and the waits that tests shorten.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "agent/provider/chat.h"
#include "agent/provider/provider_error_log.h"
#include "agent/provider/provider_settings.h"

namespace pennorak::agent {

struct EngineSettings {
  ProviderEndpoints endpoints;
  // Replaces the provider factory (tests script a provider of their own).
  std::function<std::unique_ptr<ChatProvider>(core::ModelId)> provider_for;
  // Replaces PENNORAK_PROVIDER_RETRIES (tests shorten the back-off).
  std::optional<RetryPolicy> retry_policy;
  // Replaces the back-off wait; true when the cancel flag ended it.
  std::function<bool(const util::CancelFlag&, std::uint64_t delay_ms)> backoff_wait;
  // A dismissed question whose turn found no free slot retries this often.
  std::chrono::milliseconds resume_retry_interval{500};
  std::uint32_t resume_max_attempts = 120;
  // The whole model call of a session title / of a suggestion request.
  std::chrono::milliseconds title_timeout{15000};
  std::chrono::milliseconds suggestion_timeout{20000};
  // Reads a project document as Markdown for the starter suggestions;
  // unset: csv, txt and md files are read as they are, others fail.
  std::function<std::expected<std::string, std::string>(const std::filesystem::path&)> read_document_markdown;

  std::unique_ptr<ChatProvider> provider(core::ModelId model) const;
  RetryPolicy retries() const;
  bool wait_backoff(const util::CancelFlag& cancel, std::uint64_t delay_ms) const;
};

}  // namespace pennorak::agent
