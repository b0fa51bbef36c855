#include "agent/compaction.h"

#include <algorithm>
#include <limits>

#include "agent/agents_md.h"
#include "agent/compaction_boundary.h"
#include "agent/compaction_transcript.h"
#include "agent/emit.h"
#include "agent/provider/request_messages.h"
#include "core/sandbox.h"
#include "core/store/messages.h"
#include "core/store/projects.h"
#include "core/store/sessions.h"
#include "core/store/tool_calls.h"
#include "util/unicode.h"

namespace pennorak::agent {

std::uint32_t saturating_add_u32(std::uint32_t a, std::uint32_t b) {
  std::uint64_t sum = std::uint64_t{a} + b;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
}

std::uint32_t estimate_tokens(std::string_view text) {
  if (text.empty()) return 0;
  std::size_t chars = util::char_count(text);
  return static_cast<std::uint32_t>(
      std::min<std::size_t>(std::max<std::size_t>(1, chars / 4), std::numeric_limits<std::uint32_t>::max()));
}

std::uint32_t estimate_message_tokens(const ChatMessage& message) {
  std::uint32_t n = 0;
  if (message.content) n = saturating_add_u32(n, estimate_tokens(*message.content));
  if (message.reasoning_content) n = saturating_add_u32(n, estimate_tokens(*message.reasoning_content));
  if (message.tool_calls) {
    for (const auto& call : *message.tool_calls) {
      n = saturating_add_u32(n, estimate_tokens(call.name));
      n = saturating_add_u32(n, estimate_tokens(call.arguments));
    }
  }
  return n;
}

std::uint32_t estimate_chat_tokens(const std::vector<ChatMessage>& messages) {
  std::uint32_t n = 0;
  for (const auto& m : messages) n = saturating_add_u32(n, estimate_message_tokens(m));
  return n;
}

std::uint32_t estimate_history_tokens(const std::vector<core::Message>& messages,
                                      const std::vector<core::ToolCallRecord>& tool_calls) {
  return estimate_chat_tokens(history_to_chat_messages(to_history(messages), to_history_calls(tool_calls), std::nullopt));
}

double context_ratio(std::uint32_t used, std::uint32_t max) {
  return max == 0 ? 0.0 : static_cast<double>(used) / static_cast<double>(max);
}

void emit_context_usage(core::AppHandle* app, const std::string& session_id, std::uint32_t used, std::uint32_t max) {
  emit_event(app, ContextUsageEvent{session_id, used, max, context_ratio(used, max)});
}

namespace {


template <class T>
using Result = std::expected<T, std::string>;

struct ActiveHistory {
  std::vector<core::Message> messages;
  std::vector<core::ToolCallRecord> tool_calls;
};

Result<ActiveHistory> read_active_history(core::Db& db, const std::string& session_id) {
  ActiveHistory h;
  auto messages = core::list_active_messages(db, session_id);
  if (!messages) return std::unexpected(messages.error().text());
  h.messages = std::move(*messages);
  auto rows = core::list_session_tool_calls(db, session_id);
  if (!rows) return std::unexpected(rows.error().text());
  h.tool_calls = std::move(*rows);
  return h;
}

ChatMessage text_message(std::string role, std::string content) {
  ChatMessage m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

// One call of the session's own model, streamed to nowhere, no retry.
Result<std::string> request_summary(const CompactionInputs& in, std::string transcript) {
  auto budget = core::check_output_budget(in.model, kSummaryMaxOutputTokens);
  if (!budget) return std::unexpected(budget.error());
  const core::ModelCatalogEntry& entry = core::model_entry(in.model);
  ChatRequest req;
  req.session_id = in.session_id;
  req.turn_id = in.turn_id;
  req.messages.push_back(text_message("system", std::string(kSummarySystemText)));
  req.messages.push_back(text_message("user", std::move(transcript)));
  req.max_output_tokens = kSummaryMaxOutputTokens;
  req.cancel = in.cancel;
  req.thinking_enabled = !entry.supports_thinking_toggle;
  req.thinking_effort = entry.supports_thinking_toggle ? core::ThinkingEffort::High : core::ThinkingEffort::Low;
  req.model = in.model;

  static const EngineSettings defaults;
  const EngineSettings& settings = in.settings ? *in.settings : defaults;
  auto provider = settings.provider(in.model);
  auto reply = provider->stream_chat(std::move(req), in.api_key, discard_event_sink());
  if (!reply) {
    if (reply.error().is_cancelled()) return std::unexpected(std::string(kTurnCancelledText));
    if (in.api_key) mask_secret(reply.error(), *in.api_key);
    return std::unexpected(fmt_provider_error(reply.error()));
  }
  std::string_view summary = util::trim_ws(reply->content);
  if (reply->finish_reason != "stop" || !reply->tool_calls.empty() || summary.empty()) {
    return std::unexpected(std::string(kIncompleteSummaryText));
  }
  return std::string(summary);
}

Result<void> store_summary(core::AppState& state, const std::string& session_id, const ActiveHistory& history,
                           std::size_t boundary, const std::string& summary) {
  std::vector<std::string> head_ids;
  head_ids.reserve(boundary);
  for (std::size_t i = 0; i < boundary; ++i) head_ids.push_back(history.messages[i].id);
  std::string content = std::string(kSummaryPrefix) + summary;
  auto db = state.store->lock();
  if (!db) return std::unexpected(db.error());
  auto stored =
      core::archive_messages_and_insert_summary(**db, session_id, head_ids, content, history.messages[boundary].seq);
  if (!stored) return std::unexpected(stored.error().text());
  return {};
}

// Brings the cache up to the store: the rows after the last seen seq, or
// everything when the cache is empty.
Result<void> refresh_cache(core::AppState& state, const std::string& session_id, CompactionCache& cache) {
  std::vector<core::Message> messages;
  std::vector<core::ToolCallRecord> rows;
  {
    auto db = state.store->lock();
    if (!db) return std::unexpected(db.error());
    const std::int64_t after = cache.valid ? cache.last_seq : std::numeric_limits<std::int64_t>::min();
    auto m = core::list_active_messages_after(**db, session_id, after);
    if (!m) return std::unexpected(m.error().text());
    messages = std::move(*m);
    auto t = core::list_session_tool_calls_after(**db, session_id, after);
    if (!t) return std::unexpected(t.error().text());
    rows = std::move(*t);
  }
  if (!cache.valid) cache = CompactionCache{true, {}, {}, 0, 0};
  // A new message's calls are stored with it, so its figure needs no older row.
  cache.estimate = saturating_add_u32(cache.estimate, estimate_history_tokens(messages, rows));
  for (auto& m : messages) {
    cache.last_seq = std::max(cache.last_seq, m.seq);
    cache.messages.push_back(std::move(m));
  }
  for (auto& r : rows) cache.tool_calls.push_back(std::move(r));
  return {};
}

// Whether a check over the cached history would change nothing: no split,
// and the trim either not allowed or selecting no message.
bool nothing_to_compact(const CompactionCache& cache, bool trim_allowed, std::uint32_t max_context,
                        std::uint32_t reserve) {
  if (find_preserve_boundary(cache.messages, cache.tool_calls, 2)) return false;
  if (!trim_allowed) return true;
  const std::uint32_t target = max_context > reserve ? max_context - reserve : 0;
  std::size_t limit = std::min(trim_limit(cache.messages, cache.tool_calls), cache.messages.size());
  return limit == 0 || cache.estimate <= target;
}

Compacted finish(const CompactionInputs& in, std::vector<ChatMessage> rebuilt, std::uint32_t before,
                 std::uint32_t max_context) {
  std::uint32_t after = estimate_chat_tokens(rebuilt);
  emit_event(in.app, ContextCompactedEvent{in.session_id, before, after, in.trigger});
  emit_context_usage(in.app, in.session_id, after, max_context);
  return Compacted{std::move(rebuilt), after, before};
}

}  // namespace

std::uint32_t compaction_reserve(std::uint32_t max_context) {
  return std::max<std::uint32_t>(max_context / 10, 50'000);
}

bool should_compact(std::uint32_t used, std::uint32_t max_context) {
  if (used == 0 || max_context == 0) return false;
  double u = used;
  double window = max_context;
  return u >= 0.85 * window || u + static_cast<double>(compaction_reserve(max_context)) >= window;
}

Result<std::vector<ChatMessage>> reload_after_compaction(core::AppState& state, const std::string& session_id,
                                                         bool web_search_enabled, bool is_init_turn) {
  core::Project project;
  ActiveHistory history;
  {
    auto db = state.store->lock();
    if (!db) return std::unexpected(db.error());
    auto session = core::get_session(**db, session_id);
    if (!session) return std::unexpected(session.error().text());
    if (!*session) return std::unexpected(std::string(core::kSessionNotFoundText));
    auto p = core::get_project(**db, (*session)->project_id);
    if (!p) return std::unexpected(p.error().text());
    if (!*p) return std::unexpected(std::string("project not found"));
    project = std::move(**p);
    auto read = read_active_history(**db, session_id);
    if (!read) return std::unexpected(read.error());
    history = std::move(*read);
  }
  auto sandbox = core::open_project_sandbox(project.root_path);
  if (!sandbox) return std::unexpected(sandbox.error().text());
  return build_request_messages(to_history(history.messages), to_history_calls(history.tool_calls), std::nullopt, {},
                                web_search_enabled, sandbox->root, is_init_turn,
                                SystemPromptInputs{{}, load_agents_md_section(sandbox->root)});
}

CompactionOutcome compact_if_needed(const CompactionInputs& in) {
  if (in.cancel && in.cancel->is_cancelled()) return std::string(kTurnCancelledText);
  const std::uint32_t max_context = core::model_max_context(in.model);
  const std::uint32_t reserve = compaction_reserve(max_context);
  const std::uint32_t used = saturating_add_u32(in.baseline_tokens, in.growth_tokens);
  if (!in.force && !should_compact(used, max_context)) return CompactionNotNeeded{in.baseline_tokens};

  if (in.cache && !in.force) {
    if (auto refreshed = refresh_cache(*in.state, in.session_id, *in.cache); !refreshed) {
      in.cache->valid = false;
      return refreshed.error();
    }
    if (nothing_to_compact(*in.cache, in.trim_allowed, max_context, reserve))
      return CompactionNotNeeded{in.baseline_tokens};
    // Something will be archived: the history read anew decides and is
    // used, and the cache starts over at the next check.
    in.cache->valid = false;
  }

  ActiveHistory history;
  {
    auto db = in.state->store->lock();
    if (!db) return db.error();
    auto read = read_active_history(**db, in.session_id);
    if (!read) return read.error();
    history = std::move(*read);
  }
  const std::uint32_t before = used;
  auto boundary = find_preserve_boundary(history.messages, history.tool_calls, 2);

  if (!boundary) {
    if (!in.trim_allowed) return CompactionNotNeeded{in.baseline_tokens};
    auto trimmed =
        trim_without_summary(*in.state, in.session_id, history.messages, history.tool_calls, max_context, reserve);
    if (!trimmed) return trimmed.error();
    if (!*trimmed) return CompactionNotNeeded{in.baseline_tokens};
    auto rebuilt = reload_after_compaction(*in.state, in.session_id, in.web_search_enabled, in.is_init_turn);
    if (!rebuilt) return rebuilt.error();
    return finish(in, std::move(*rebuilt), before, max_context);
  }

  std::vector<core::Message> head(history.messages.begin(),
                                  history.messages.begin() + static_cast<std::ptrdiff_t>(*boundary));
  std::string transcript = build_compaction_transcript(head, history.tool_calls);
  emit_event(in.app, CompactionStartedEvent{in.session_id, in.trigger});
  auto summary = request_summary(in, std::move(transcript));
  if (!summary) return summary.error();
  if (auto stored = store_summary(*in.state, in.session_id, history, *boundary, *summary); !stored) {
    return stored.error();
  }
  auto rebuilt = reload_after_compaction(*in.state, in.session_id, in.web_search_enabled, in.is_init_turn);
  if (!rebuilt) return rebuilt.error();
  {
    auto db = in.state->store->lock();
    if (!db) return db.error();
    auto saved = core::set_last_token_count(**db, in.session_id, estimate_chat_tokens(*rebuilt));
    if (!saved) return saved.error().text();
  }
  return finish(in, std::move(*rebuilt), before, max_context);
}

}  // namespace pennorak::agent
