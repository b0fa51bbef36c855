#pragma once
// Where compaction splits the active history into the summarised head and
// the kept tail, and the summary-less trim for a history without a split.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.h"
#include "core/store/records.h"

namespace pennorak::agent {

// 66 bytes; every stored summary begins with it.
inline constexpr std::string_view kSummaryPrefix = "Previous context has been compacted. Continue from this summary:\n\n";

bool is_summary_message(const core::Message& m);
// A user message that is not a summary (one without content counts).
bool is_real_user_message(const core::Message& m);

// The split point b: the head is [0, b), the tail [b, n). None when fewer
// than `keep` assistant or real user messages exist, or the whole history
// would stay.
std::optional<std::size_t> find_preserve_boundary(const std::vector<core::Message>& messages,
                                                  const std::vector<core::ToolCallRecord>& tool_calls,
                                                  std::size_t keep);
// Moves b back so each tool result of the tail keeps the call that asked for it.
std::size_t keep_tool_results_with_calls(const std::vector<core::Message>& messages,
                                         const std::vector<core::ToolCallRecord>& tool_calls, std::size_t b);
// Moves b back so the tail's first turn with provider state stays whole.
std::size_t align_boundary_to_user(const std::vector<core::Message>& messages, std::size_t b);

// The messages the trim would archive (positions, ascending) and the
// estimate left afterwards.
struct ArchiveSelection {
  std::vector<std::size_t> positions;
  std::uint32_t remaining = 0;
  std::uint32_t target = 0;
};
// Oldest first below `limit` while the estimate is above the window minus
// the reserve, plus the tool results of each selected assistant message.
ArchiveSelection select_oldest_messages(const std::vector<core::Message>& messages,
                                        const std::vector<core::ToolCallRecord>& tool_calls, std::size_t limit,
                                        std::uint32_t max_context, std::uint32_t reserve);
// The trim limit: never past the newest summary, else never the last message.
std::size_t trim_limit(const std::vector<core::Message>& messages,
                       const std::vector<core::ToolCallRecord>& tool_calls);

// Whether anything was archived; writes the archive flags and the stored
// token figure together, or nothing.
std::expected<bool, std::string> archive_oldest_messages(core::AppState& state, const std::string& session_id,
                                                         const std::vector<core::Message>& messages,
                                                         const std::vector<core::ToolCallRecord>& tool_calls,
                                                         std::size_t limit, std::uint32_t max_context,
                                                         std::uint32_t reserve);
std::expected<bool, std::string> trim_without_summary(core::AppState& state, const std::string& session_id,
                                                      const std::vector<core::Message>& messages,
                                                      const std::vector<core::ToolCallRecord>& tool_calls,
                                                      std::uint32_t max_context, std::uint32_t reserve);

}  // namespace pennorak::agent
