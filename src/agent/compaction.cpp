/*
 * Estimates how many tokens a conversation takes and shortens its stored history when the model's
 * window fills up. compact_if_needed brings the turn's cache up to the store and looks for a split
 * point. It then has the model summarise the messages before that point or, without one, may trim.
 * After either change the request is rebuilt from a whole read, which also refills the cache, and
 * the new size is reported. The cache is marked invalid before anything may archive rows, so an
 * early return makes the next check read everything.
 */
#include "agent/compaction.h"

#include <algorithm>
#include <limits>

#include "agent/agents_md.h"
#include "agent/compaction_boundary.h"
#include "agent/compaction_transcript.h"
#include "agent/emit.h"
#include "agent/session_rows.h"
#include "agent/request_history.h"
#include "core/sandbox.h"
#include "core/store/messages.h"
#include "core/store/projects.h"
#include "core/store/sessions.h"
#include "core/store/tool_calls.h"
#include "core/store_access.h"
#include "util/unicode.h"

namespace pennorak::agent {

std::uint32_t saturating_add_u32(std::uint32_t a, std::uint32_t b) {
  // Added in 64 bits and then capped, so 4,294,967,290 + 10 gives 4,294,967,295. A wrapped sum
  // would make a full window look almost empty.
  std::uint64_t sum = std::uint64_t{a} + b;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
}

// A quarter of the characters, rounded down, but at least 1 for text that isn't empty: 3
// characters give 1 and 10 give 2. Characters are counted, not bytes, so "概述" is 2 characters and
// gives 1.
std::uint32_t estimate_tokens(std::string_view text) {
  if (text.empty()) return 0;
  std::size_t chars = util::char_count(text);
  return static_cast<std::uint32_t>(
      std::min<std::size_t>(std::max<std::size_t>(1, chars / 4), std::numeric_limits<std::uint32_t>::max()));
}

// Counts the text, the reasoning and each call's name and arguments. Roles and ids are left out,
// so the figure is an estimate.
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

// Rows are counted in the chat form they are converted to, not as stored.
std::uint32_t estimate_history_tokens(const std::vector<core::Message>& messages,
                                      const std::vector<core::ToolCallRecord>& tool_calls) {
  return estimate_chat_tokens(history_to_chat_messages(messages, tool_calls, std::nullopt));
}

double context_ratio(std::uint32_t used, std::uint32_t max) {
  // An unknown window of 0 gives 0 instead of a division by zero. The ratio isn't capped: 120 of
  // 100 gives 1.2.
  return max == 0 ? 0.0 : static_cast<double>(used) / static_cast<double>(max);
}

void emit_context_usage(core::AppHandle* app, const std::string& session_id, std::uint32_t used, std::uint32_t max) {
  emit_event(app, ContextUsageEvent{session_id, used, max, context_ratio(used, max)});
}

namespace {

ChatMessage text_message(std::string role, std::string content) {
  ChatMessage m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

// Keeps a cancel apart from both a summary and an error, so the caller can report it as an outcome
// and not a failure.
struct SummaryCancelled {};

// One call of the session's own model, streamed to nowhere, no retry.
TextResult<std::variant<std::string, SummaryCancelled>> request_summary(const Turn& turn, std::string transcript) {
  PNK_TRY_VOID(core::check_output_budget(turn.model, kSummaryMaxOutputTokens));
  const core::ModelCatalogEntry& entry = core::model_entry(turn.model);
  ChatRequest req;
  req.session_id = turn.session_id;
  req.turn_id = turn.turn_id;
  req.messages.push_back(text_message("system", std::string(kSummarySystemText)));
  req.messages.push_back(text_message("user", std::move(transcript)));
  req.max_output_tokens = kSummaryMaxOutputTokens;
  req.cancel = turn.cancel;
  // A model with a thinking toggle has thinking switched off here; one without it keeps thinking
  // on at low effort.
  req.thinking_enabled = !entry.supports_thinking_toggle;
  req.thinking_effort = entry.supports_thinking_toggle ? core::ThinkingEffort::High : core::ThinkingEffort::Low;
  req.model = turn.model;

  static const EngineSettings defaults;
  const EngineSettings& settings = turn.settings ? *turn.settings : defaults;
  auto provider = settings.provider(turn.model);
  auto reply = provider->stream_chat(std::move(req), turn.api_key, discard_event_sink());
  if (!reply) {
    if (reply.error().is_cancelled()) return SummaryCancelled{};
    // The key is masked before the error becomes text, because that text is returned to the
    // caller.
    if (turn.api_key) mask_secret(reply.error(), *turn.api_key);
    return std::unexpected(fmt_provider_error(reply.error()));
  }
  std::string_view summary = util::trim_ws(reply->content);
  // A reply that was cut short, asks for tools or is blank is refused, because the messages it
  // stands for are about to be archived.
  if (reply->finish_reason != "stop" || !reply->tool_calls.empty() || summary.empty()) {
    return std::unexpected(std::string(kIncompleteSummaryText));
  }
  return std::string(summary);
}

// boundary must be a valid index, as that message's seq is read too. With 10 messages and boundary
// 6, messages 0 to 5 are archived and the seq of message 6 goes along with the summary.
TextResult<void> store_summary(core::AppState& state, const std::string& session_id,
                               const std::vector<core::Message>& messages, std::size_t boundary,
                               const std::string& summary) {
  std::vector<std::string> head_ids;
  head_ids.reserve(boundary);
  for (std::size_t i = 0; i < boundary; ++i) head_ids.push_back(messages[i].id);
  std::string content = std::string(kSummaryPrefix) + summary;
  return core::with_store(state, [&](core::Db& db) -> TextResult<void> {
    PNK_TRY_VOID(core::as_text(
        core::archive_messages_and_insert_summary(db, session_id, head_ids, content, messages[boundary].seq)));
    return {};
  });
}

// Lower than any other seq, so reading the rows after it reads them all.
constexpr std::int64_t kWholeHistory = std::numeric_limits<std::int64_t>::min();

// The active messages after seq and their calls: all a check, a summary and
// a rebuilt request look at (the calls of archived messages are never used).
TextResult<StoredHistory> read_active_rows(core::Db& db, const std::string& session_id, std::int64_t after) {
  PNK_TRY(auto messages, core::as_text(core::list_active_messages_after(db, session_id, after)));
  PNK_TRY(auto rows, core::as_text(core::list_active_tool_calls_after(db, session_id, after)));
  return StoredHistory{std::move(messages), std::move(rows)};
}

// A cache holding exactly the rows of a whole read.
void seed_cache(CompactionCache& cache, StoredHistory history) {
  cache = CompactionCache{true, std::move(history.messages), std::move(history.tool_calls), 0, 0};
  // Counted from the cache's own rows, since history has been moved from.
  cache.estimate = estimate_history_tokens(cache.messages, cache.tool_calls);
  for (const auto& m : cache.messages) cache.last_seq = std::max(cache.last_seq, m.seq);
}

// Brings the cache up to the store: the rows after the last seen seq, or
// everything when the cache is empty.
TextResult<void> refresh_cache(core::AppState& state, const std::string& session_id, CompactionCache& cache) {
  // The read comes before any change, so a failed one leaves the cache as it was.
  const std::int64_t after = cache.valid ? cache.last_seq : kWholeHistory;
  PNK_TRY(StoredHistory added,
          core::with_store(state, [&](core::Db& db) { return read_active_rows(db, session_id, after); }));
  // An invalid cache is emptied first; its old rows would otherwise stand beside the same rows
  // read again.
  if (!cache.valid) cache = CompactionCache{true, {}, {}, 0, 0};
  // A new message's calls are stored with it, so its figure needs no older row.
  cache.estimate = saturating_add_u32(cache.estimate, estimate_history_tokens(added.messages, added.tool_calls));
  for (auto& m : added.messages) {
    cache.last_seq = std::max(cache.last_seq, m.seq);
    cache.messages.push_back(std::move(m));
  }
  for (auto& r : added.tool_calls) cache.tool_calls.push_back(std::move(r));
  return {};
}

// Whether a check over the cached history would change nothing: no split,
// and the trim either not allowed or selecting no message.
bool nothing_to_compact(const CompactionCache& cache, bool trim_allowed, std::uint32_t max_context,
                        std::uint32_t reserve) {
  // Must use the same arguments as the search in compact_if_needed, or the two could disagree on
  // whether there is a split.
  if (find_preserve_boundary(cache.messages, cache.tool_calls, 2)) return false;
  if (!trim_allowed) return true;
  // The subtraction is guarded because the values are unsigned: a window of 40,000 with a reserve
  // of 50,000 gives a target of 0, not a huge number.
  const std::uint32_t target = max_context > reserve ? max_context - reserve : 0;
  std::size_t limit = std::min(trim_limit(cache.messages, cache.tool_calls), cache.messages.size());
  // Nothing to do when no message may be trimmed or the history already fits the target.
  return limit == 0 || cache.estimate <= target;
}

Compacted finish(const Turn& turn, const CompactionMode& mode, std::vector<ChatMessage> rebuilt,
                 std::uint32_t before, std::uint32_t max_context) {
  // Measured on the rebuilt messages and sent in both events. turn.tokens isn't touched; the
  // caller gets the new figure in the result.
  std::uint32_t after = estimate_chat_tokens(rebuilt);
  emit_event(turn.app, ContextCompactedEvent{turn.session_id, before, after, mode.trigger});
  emit_context_usage(turn.app, turn.session_id, after, max_context);
  return Compacted{std::move(rebuilt), after, before};
}

}  // namespace

std::uint32_t compaction_reserve(std::uint32_t max_context) {
  // A tenth of the window but never under 50,000: a window of 1,000,000 keeps 100,000 free, one of
  // 200,000 keeps 50,000.
  return std::max<std::uint32_t>(max_context / 10, 50'000);
}

bool should_compact(std::uint32_t used, std::uint32_t max_context) {
  if (used == 0 || max_context == 0) return false;
  double u = used;
  double window = max_context;
  // Whichever limit is reached first decides. At a window of 200,000 the reserve does, from
  // 150,000 used, before 85% at 170,000; at 1,000,000 it is 85%, from 850,000, before the reserve
  // at 900,000. A window no larger than the reserve compacts on any use.
  return u >= 0.85 * window || u + static_cast<double>(compaction_reserve(max_context)) >= window;
}

namespace {

// The turn's request messages rebuilt from the store after a compaction;
// the read behind them becomes the turn's cache, so the next check again
// reads only new rows.
TextResult<std::vector<ChatMessage>> reload_turn(Turn& turn) {
  // Session, project and rows come from one store access, so they belong to the same moment.
  PNK_TRY(auto rows, core::with_store(*turn.state, [&](core::Db& db) -> TextResult<std::pair<core::Project, StoredHistory>> {
    PNK_TRY(auto loaded, read_session_and_project(db, turn.session_id));
    PNK_TRY(auto history, read_active_rows(db, turn.session_id, kWholeHistory));
    return std::pair{std::move(loaded.project), std::move(history)};
  }));
  auto& [project, history] = rows;
  PNK_TRY(core::ProjectSandbox sandbox, core::as_text(core::open_project_sandbox(project.root_path)));
  // AGENTS.md is loaded again here, so the rebuilt prompt carries its present text.
  PNK_TRY(auto rebuilt, build_request_messages(history.messages, history.tool_calls, std::nullopt, {},
                                               turn.web_search_enabled, sandbox.root, turn.is_init_turn,
                                               SystemPromptInputs{{}, load_agents_md_section(sandbox.root)}));
  // Comes last because it moves the rows the build reads. If an earlier step fails, the cache
  // stays invalid.
  seed_cache(turn.compaction_cache, std::move(history));
  return rebuilt;
}

}  // namespace

TextResult<CompactionOutcome> compact_if_needed(Turn& turn, const CompactionMode& mode) {
  if (turn.cancelled()) return CompactionCancelled{};
  // Carries the baseline alone; the growth since then isn't folded in.
  const CompactionNotNeeded unchanged{turn.tokens.baseline};
  const std::uint32_t max_context = core::model_max_context(turn.model);
  const std::uint32_t reserve = compaction_reserve(max_context);
  const std::uint32_t used = saturating_add_u32(turn.tokens.baseline, turn.tokens.growth);
  // Force skips this threshold but not the search for something to compact.
  if (!mode.force && !should_compact(used, max_context)) return unchanged;

  // The turn's cache, brought up to the store, is the history a check
  // decides on: equal to a whole read, without reading the whole again.
  // A forced compaction (no turn runs) reads it whole once.
  CompactionCache& cache = turn.compaction_cache;
  if (mode.force) {
    PNK_TRY(StoredHistory read, core::with_store(*turn.state, [&](core::Db& db) {
              return read_active_rows(db, turn.session_id, kWholeHistory);
            }));
    seed_cache(cache, std::move(read));
  } else if (auto refreshed = refresh_cache(*turn.state, turn.session_id, cache); !refreshed) {
    // A failed refresh makes the next check read the whole history.
    cache.valid = false;
    return std::unexpected(refreshed.error());
  } else if (nothing_to_compact(cache, mode.trim_allowed, max_context, reserve)) {
    // The cache stays valid on this path, so the next check reads only newer rows.
    return unchanged;
  }
  // Whatever follows may archive rows, so the cache stands only once the
  // history has been read anew.
  cache.valid = false;
  // These are references into the cache, and reload_turn replaces what they refer to, so neither
  // may be used after it.
  const std::vector<core::Message>& messages = cache.messages;
  const std::vector<core::ToolCallRecord>& tool_calls = cache.tool_calls;
  const std::uint32_t before = used;
  auto boundary = find_preserve_boundary(messages, tool_calls, 2);

  if (!boundary) {
    if (!mode.trim_allowed) return unchanged;
    PNK_TRY(bool trimmed,
            trim_without_summary(*turn.state, turn.session_id, messages, tool_calls, max_context, reserve));
    // Nothing was archived, yet the cache stays invalid, which costs the next check a whole read.
    if (!trimmed) return unchanged;
    PNK_TRY(auto rebuilt, reload_turn(turn));
    return finish(turn, mode, std::move(rebuilt), before, max_context);
  }

  std::vector<core::Message> head(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(*boundary));
  std::string transcript = build_compaction_transcript(head, tool_calls);
  // Sent just before the model call, so a trim announces no start. If the summary fails or is
  // cancelled, no compacted event follows from here.
  emit_event(turn.app, CompactionStartedEvent{turn.session_id, mode.trigger});
  PNK_TRY(auto summary, request_summary(turn, std::move(transcript)));
  // The store is still unchanged at this point, so a cancel leaves the full history in place.
  if (std::holds_alternative<SummaryCancelled>(summary)) return CompactionCancelled{};
  PNK_TRY_VOID(store_summary(*turn.state, turn.session_id, messages, *boundary, std::get<std::string>(summary)));
  PNK_TRY(auto rebuilt, reload_turn(turn));
  // The figure comes from the rebuilt request, so it can be stored only after the reload.
  PNK_TRY_VOID(core::with_store(*turn.state, [&](core::Db& db) {
    return core::as_text(core::set_last_token_count(db, turn.session_id, estimate_chat_tokens(rebuilt)));
  }));
  return finish(turn, mode, std::move(rebuilt), before, max_context);
}

}  // namespace pennorak::agent
