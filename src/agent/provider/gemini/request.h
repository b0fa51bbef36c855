#pragma once
// The Gemini rewrite of a finished request body: checks the request
// against the catalogue entry, drops reasoning texts, puts stored replay
// metadata back and enforces the body size limit.
#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>

#include "agent/provider/chat.h"

namespace pennorak::agent {

inline constexpr std::size_t kGeminiMaxBodyBytes = 20'000'000;

// On failure the body must not be used; the text is a Parse error's.
std::expected<void, std::string> encode_gemini_request(nlohmann::json& body, const ChatRequest& request);

// Thinking always on, at the request's level, with the thoughts sent back.
nlohmann::json gemini_thinking_options(const ChatRequest& request);

}  // namespace pennorak::agent
