/*
 * Makes a short session title from the opening rounds of a conversation with one model call. The
 * session's attempt is claimed in the store first, then the model, key and transcript are
 * gathered, the request runs under a time limit, and the answer is cleaned before it is stored and
 * announced. Each step returns quietly on failure, and nothing here gives the claim back, so a
 * failed call is not repeated. The store is visited in separate short accesses, none of which
 * spans the model call.
 */
#include "agent/title_gen.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "agent/emit.h"
#include "agent/session_title.h"
#include "core/model_catalog.h"
#include "core/store/messages.h"
#include "core/store/sessions.h"
#include "core/store_access.h"
#include "util/unicode.h"

namespace pennorak::agent {
namespace {

constexpr std::size_t kTranscriptRounds = 2;
constexpr std::size_t kTranscriptMessageMaxChars = 500;
// Only worded into the prompt; the answer still goes through limit_session_title, since a model
// may ignore the request.
constexpr std::size_t kTitleCharsAskedFor = 40;
constexpr std::uint32_t kTitleOutputBudget = 1024;
constexpr std::string_view kTitleSystemPrompt = "你是会话标题生成器。根据对话摘要输出一行简短中文标题。";

std::string title_prompt(const std::string& transcript) {
  return "根据以下两轮对话，生成一个简短的会话标题（单行，不超过 " + std::to_string(kTitleCharsAskedFor) +
         " 个字符）。概括用户意图，不要引号、不要 Markdown、不要句号结尾。只输出标题本身，不要其他文字。\n\n对话：" +
         transcript;
}

// Removes one pair of the quote around the whole text; false when nothing
// is left inside it.
bool unquote(std::string_view& t, char quote) {
  // A lone quote character is one character long and stays, while a pair with nothing between,
  // such as "", leaves an empty view and gives false.
  if (util::char_count(t) > 1 && t.front() == quote && t.back() == quote) {
    t = util::trim_ws(t.substr(1, t.size() - 2));
    if (t.empty()) return false;
  }
  return true;
}

// Byte length of the sentence mark that ends the text, 0 when none does.
std::size_t trailing_stop_mark(std::string_view t) {
  // The Chinese marks take three bytes each in UTF-8, so the caller must remove the returned
  // length rather than one byte.
  for (std::string_view mark : {"。", "！", "？", ".", "!", "?"})
    if (t.ends_with(mark)) return mark.size();
  return 0;
}

// Claims the one title attempt of the session; the session's model text
// when the claim holds.
std::optional<std::string> claim(core::AppState& state, const std::string& session_id) {
  // The session is looked up before claiming, so an unknown id claims nothing.
  auto model = core::with_store(state, [&](core::Db& db) -> TextResult<std::optional<std::string>> {
    PNK_TRY(auto session, core::as_text(core::get_session(db, session_id)));
    if (!session) return std::nullopt;
    PNK_TRY(bool claimed, core::as_text(core::claim_llm_title(db, session_id)));
    if (!claimed) return std::nullopt;
    return session->model;
  });
  // A store error and a refused claim both come out as none; the caller stops either way.
  return model ? std::move(*model) : std::nullopt;
}

}  // namespace

std::string clip_transcript_text(std::string_view text) {
  return util::truncate_chars(text, kTranscriptMessageMaxChars);
}

std::string format_title_transcript(const std::vector<core::Message>& messages) {
  // Pointers into the caller's vector, valid only while this function runs; other roles are
  // dropped here so that they cannot split a round.
  std::vector<const core::Message*> talk;
  for (const auto& m : messages)
    if (m.role == "user" || m.role == "assistant") talk.push_back(&m);
  // Returns talk.size() when the role does not occur from that position on.
  auto next_of = [&](std::size_t from, std::string_view role) {
    while (from < talk.size() && talk[from]->role != role) ++from;
    return from;
  };
  std::string out;
  std::size_t pos = 0;
  for (std::size_t round = 0; round < kTranscriptRounds; ++round) {
    std::size_t user = next_of(pos, "user");
    if (user == talk.size()) break;
    out += "\n\n[用户] " + clip_transcript_text(talk[user]->content.value_or(""));
    // Takes the first assistant message after the user's one and skips what lies between: user A,
    // user B, assistant C gives A and C. A user message without a reply is still written before
    // the loop ends.
    std::size_t assistant = next_of(user + 1, "assistant");
    if (assistant == talk.size()) break;
    out += "\n\n[助手] " + clip_transcript_text(talk[assistant]->content.value_or(""));
    pos = assistant + 1;
  }
  return out;
}

std::optional<std::string> clean_generated_title(std::string_view answer) {
  std::string_view t = util::trim_ws(answer);
  if (t.empty()) return std::nullopt;
  // Double quotes go before single ones, so "'x'" loses both pairs but '"x"' only the outer one.
  // Stop marks are taken off afterwards, which also reaches a mark that stood inside the quotes.
  if (!unquote(t, '"') || !unquote(t, '\'')) return std::nullopt;
  while (std::size_t n = trailing_stop_mark(t)) t.remove_suffix(n);
  std::string s(t);
  std::replace(s.begin(), s.end(), '\n', ' ');
  std::string_view trimmed = util::trim_ws(s);
  // Text made up of stop marks alone, such as "...", is empty by now and gives no title.
  if (trimmed.empty() || trimmed == kDefaultSessionTitle) return std::nullopt;
  std::string title = limit_session_title(trimmed);
  // Compared again because limit_session_title may have changed the text.
  if (title == kDefaultSessionTitle) return std::nullopt;
  return title;
}

std::optional<ChatResult> stream_chat_within(const ChatProvider& provider, ChatRequest request,
                                             std::optional<std::string> api_key, std::chrono::milliseconds limit) {
  // Two flags with opposite directions: deadline tells the provider to stop, finished wakes the
  // watchdog early. The request's own cancel flag is replaced by deadline.
  auto deadline = util::new_cancel_flag();
  auto finished = util::new_cancel_flag();
  auto timed_out = std::make_shared<std::atomic<bool>>(false);
  request.cancel = deadline;
  std::thread watchdog([deadline, finished, timed_out, limit] {
    if (!finished->wait_for(limit)) {
      // Set before the cancel, so a provider call that ends because of the deadline can be told
      // from one that failed by itself.
      timed_out->store(true);
      deadline->cancel();
    }
  });
  ChatResult result = [&]() -> ChatResult {
    // An exception must not leave this function while the watchdog is joinable, as destroying a
    // joinable std::thread ends the process; it becomes a cancelled error instead.
    try {
      return provider.stream_chat(std::move(request), std::move(api_key), discard_event_sink());
    } catch (...) {
      return std::unexpected(ProviderError::cancelled());
    }
  }();
  finished->cancel();
  // The join comes before timed_out is read, so the watchdog can no longer change it. A reply that
  // arrives just as the limit fires is dropped as well.
  watchdog.join();
  if (timed_out->load()) return std::nullopt;
  return result;
}

void generate_session_title(core::AppHandle* app, const std::shared_ptr<core::AppState>& state,
                            const EngineSettings& settings, const std::string& session_id) {
  // Claiming comes first, so a second task for the same session stops here before it spends a
  // model call.
  auto model_text = claim(*state, session_id);
  if (!model_text) return;
  auto model = core::parse_model_id(*model_text);
  if (!model || !core::ensure_model_callable(*model)) return;

  std::optional<std::string> key;
  // The mock model runs without a key; for the others a failed lookup and an absent key both end
  // the task.
  if (*model != core::ModelId::Mock) {
    auto stored = core::get_api_key(state->secrets, std::string(core::provider_key_of_model(*model)));
    if (!stored || !*stored) return;
    key = std::move(*stored);
  }

  auto transcript = core::with_store(*state, [&](core::Db& db) -> TextResult<std::string> {
    PNK_TRY(auto messages, core::as_text(core::list_active_messages(db, session_id)));
    return format_title_transcript(messages);
  });
  if (!transcript || util::trim_ws(*transcript).empty()) return;

  ChatRequest request;
  request.session_id = session_id;
  request.turn_id = std::string(kTitleTurnId);
  ChatMessage system;
  system.role = "system";
  system.content = std::string(kTitleSystemPrompt);
  ChatMessage user;
  user.role = "user";
  user.content = title_prompt(*transcript);
  request.messages = {std::move(system), std::move(user)};
  // When the model does not accept this budget, the request keeps its default limit.
  if (core::check_output_budget(*model, kTitleOutputBudget)) request.max_output_tokens = kTitleOutputBudget;
  core::ThinkingChoice thinking = core::minimal_thinking_for(*model);
  request.thinking_enabled = thinking.enabled;
  request.thinking_effort = thinking.effort;
  request.model = *model;

  auto provider = settings.provider(*model);
  if (!provider) return;
  auto reply = stream_chat_within(*provider, std::move(request), std::move(key), settings.title_timeout);
  // The outer none means the time limit, the inner error a failed provider call.
  if (!reply || !*reply) return;
  const ChatResponse& response = **reply;
  // Another finish reason, such as a cut at the output limit, may leave half a title, so only a
  // normal stop is used.
  if (response.finish_reason != "stop" || !response.tool_calls.empty()) return;
  if (util::trim_ws(response.content).empty()) return;
  auto title = clean_generated_title(response.content);
  if (!title) return;

  auto applied = core::with_store(*state, [&](core::Db& db) {
    return core::as_text(core::apply_llm_title(db, session_id, *title));
  });
  // The event follows only a stored title, so the page is not told of one the store turned down.
  if (!applied || !*applied) return;
  emit_event(app, SessionTitleUpdatedEvent{session_id, *title});
}

void start_title_task(core::AppHandle* app, const std::shared_ptr<core::AppState>& state,
                      const EngineSettings& settings, util::TaskRunner* runner, const std::string& session_id) {
  // Without a runner the caller waits for the whole model call, up to the title timeout or longer
  // if the provider is slow to react to the cancel. With one, app is copied as a bare pointer, so
  // the handle must outlive the task.
  if (!runner) {
    generate_session_title(app, state, settings, session_id);
    return;
  }
  // The task outlives the turn: it owns its settings and ids.
  runner->spawn([app, state, settings, session_id] { generate_session_title(app, state, settings, session_id); });
}

}  // namespace pennorak::agent
