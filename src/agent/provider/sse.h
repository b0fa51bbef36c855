#pragma once
// Turning the pieces of each stream chunk into the caller's progress
// events, with tool-call progress throttled.
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/provider/chat.h"
#include "agent/provider/sse_tools.h"

namespace pennorak::agent {

struct ToolProgressTracker {
  std::chrono::milliseconds min_interval{120};
  std::optional<std::chrono::steady_clock::time_point> last_report;
  std::vector<std::string> names;
  std::vector<std::uint64_t> args_chars;
};

struct ToolProgressReport {
  std::uint64_t index = 0;
  std::string name;
  std::uint64_t args_chars = 0;
  bool operator==(const ToolProgressReport&) const = default;
};

std::optional<ToolProgressReport> track_tool_call_progress(ToolProgressTracker& tracker,
                                                           const std::vector<nlohmann::json>& records,
                                                           std::chrono::steady_clock::time_point now);
std::optional<ToolProgressReport> track_tool_call_progress(ToolProgressTracker& tracker,
                                                           const std::vector<nlohmann::json>& records);

struct StreamEventContext {
  const EventSink& sink;
  std::string_view session_id;
  std::string_view turn_id;
  ToolProgressTracker& tracker;
};

// Sends reasoning, then content, then at most one tool progress event.
void emit_stream_deltas(StreamEventContext& ctx, const StreamDeltas& deltas);

}  // namespace pennorak::agent
