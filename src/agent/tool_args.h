#pragma once
// Tool-call arguments as the model streamed them: parsed once, never
// repaired. Unreadable or cut-off arguments become an error object the
// model reads as the call's result.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/provider/chat.h"

namespace pennorak::tools {
struct ToolSpec;
}

namespace pennorak::agent {

struct PreparedToolCall {
  std::string id;
  std::string type;
  std::string name;
  std::string arguments;
  nlohmann::json args = nlohmann::json::object();
  std::optional<nlohmann::json> args_error;
  std::uint64_t stream_index = 0;  // the call's place among the reply's calls
  // The tool's entry, found once for the step; null: found by name when run.
  const tools::ToolSpec* spec = nullptr;
};

// The value, or the "invalid tool arguments JSON" object.
std::expected<nlohmann::json, nlohmann::json> parse_tool_arguments(std::string_view tool_name,
                                                                   std::string_view arguments);
nlohmann::json truncated_tool_call_error(std::string_view tool_name, std::string_view arguments);
// More than 120 characters: the first 120 and "...".
std::string clip_snippet(std::string_view text);

// The reply's named calls, each with its place among all of them.
std::vector<PreparedToolCall> prepare_tool_calls(const std::vector<ToolCall>& reply_calls, bool truncated);

}  // namespace pennorak::agent
