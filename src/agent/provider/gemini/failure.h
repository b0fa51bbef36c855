#pragma once
// Gemini's own failure texts: fixed ones in place of what the service or
// the transport said.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "agent/provider/failure.h"
#include "util/http_client.h"

namespace pennorak::agent {

// Fixed texts of a Gemini refusal by status, composed "{text} ({status})".
std::string gemini_status_message(std::uint16_t status);
ProviderFailure gemini_status_failure(std::uint16_t status);
// An error chunk: its kind with the fixed text, nothing of the body.
ProviderFailure gemini_stream_failure(const nlohmann::json& chunk);
ProviderFailure gemini_transport_failure(const util::HttpError& error);
ProviderFailure gemini_read_failure();

}  // namespace pennorak::agent
