#pragma once
// The extra body keys by which each service switches reasoning on, off
// and up. The body builder merges them last, so they win.
#include <nlohmann/json.hpp>

#include "agent/provider/chat.h"

namespace pennorak::agent {

nlohmann::json provider_request_options(const ChatRequest& request);

// DeepSeek (keep off) and Kimi K2.6 (keep on).
nlohmann::json thinking_type_options(const ChatRequest& request, bool keep);
nlohmann::json mimo_thinking_options(const ChatRequest& request);
nlohmann::json zhipu_thinking_options(const ChatRequest& request);

}  // namespace pennorak::agent
