/*
 * Decides which stored messages of a session leave the active history. One path looks for a split:
 * it counts back from the newest message, then moves that point back until tool results sit with
 * their calls and a turn with provider state is whole. The other path, for a history without a
 * split, picks messages from the oldest on until the token estimate fits, bounded by a limit that
 * goes through the same two adjustments. Positions index the message vector passed in, so one call
 * chain must use the same vector throughout. Only the archiving step touches the store.
 */
#include "agent/compaction_boundary.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "agent/compaction.h"
#include "agent/request_history.h"
#include "core/store/messages.h"
#include "core/store_access.h"

namespace pennorak::agent {
namespace {

using CallIds = std::unordered_map<std::string, std::vector<std::string>>;

// message id -> its call ids in row order.
CallIds calls_by_message(const std::vector<core::ToolCallRecord>& tool_calls) {
  // A message without calls gets no entry, so lookups below must handle a miss.
  CallIds out;
  for (const auto& row : tool_calls) out[row.message_id].push_back(row.id);
  return out;
}

// Tool results and summaries do not count towards `keep`; they only travel along with the tail.
bool is_counted(const core::Message& m) { return m.role == "assistant" || is_real_user_message(m); }
bool is_tool_result(const core::Message& m) { return m.role == "tool" && m.tool_call_id.has_value(); }
bool has_provider_state(const core::Message& m) { return m.role == "assistant" && m.provider_state_json.has_value(); }

}  // namespace

// Recognised by role and leading text alone, so stored summaries must keep the prefix byte for
// byte or they would count as real user messages.
bool is_summary_message(const core::Message& m) {
  return m.role == "user" && m.content && m.content->starts_with(kSummaryPrefix);
}

bool is_real_user_message(const core::Message& m) { return m.role == "user" && !is_summary_message(m); }

// First steps back over tool results directly before b, then searches older messages for the calls
// of the results in the tail. With user, assistant calling c1 and c2, their two results and a
// closing assistant message, b = 4 first becomes 2, and the search then returns 1, the assistant
// message.
std::size_t keep_tool_results_with_calls(const std::vector<core::Message>& messages,
                                         const std::vector<core::ToolCallRecord>& tool_calls, std::size_t b) {
  while (b > 0 && messages[b - 1].role == "tool") --b;
  std::unordered_set<std::string> pending;
  for (std::size_t i = b; i < messages.size(); ++i) {
    if (is_tool_result(messages[i])) pending.insert(*messages[i].tool_call_id);
  }
  // No result in the tail needs a call, so the stepped-back b already stands.
  if (pending.empty()) return b;
  CallIds calls = calls_by_message(tool_calls);
  std::size_t r = b;
  // Ends as soon as no id is pending. An id whose call is nowhere in the history lets the search
  // run to the start but does not move r.
  for (std::size_t p = b; p-- > 0 && !pending.empty();) {
    const auto& m = messages[p];
    if (is_tool_result(m) && pending.contains(*m.tool_call_id)) {
      pending.erase(*m.tool_call_id);
      r = p;
    } else if (m.role == "assistant") {
      auto it = calls.find(m.id);
      if (it == calls.end()) continue;
      bool issued = std::any_of(it->second.begin(), it->second.end(),
                                [&](const std::string& id) { return pending.contains(id); });
      if (!issued) continue;
      // One message answers for all its calls, so its other ids need no further search.
      for (const auto& id : it->second) pending.erase(id);
      r = p;
    }
  }
  return r;
}

// Finds the first assistant message with provider state from b on, then the real user message that
// opened its turn. With that user message at 3 and the state at 5, b = 4 becomes 3, while b = 2
// stays, since the turn already lies wholly in the tail.
std::size_t align_boundary_to_user(const std::vector<core::Message>& messages, std::size_t b) {
  std::size_t i = b;
  while (i < messages.size() && !has_provider_state(messages[i])) ++i;
  if (i >= messages.size()) return b;
  std::size_t j = i;
  while (j > 0 && !is_real_user_message(messages[j])) --j;
  // The walk can end at position 0 without meeting a real user message; b is then left alone. The
  // minimum keeps b from ever moving forward.
  return is_real_user_message(messages[j]) ? std::min(j, b) : b;
}

std::optional<std::size_t> find_preserve_boundary(const std::vector<core::Message>& messages,
                                                  const std::vector<core::ToolCallRecord>& tool_calls,
                                                  std::size_t keep) {
  if (messages.empty() || keep == 0) return std::nullopt;
  std::size_t counted = 0;
  std::optional<std::size_t> found;
  for (std::size_t p = messages.size(); p-- > 0;) {
    if (is_counted(messages[p]) && ++counted == keep) {
      found = p;
      break;
    }
  }
  if (!found) return std::nullopt;
  // Both steps only move the point back, so the tail still holds at least `keep` counted messages.
  std::size_t b = align_boundary_to_user(messages, keep_tool_results_with_calls(messages, tool_calls, *found));
  // An empty head leaves nothing to summarise.
  if (b == 0) return std::nullopt;
  return b;
}

// With a window of 200,000 and a reserve of 50,000 the target is 150,000. An estimate of 160,000
// whose oldest messages weigh 4,000, 7,000 and 5,000 falls to 156,000 and then 149,000, so the
// first two are selected and the third stays.
ArchiveSelection select_oldest_messages(const std::vector<core::Message>& messages,
                                        const std::vector<core::ToolCallRecord>& tool_calls, std::size_t limit,
                                        std::uint32_t max_context, std::uint32_t reserve) {
  ArchiveSelection out;
  // Unsigned: a reserve as large as the window gives 0 instead of wrapping round.
  out.target = max_context > reserve ? max_context - reserve : 0;
  // Converted once: each message's own figure is the one it has alone, so
  // the running remainder needs no second pass over the calls per message.
  const std::vector<ChatMessage> chat =
      history_to_chat_messages(messages, tool_calls, std::nullopt);
  out.remaining = estimate_chat_tokens(chat);
  limit = std::min(limit, messages.size());
  std::vector<bool> selected(limit, false);
  for (std::size_t p = 0; p < limit && out.remaining > out.target; ++p) {
    selected[p] = true;
    // messages and chat share the index p, which needs the conversion to give one entry per stored
    // message, in the same order.
    std::uint32_t alone = estimate_message_tokens(chat[p]);
    out.remaining = alone > out.remaining ? 0 : out.remaining - alone;
  }
  // A second pass takes the results of each selected assistant message, so that none below the
  // limit stays behind without its call.
  CallIds calls = calls_by_message(tool_calls);
  for (std::size_t p = 0; p < limit; ++p) {
    if (!selected[p] || messages[p].role != "assistant") continue;
    auto it = calls.find(messages[p].id);
    if (it == calls.end()) continue;
    for (std::size_t q = 0; q < limit; ++q) {
      const auto& m = messages[q];
      if (is_tool_result(m) && std::find(it->second.begin(), it->second.end(), *m.tool_call_id) != it->second.end())
        selected[q] = true;
    }
  }
  for (std::size_t p = 0; p < limit; ++p)
    if (selected[p]) out.positions.push_back(p);
  return out;
}

// The limit is exclusive: the message at k, the newest summary or else the last message, stays
// active. A history of one message gives 0, so nothing can be trimmed.
std::size_t trim_limit(const std::vector<core::Message>& messages,
                       const std::vector<core::ToolCallRecord>& tool_calls) {
  if (messages.empty()) return 0;
  std::size_t k = messages.size() - 1;
  for (std::size_t p = messages.size(); p-- > 0;) {
    if (is_summary_message(messages[p])) {
      k = p;
      break;
    }
  }
  return align_boundary_to_user(messages, keep_tool_results_with_calls(messages, tool_calls, k));
}

std::expected<bool, std::string> archive_oldest_messages(core::AppState& state, const std::string& session_id,
                                                         const std::vector<core::Message>& messages,
                                                         const std::vector<core::ToolCallRecord>& tool_calls,
                                                         std::size_t limit, std::uint32_t max_context,
                                                         std::uint32_t reserve) {
  ArchiveSelection selection = select_oldest_messages(messages, tool_calls, limit, max_context, reserve);
  // Nothing to archive means no write, and the stored token figure stays as it was.
  if (selection.positions.empty()) return false;
  std::vector<std::string> ids;
  ids.reserve(selection.positions.size());
  for (std::size_t p : selection.positions) ids.push_back(messages[p].id);
  PNK_TRY_VOID(core::with_store(state, [&](core::Db& db) {
    // When the limit stops the selection early, the estimate can still exceed the target; the
    // figure stored is then the target. An estimate of 160,000 left against 150,000 stores
    // 150,000.
    return core::as_text(
        core::archive_messages_with_token_count(db, session_id, ids, std::min(selection.remaining, selection.target)));
  }));
  return true;
}

std::expected<bool, std::string> trim_without_summary(core::AppState& state, const std::string& session_id,
                                                      const std::vector<core::Message>& messages,
                                                      const std::vector<core::ToolCallRecord>& tool_calls,
                                                      std::uint32_t max_context, std::uint32_t reserve) {
  return archive_oldest_messages(state, session_id, messages, tool_calls, trim_limit(messages, tool_calls), max_context,
                                 reserve);
}

}  // namespace pennorak::agent
