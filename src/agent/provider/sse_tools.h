#pragma once
// Folding the JSON chunks of a streamed answer into one reply: text,
// reasoning, tool calls assembled from fragments, finish reason and usage.
// A service that reads its stream its own way does so through a
// StreamDialect. The end checks turn the result into the ChatResponse.
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/provider/chat.h"

namespace pennorak::agent {

inline constexpr std::size_t kMaxToolIndex = 4096;

// What one chunk (or the final flush) adds. A progress record is
// {"index": position, "function": the fragment's function member or null}.
struct StreamDeltas {
  std::string reasoning;
  std::string content;
  std::vector<nlohmann::json> tool_progress;
};

struct StreamAccumulator;

// A service's own reading of its stream, with what it keeps for one call.
class StreamDialect {
 public:
  virtual ~StreamDialect() = default;
  // The failure an error chunk stands for.
  virtual ProviderFailure stream_error(const nlohmann::json& chunk) const = 0;
  // The completion figure of a usage block.
  virtual std::uint64_t completion_tokens(std::uint64_t prompt, std::uint64_t completion,
                                          std::uint64_t total) const = 0;
  // A tool-call fragment, once the plain reading has applied it.
  virtual std::expected<void, ProviderError> apply_tool_fragment(StreamAccumulator& acc, std::size_t position,
                                                                 const nlohmann::json& fragment) = 0;
  // The reasoning and answer text of one delta.
  virtual std::expected<void, ProviderError> apply_delta_text(const nlohmann::json& delta, std::string_view content,
                                                              StreamDeltas& deltas) = 0;
  // What is still held back when the stream ends.
  virtual StreamDeltas flush() = 0;
  // The end checks of a stream that has its finish reason; may rewrite
  // what the reply is made of.
  virtual std::expected<void, ProviderError> finish(StreamAccumulator& acc, ChatResponse& response) = 0;
};

struct StreamAccumulator {
  std::string content;
  std::string reasoning;
  std::vector<ToolCall> tool_calls;
  std::vector<nlohmann::json> tool_extras;  // same length as tool_calls
  std::optional<std::string> finish_reason;
  std::optional<TokenUsage> usage;
  std::unique_ptr<StreamDialect> dialect;  // none: the plain protocol
};

std::expected<StreamDeltas, ProviderError> apply_stream_chunk(StreamAccumulator& acc, const nlohmann::json& chunk);
StreamDeltas flush_stream(StreamAccumulator& acc);
ChatResult finish_stream(StreamAccumulator acc);

}  // namespace pennorak::agent
