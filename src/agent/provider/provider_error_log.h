#pragma once
// A durable trace of every model-call failure that reached the user, and
// the retry policy of a turn.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "agent/provider/failure.h"

namespace pennorak::agent {

struct ProviderErrorRecord {
  std::string_view ts;
  std::string_view session_id;
  std::string_view turn_id;
  std::string_view model;
  std::uint32_t attempts = 0;
  const ProviderFailure& failure;
};

// The record as one compact JSON line, without the line feed.
std::string provider_error_record_json(const ProviderErrorRecord& record);

// Appends one line to <base_dir>/logs/provider-errors.jsonl. A file larger
// than 1,000,000 bytes is first moved to provider-errors.1.jsonl.
std::expected<void, std::error_code> append_provider_error_log(const std::filesystem::path& base_dir,
                                                               const ProviderErrorRecord& record);

struct RetryPolicy {
  std::uint64_t base_delay_ms = 1000;
  std::uint64_t max_delay_ms = 10000;
  std::uint32_t max_retries = 2;
};

// Reads PENNORAK_PROVIDER_RETRIES; anything but a plain unsigned 32-bit
// number gives the default of 2.
RetryPolicy read_provider_retries();
// The same rule on a given value (absent: the variable is not set).
RetryPolicy retry_policy_from(std::optional<std::string_view> value);

}  // namespace pennorak::agent
