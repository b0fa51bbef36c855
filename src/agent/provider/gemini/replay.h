#pragma once
// Gemini's replay metadata: the opaque `extra_content` (thought
// signatures) that the service sends with an answer and expects back,
// unchanged and in the same places, when the answer is in a later
// request's history. Failures are the user-facing texts.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace pennorak::agent {

struct GoogleReplayState {
  std::string protocol;
  std::uint32_t version = 0;
  std::string model;
  nlohmann::json message_extra_content;            // always an object
  std::vector<nlohmann::json> tool_extra_content;  // one object per tool call
};

inline constexpr std::string_view kGoogleReplayProtocol = "google_openai";

GoogleReplayState new_google_replay_state(std::string_view api_model);

// Merges incoming into target; a place that already holds a different
// value is a conflict. Members merged before a failure stay merged.
std::expected<void, std::string> merge_extra_content(nlohmann::json& target, const nlohmann::json& incoming);
std::expected<void, std::string> check_replay_metadata(const GoogleReplayState& state);
std::expected<void, std::string> check_tool_signatures(const GoogleReplayState& state, std::size_t call_count);
std::expected<std::string, std::string> encode_replay_state(const GoogleReplayState& state);
std::expected<GoogleReplayState, std::string> decode_replay_state(std::string_view text, std::string_view api_model);

}  // namespace pennorak::agent
