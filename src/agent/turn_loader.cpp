/*
 * Builds a Turn in two steps: load_turn reads and checks the stored session, then connect_model
 * adds what the model call needs. A null message means a resume; with a message, idleness,
 * attachments and a waiting question are checked too. Checks stop at the first refusal, so their
 * order decides which text the caller gets. connect_model relies on the model, history and web
 * search choice that load_turn set, so it runs second.
 */
#include "agent/turn_loader.h"

#include <algorithm>

#include "agent/agents_md.h"
#include "agent/compaction.h"
#include "agent/request_history.h"
#include "agent/session_rows.h"
#include "agent/turn_registration.h"
#include "agent/turn_tools.h"
#include "core/model_catalog.h"
#include "core/sandbox.h"
#include "core/scratch.h"
#include "core/store/clarify.h"
#include "core/store/sessions.h"
#include "core/store/settings.h"
#include "core/store/tool_calls.h"
#include "core/store_access.h"
#include "util/unicode.h"

namespace pennorak::agent {
namespace {

constexpr std::string_view kEmptyMessage = "消息不能为空";
constexpr std::string_view kNoVisionLead = "当前模型不支持图片输入，请选用 ";

// Names the models the user can pick instead, as the page's notice does.
std::string no_vision_text() {
  std::string text(kNoVisionLead);
  const auto labels = core::pickable_vision_model_labels();
  // Labels A and B end the text in "A、B"; with no labels it is the lead alone.
  for (std::size_t i = 0; i < labels.size(); ++i) text.append(i ? "、" : "").append(labels[i]);
  return text;
}
constexpr std::string_view kClarifyWaiting = "请先回答当前澄清问题，再发送新消息。";
constexpr std::size_t kMaxAttachments = 4;

// Exact, case-sensitive match: "image/jpeg" passes, "image/jpg" and "image/PNG" do not.
bool is_supported_image_mime(std::string_view mime) {
  return mime == "image/png" || mime == "image/jpeg" || mime == "image/gif" || mime == "image/webp";
}

TextResult<core::ModelId> callable_model(const std::string& text) {
  PNK_TRY(core::ModelId model, core::parse_model_id(text));
  PNK_TRY_VOID(core::ensure_model_callable(model));
  return model;
}

// What a new message must be before anything is taken.
TextResult<void> check_new_message(const NewUserMessage& message, core::ModelId model) {
  PNK_TRY_VOID(validate_message_attachments(message.attachments));
  if (!message.attachments.empty() && !core::model_supports_vision(model)) {
    return std::unexpected(no_vision_text());
  }
  return {};
}

TextResult<void> check_no_question_waits(core::AppState& state, const std::string& session_id) {
  return core::with_store(state, [&](core::Db& db) -> TextResult<void> {
    PNK_TRY(auto pending, core::as_text(core::get_clarify_pending(db, session_id)));
    if (pending) return std::unexpected(std::string(kClarifyWaiting));
    return {};
  });
}

// The request history: the system prompt, the stored rows and the new
// message when there is one.
TextResult<std::vector<ChatMessage>> request_history(const Turn& turn, const StoredHistory& stored,
                                                     const NewUserMessage* message) {
  // Stays nullopt on a resume, unlike a message of images alone, which passes an empty string with
  // its refs.
  std::optional<std::string> new_text;
  std::vector<AttachmentRef> refs;
  if (message) {
    new_text = message->content;
    for (const auto& a : message->attachments) refs.push_back({a.path, a.mime});
  }
  // Reads fields of the half-built turn, so project_root, web_search_enabled and is_init_turn must
  // be set before the call.
  return build_request_messages(stored.messages, stored.tool_calls, new_text, refs,
                                turn.web_search_enabled, turn.project_root, turn.is_init_turn,
                                SystemPromptInputs{{}, load_agents_md_section(turn.project_root)});
}

}  // namespace

// Whitespace around the text is dropped first. "/init docs" counts, while "/initialize" does not.
bool is_init_command(std::string_view text) {
  std::string_view t = util::trim_ws(text);
  return t == "/init" || t.starts_with("/init ");
}

TextResult<void> validate_message_attachments(const std::vector<MessageAttachment>& attachments) {
  if (attachments.size() > kMaxAttachments) {
    return std::unexpected("at most " + std::to_string(kMaxAttachments) + " image attachments per message");
  }
  for (const auto& a : attachments) {
    if (!core::is_attachment_path(a.path)) {
      return std::unexpected("attachment path must be under .cache/attachments/: " + a.path);
    }
    if (!is_supported_image_mime(a.mime)) return std::unexpected("unsupported image mime: " + a.mime);
  }
  return {};
}

TextResult<Turn> load_turn(const TurnServices& services, const std::string& session_id, std::string turn_id,
                           const NewUserMessage* message) {
  core::AppState& state = *services.state;
  PNK_TRY(SessionAndProject rows,
          core::with_store(state, [&](core::Db& db) { return read_session_and_project(db, session_id); }));
  const core::Session& session = rows.session;
  // Must pass before the store step below, which closes the session's open tool calls and would
  // otherwise hit those of a running turn.
  if (message) PNK_TRY_VOID(check_turn_can_start(state, session.id));
  // Closing and reading share one with_store call, closing first, so the history is read with
  // those calls already closed. A later refusal of the message does not undo the closing.
  PNK_TRY(StoredHistory stored, core::with_store(state, [&](core::Db& db) -> TextResult<StoredHistory> {
    // No turn of the session runs, so a call still open was cut off.
    if (message) PNK_TRY_VOID(core::as_text(core::close_abandoned_tool_calls(db, session.id)));
    return read_active_history(db, session.id);
  }));
  if (message && util::trim_ws(message->content).empty() && message->attachments.empty()) {
    return std::unexpected(std::string(kEmptyMessage));
  }
  PNK_TRY(core::ModelId model, callable_model(session.model));
  if (message) PNK_TRY_VOID(check_new_message(*message, model));
  PNK_TRY(core::ProjectSandbox sandbox, core::as_text(core::open_project_sandbox(rows.project.root_path)));
  if (message) PNK_TRY_VOID(check_no_question_waits(state, session.id));

  Turn turn;
  turn.app = services.app;
  turn.state = services.state;
  turn.settings = services.settings;
  turn.runner = services.runner;
  turn.project_id = rows.project.id;
  turn.session_id = session.id;
  turn.turn_id = std::move(turn_id);
  turn.session_title = session.title;
  turn.project_root = sandbox.root;
  turn.model_text = session.model;
  turn.model = model;
  turn.thinking_enabled = session.thinking_enabled;
  turn.thinking_effort = session.thinking_effort;
  // Counts the stored user rows and keeps the last one's text, empty if its content is null. Two
  // stored rows and a new message raise the ordinal by 3 and the new text wins; a resume raises it
  // by 2 and keeps the second row's text.
  for (const auto& m : stored.messages) {
    if (m.role != "user") continue;
    ++turn.user_message_ordinal;
    turn.user_message_text = m.content.value_or("");
  }
  if (message) {
    ++turn.user_message_ordinal;
    turn.user_message_text = message->content;
  }
  PNK_TRY(turn.web_search_enabled, core::with_store(state, [&](core::Db& db) {
            return core::effective_web_search_enabled(state.secrets, db);
          }));
  // Needs the final user_message_text: on a resume that is the stored one, so a paused /init turn
  // is still seen as one.
  turn.is_init_turn = is_init_command(turn.user_message_text);
  // A stored approval counts only when an /init turn resumes; a new message starts without it.
  turn.agents_md_approved = !message && turn.is_init_turn && has_agents_md_approval(stored.messages, stored.tool_calls);
  PNK_TRY(turn.history, request_history(turn, stored, message));
  return turn;
}

TextResult<void> connect_model(Turn& turn) {
  // The mock model needs no key, so api_key is left untouched.
  if (turn.model != core::ModelId::Mock) {
    PNK_TRY(turn.api_key,
            core::as_text(core::get_api_key(turn.state->secrets, std::string(core::provider_key_of_model(turn.model)))));
  }
  turn.provider = turn.settings->provider(turn.model);
  turn.tools = build_turn_tools(*turn.state->tool_registry(), turn.model, turn.web_search_enabled);
  PNK_TRY(auto stored, core::with_store(*turn.state, [&](core::Db& db) {
            return core::as_text(core::get_last_token_count(db, turn.session_id));
          }));
  turn.tokens.baseline = stored.value_or(0);
  std::uint32_t estimate = estimate_chat_tokens(turn.history);
  // Clamped at 0 because the unsigned subtraction could wrap: baseline 1000 with estimate 1200
  // gives 200, with estimate 900 gives 0. Without a stored count the baseline is 0 and the whole
  // estimate is growth.
  turn.tokens.growth = estimate > turn.tokens.baseline ? estimate - turn.tokens.baseline : 0;
  turn.retry = turn.settings->retries();
  return {};
}

}  // namespace pennorak::agent
