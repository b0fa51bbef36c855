#pragma once
// Folding the JSON chunks of a streamed answer into one reply: text,
// reasoning, tool calls assembled from fragments, finish reason and usage,
// with Gemini's thought parts and replay metadata. The end checks turn the
// result into the ChatResponse.
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "agent/provider/chat.h"
#include "agent/provider/gemini/replay.h"
#include "agent/provider/gemini/stream.h"

namespace pennorak::agent {

inline constexpr std::size_t kMaxToolIndex = 4096;

// What one chunk (or the final flush) adds. A progress record is
// {"index": position, "function": the fragment's function member or null}.
struct StreamDeltas {
  std::string reasoning;
  std::string content;
  std::vector<nlohmann::json> tool_progress;
};

struct StreamAccumulator {
  std::string content;
  std::string reasoning;
  std::vector<ToolCall> tool_calls;
  std::vector<nlohmann::json> tool_extras;  // same length as tool_calls
  ThoughtSplitter thought_splitter;
  std::optional<std::string> finish_reason;
  std::optional<GoogleReplayState> replay_state;  // present exactly for Gemini
  std::optional<TokenUsage> usage;
};

std::expected<StreamDeltas, ProviderError> apply_stream_chunk(StreamAccumulator& acc, const nlohmann::json& chunk);
StreamDeltas flush_thought_splitter(StreamAccumulator& acc);
ChatResult finish_stream(StreamAccumulator acc);

}  // namespace pennorak::agent
