#include "agent/loop_runner.h"

#include <algorithm>
#include <tuple>
#include <utility>
#include <thread>

#include "agent/agents_md.h"
#include "agent/cancellation.h"
#include "agent/compaction.h"
#include "agent/emit.h"
#include "agent/loop_tool_batch.h"
#include "agent/provider/request_messages.h"
#include "agent/provider_retry.h"
#include "agent/session_title.h"
#include "agent/turn_registration.h"
#include "agent/turn_tools.h"
#include "core/model_catalog.h"
#include "core/sandbox.h"
#include "core/scratch.h"
#include "core/store/clarify.h"
#include "core/store/messages.h"
#include "core/store/projects.h"
#include "core/store/sessions.h"
#include "core/store/settings.h"
#include "core/store/tool_calls.h"
#include "core/task_slots.h"
#include "util/unicode.h"
#include "util/uuid.h"

namespace pennorak::agent {
namespace {

constexpr std::string_view kTruncatedOutput = "输出被截断，未执行本步工具。";
constexpr std::string_view kStepLimit = "Reached maximum tool steps";
constexpr std::size_t kMaxAttachments = 4;

template <class T>
using Result = std::expected<T, std::string>;

struct LoopSetup {
  std::filesystem::path root;
  core::ModelId model;
  std::optional<std::string> api_key;
  std::unique_ptr<ChatProvider> provider;
  std::vector<ToolDefinition> tools;
  std::uint32_t baseline = 0;
  std::uint32_t growth = 0;
  RetryPolicy retry;
  CompactionCache compaction_cache;
};

Result<LoopSetup> set_up(const LoopInputs& in, const std::vector<ChatMessage>& history) {
  LoopSetup s;
  auto sandbox = core::open_project_sandbox(in.project_root);
  if (!sandbox) return std::unexpected(sandbox.error().text());
  s.root = sandbox->root;
  auto model = core::parse_model_id(in.model);
  if (!model) return std::unexpected(model.error());
  auto callable = core::ensure_model_callable(*model);
  if (!callable) return std::unexpected(callable.error());
  s.model = *model;
  if (s.model != core::ModelId::Mock) {
    auto key = core::get_api_key(in.state->secrets, std::string(core::provider_key_of_model(s.model)));
    if (!key) return std::unexpected(key.error().text());
    s.api_key = std::move(*key);
  }
  s.provider = in.settings->provider(s.model);
  s.tools = build_turn_tools(*in.state->tool_registry(), s.model, in.web_search_enabled);
  {
    auto db = in.state->store->lock();
    if (!db) return std::unexpected(db.error());
    auto count = core::get_last_token_count(**db, in.turn.session_id);
    if (!count) return std::unexpected(count.error().text());
    s.baseline = count->value_or(0);
  }
  std::uint32_t estimate = estimate_chat_tokens(history);
  s.growth = estimate > s.baseline ? estimate - s.baseline : 0;
  s.retry = in.settings->retries();
  return s;
}

// The final answer: stored, measured when the reply had no usage, announced.
Result<void> complete_turn(const LoopInputs& in, LoopSetup& s, const ChatResponse& reply,
                           const std::vector<ChatMessage>& history) {
  const std::string& sid = in.turn.session_id;
  auto stored = store_assistant_message(*in.state, sid, reply.content, reply.reasoning_content, {},
                                        reply.provider_state_json);
  if (!stored) return std::unexpected(stored.error());
  if (!reply.usage) {
    ChatMessage answer;
    answer.role = "assistant";
    answer.content = reply.content;
    answer.reasoning_content = reply.reasoning_content;
    s.baseline = saturating_add_u32(estimate_chat_tokens(history), estimate_message_tokens(answer));
    auto db = in.state->store->lock();
    if (!db) return std::unexpected(db.error());
    auto saved = core::set_last_token_count(**db, sid, s.baseline);
    if (!saved) return std::unexpected(saved.error().text());
    emit_context_usage(in.app, sid, s.baseline, core::model_max_context(s.model));
  }
  auto titled = update_session_title(in.app, in.state, *in.settings, in.runner, sid, in.user_message_ordinal,
                                     in.user_message_text);
  if (!titled) return std::unexpected(titled.error());
  emit_assistant_step_done(in.app, sid, in.turn.turn_id, *stored);
  emit_event(in.app, TurnCompleteEvent{sid, in.turn.turn_id});
  return {};
}

// The session and its project; the caller holds the store mutex.
Result<std::pair<core::Session, core::Project>> load_session_and_project(core::Db& db, const std::string& session_id) {
  auto s = core::get_session(db, session_id);
  if (!s) return std::unexpected(s.error().text());
  if (!*s) return std::unexpected(std::string("session not found"));
  auto p = core::get_project(db, (*s)->project_id);
  if (!p) return std::unexpected(p.error().text());
  if (!*p) return std::unexpected(std::string("project not found"));
  return std::pair{std::move(**s), std::move(**p)};
}

Result<bool> read_web_search_flag(core::AppState& state) {
  auto db = state.store->lock();
  if (!db) return std::unexpected(db.error());
  return core::effective_web_search_enabled(state.secrets, **db);
}

bool is_supported_image_mime(std::string_view mime) {
  return mime == "image/png" || mime == "image/jpeg" || mime == "image/gif" || mime == "image/webp";
}

}  // namespace

bool is_init_command(std::string_view text) {
  std::string_view t = util::trim_ws(text);
  return t == "/init" || t.starts_with("/init ");
}

std::expected<void, std::string> validate_message_attachments(const std::vector<MessageAttachment>& attachments) {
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

std::expected<void, std::string> run_agent_loop(const LoopInputs& in, std::vector<ChatMessage>& history) {
  const std::string sid = in.turn.session_id;
  const std::string tid = in.turn.turn_id;
  auto setup = set_up(in, history);
  if (!setup) return std::unexpected(setup.error());
  LoopSetup& s = *setup;

  ModelCallInputs call{in.app, in.state.get(), s.provider.get(), s.retry, in.settings, sid, tid, in.model, s.model,
                       in.thinking_enabled, in.thinking_effort, s.api_key, in.cancel, s.root};
  ToolPhaseInputs phase{in.app, in.state, &in.turn, s.root, s.model, in.cancel, in.settings};

  for (std::size_t step = 0;; ++step) {
    if (step >= kMaxModelCallsPerRun) {
      emit_event(in.app, error_event(sid, tid, std::string(kStepLimit)));
      return {};
    }
    if (check_turn_cancelled(in.app, s.root, sid, tid, in.cancel)) return {};
    CompactionInputs check{in.app,       in.state, in.settings, s.baseline,         s.growth,
                           s.model,      s.api_key, sid,        tid,                in.cancel,
                           in.turn.is_init_turn, in.web_search_enabled, CompactionTrigger::Auto, false};
    check.cache = &s.compaction_cache;
    CompactionOutcome compaction = compact_if_needed(check);
    if (auto* failed = std::get_if<std::string>(&compaction)) {
      if (*failed == kTurnCancelledText) {
        emit_turn_cancelled(in.app, s.root, sid, tid);
        return {};
      }
      return std::unexpected(*failed);
    }
    if (check_turn_cancelled(in.app, s.root, sid, tid, in.cancel)) return {};
    if (auto* compacted = std::get_if<Compacted>(&compaction)) {
      history = std::move(compacted->history);
      s.baseline = compacted->token_count;
      s.growth = 0;
    }

    ModelCallOutcome outcome = call_model(call, history, s.tools, s.baseline, s.growth);
    if (std::holds_alternative<TurnEnded>(outcome)) return {};
    if (auto* failed = std::get_if<std::string>(&outcome)) return std::unexpected(*failed);
    ChatResponse reply = std::move(std::get<ChatResponse>(outcome));

    if (reply.finish_reason && *reply.finish_reason == "incomplete") {
      auto stored = store_assistant_message(*in.state, sid, reply.content, reply.reasoning_content, {},
                                            reply.provider_state_json);
      if (!stored) return std::unexpected(stored.error());
      emit_assistant_step_done(in.app, sid, tid, *stored);
      emit_event(in.app, error_event(sid, tid, std::string(kTruncatedOutput)));
      return std::unexpected(std::string(kTruncatedOutput));
    }
    bool has_named_call = std::any_of(reply.tool_calls.begin(), reply.tool_calls.end(),
                                      [](const ToolCall& c) { return !c.name.empty(); });
    if (!has_named_call) return complete_turn(in, s, reply, history);

    bool had_usage = reply.usage.has_value();
    ToolPhaseOutcome result = run_tool_phase(phase, std::move(reply), had_usage, history, s.growth);
    if (auto* failed = std::get_if<std::string>(&result)) return std::unexpected(*failed);
    if (std::holds_alternative<PhaseCancelled>(result)) return {};
    if (std::holds_alternative<PhasePaused>(result)) {
      in.state->session_tasks->finish_running_turn_of(sid, in.cancel);
      emit_event(in.app, TurnAwaitingUserEvent{sid, tid});
      return {};
    }
  }
}

std::expected<void, std::string> send_message(core::AppHandle* app, const std::shared_ptr<core::AppState>& state,
                                              const EngineSettings& settings, util::TaskRunner* runner,
                                              SendMessageInput req) {
  const std::string turn_id = util::new_uuid_v4();
  core::Session session;
  core::Project project;
  {
    auto db = state->store->lock();
    if (!db) return std::unexpected(db.error());
    auto loaded = load_session_and_project(**db, req.session_id);
    if (!loaded) return std::unexpected(loaded.error());
    std::tie(session, project) = std::move(*loaded);
  }
  if (auto idle = check_turn_can_start(*state, session.id); !idle) return std::unexpected(idle.error());

  std::vector<core::Message> messages;
  std::vector<core::ToolCallRecord> rows;
  {
    auto db = state->store->lock();
    if (!db) return std::unexpected(db.error());
    // No turn of the session runs, so a call still open was cut off.
    if (auto closed = core::close_abandoned_tool_calls(**db, session.id); !closed)
      return std::unexpected(closed.error().text());
    auto m = core::list_active_messages(**db, session.id);
    if (!m) return std::unexpected(m.error().text());
    messages = std::move(*m);
    auto t = core::list_session_tool_calls(**db, session.id);
    if (!t) return std::unexpected(t.error().text());
    rows = std::move(*t);
  }
  if (util::trim_ws(req.content).empty() && req.attachments.empty()) {
    return std::unexpected(std::string("消息不能为空"));
  }
  auto model = core::parse_model_id(session.model);
  if (!model) return std::unexpected(model.error());
  if (auto callable = core::ensure_model_callable(*model); !callable) return std::unexpected(callable.error());
  if (auto valid = validate_message_attachments(req.attachments); !valid) return std::unexpected(valid.error());
  if (!req.attachments.empty() && !core::model_supports_vision(*model)) {
    return std::unexpected(std::string("当前模型不支持图片输入，请选用 Kimi K2.6 或 MiMo v2.5"));
  }
  auto sandbox = core::open_project_sandbox(project.root_path);
  if (!sandbox) return std::unexpected(sandbox.error().text());
  std::optional<std::string> attachments_json;
  if (!req.attachments.empty()) attachments_json = serialize_attachment_list(req.attachments);
  {
    auto db = state->store->lock();
    if (!db) return std::unexpected(db.error());
    auto pending = core::get_clarify_pending(**db, session.id);
    if (!pending) return std::unexpected(pending.error().text());
    if (*pending) return std::unexpected(std::string("请先回答当前澄清问题，再发送新消息。"));
  }
  std::uint64_t user_ordinal =
      static_cast<std::uint64_t>(std::count_if(messages.begin(), messages.end(),
                                               [](const core::Message& m) { return m.role == "user"; })) +
      1;
  auto web_search = read_web_search_flag(*state);
  if (!web_search) return std::unexpected(web_search.error());
  bool init = is_init_command(req.content);
  std::vector<AttachmentRef> refs;
  for (const auto& a : req.attachments) refs.push_back({a.path, a.mime});
  auto history = build_request_messages(to_history(messages), to_history_calls(rows), req.content, refs, *web_search,
                                        sandbox->root, init, SystemPromptInputs{{}, load_agents_md_section(sandbox->root)});
  if (!history) return std::unexpected(history.error());
  messages.clear();
  rows.clear();

  auto handle = begin_turn(*state, session.id, turn_id, project.id);
  if (!handle) return std::unexpected(handle.error());
  auto stored = [&]() -> std::expected<void, std::string> {
    auto db = state->store->lock();
    if (!db) return std::unexpected(db.error());
    auto m = core::append_message(**db, session.id, "user", req.content, std::nullopt, std::nullopt,
                                  attachments_json, std::nullopt);
    if (!m) return std::unexpected(m.error().text());
    return {};
  }();
  if (!stored) {
    handle->release();
    return std::unexpected(stored.error());
  }

  LoopInputs in;
  in.app = app;
  in.state = state;
  in.settings = &settings;
  in.runner = runner;
  in.turn = TurnInfo{project.id, session.id, turn_id, session.title, handle->held_locks(), init, false};
  in.user_message_ordinal = user_ordinal;
  in.user_message_text = req.content;
  in.project_root = project.root_path;
  in.model = session.model;
  in.thinking_effort = session.thinking_effort;
  in.thinking_enabled = session.thinking_enabled;
  in.web_search_enabled = *web_search;
  in.cancel = handle->cancel();
  auto result = run_agent_loop(in, *history);
  in = LoopInputs{};
  handle->release();
  return result;
}

bool is_busy_refusal(std::string_view text) {
  return text.find(core::kThreeTasksText) != std::string_view::npos ||
         text.find("当前会话正在执行任务") != std::string_view::npos;
}

std::expected<void, std::string> resume_agent_loop(core::AppHandle* app, const std::shared_ptr<core::AppState>& state,
                                                   const EngineSettings& settings, util::TaskRunner* runner,
                                                   const std::string& session_id, const std::string& turn_id,
                                                   TurnHandle handle) {
  core::Session session;
  core::Project project;
  std::vector<core::Message> messages;
  std::vector<core::ToolCallRecord> rows;
  {
    auto db = state->store->lock();
    if (!db) return std::unexpected(db.error());
    auto loaded = load_session_and_project(**db, session_id);
    if (!loaded) return std::unexpected(loaded.error());
    std::tie(session, project) = std::move(*loaded);
    auto m = core::list_active_messages(**db, session_id);
    if (!m) return std::unexpected(m.error().text());
    messages = std::move(*m);
    auto t = core::list_session_tool_calls(**db, session_id);
    if (!t) return std::unexpected(t.error().text());
    rows = std::move(*t);
  }
  std::uint64_t user_count = 0;
  std::string last_user_text;
  for (const auto& m : messages) {
    if (m.role != "user") continue;
    ++user_count;
    last_user_text = m.content.value_or("");
  }
  auto web_search = read_web_search_flag(*state);
  if (!web_search) return std::unexpected(web_search.error());
  auto sandbox = core::open_project_sandbox(project.root_path);
  if (!sandbox) return std::unexpected(sandbox.error().text());
  bool init = is_init_command(last_user_text);
  bool approved = init && has_agents_md_approval(messages, rows);
  auto history = build_request_messages(to_history(messages), to_history_calls(rows), std::nullopt, {}, *web_search,
                                        sandbox->root, init, SystemPromptInputs{{}, load_agents_md_section(sandbox->root)});
  if (!history) return std::unexpected(history.error());
  messages.clear();
  rows.clear();

  LoopInputs in;
  in.app = app;
  in.state = state;
  in.settings = &settings;
  in.runner = runner;
  in.turn = TurnInfo{project.id, session_id, turn_id, session.title, handle.held_locks(), init, approved};
  in.user_message_ordinal = user_count;
  in.user_message_text = last_user_text;
  in.project_root = project.root_path;
  in.model = session.model;
  in.thinking_effort = session.thinking_effort;
  in.thinking_enabled = session.thinking_enabled;
  in.web_search_enabled = *web_search;
  in.cancel = handle.cancel();
  auto result = run_agent_loop(in, *history);
  in = LoopInputs{};
  handle.release();
  return result;
}

namespace {

// One attempt of the deferred resume: a slot, the registration that takes
// over the pending entry, then the resumed turn.
std::expected<void, std::string> resume_attempt(core::AppHandle* app, const std::shared_ptr<core::AppState>& state,
                                                const EngineSettings& settings, util::TaskRunner* runner,
                                                const std::string& session_id, const std::string& turn_id) {
  auto project_id = load_resume_state(*state, session_id);
  if (!project_id) return std::unexpected(project_id.error());
  if (auto idle = core::check_session_idle(state->task_slots, session_id); !idle) {
    return std::unexpected(idle.error());
  }
  auto slot = core::acquire_task_slot(state->task_slots, session_id, turn_id, *project_id);
  if (!slot) return std::unexpected(slot.error());
  auto cancel = register_running_turn(*state, session_id, turn_id, *project_id);
  if (!cancel) return std::unexpected(cancel.error());
  TurnRegistration registration(session_id, state->session_tasks, *cancel);
  TurnHandle handle(std::move(*slot), std::move(registration), std::move(*cancel), core::new_held_file_locks());
  return resume_agent_loop(app, state, settings, runner, session_id, turn_id, std::move(handle));
}

}  // namespace

std::expected<void, std::string> spawn_deferred_resume(core::AppHandle* app,
                                                       const std::shared_ptr<core::AppState>& state,
                                                       const EngineSettings& settings, util::TaskRunner* runner,
                                                       const std::string& session_id, const std::string& turn_id,
                                                       const std::string& project_id) {
  if (auto registered = state->session_tasks->register_pending_resume(session_id, project_id); !registered) {
    return std::unexpected(registered.error());
  }
  auto task = [app, state, settings, runner, session_id, turn_id] {
    for (std::uint32_t attempt = 0; attempt < settings.resume_max_attempts; ++attempt) {
      std::this_thread::sleep_for(settings.resume_retry_interval);
      auto done = resume_attempt(app, state, settings, runner, session_id, turn_id);
      if (done) return;
      if (is_busy_refusal(done.error())) continue;
      emit_event(app, error_event(session_id, turn_id, done.error()));
      state->session_tasks->clear_pending_resume(session_id);
      return;
    }
    emit_event(app, error_event(session_id, turn_id, "澄清取消已保存，但等待恢复超时。"));
    state->session_tasks->clear_pending_resume(session_id);
  };
  if (runner) {
    runner->spawn(std::move(task));
  } else {
    std::thread(std::move(task)).detach();
  }
  return {};
}

}  // namespace pennorak::agent
