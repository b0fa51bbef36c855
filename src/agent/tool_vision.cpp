/*
 * Lets a tool put a question about images to the session's model. session_vision hands out the
 * object only for models that take images, and each ask then builds and sends one self-contained
 * request with a single user message. Failures come back as text, and the turn's cancel flag is
 * shared with the request.
 */
#include "agent/tool_vision.h"

#include "agent/emit.h"
#include "util/unicode.h"
#include "util/uuid.h"

namespace pennorak::agent {
namespace {

// Sent in place of a prompt that is empty or only whitespace, so the images come with a question.
constexpr std::string_view kBlankPromptText = "请描述用户发送的图片。";

class SessionVision final : public tools::VisionModel {
 public:
  SessionVision(std::shared_ptr<core::AppState> state, core::ModelId model, const EngineSettings& settings,
                util::CancelFlag cancel)
      : state_(std::move(state)), model_(model), settings_(settings), cancel_(std::move(cancel)) {}

  // The key is looked up on each call, not kept in the object, so a changed key counts from the
  // next question.
  std::expected<tools::VisionReply, std::string> ask(std::string_view prompt,
                                                     const std::vector<std::string>& image_data_urls) override {
    std::optional<std::string> key;
    if (!state_) return std::unexpected("missing api key");
    auto stored = core::get_api_key(state_->secrets, std::string(core::provider_key_of_model(model_)));
    // A failed lookup and an absent key give the tool the same text.
    if (!stored || !*stored) return std::unexpected("missing api key");
    key = std::move(**stored);

    ChatMessage message;
    message.role = "user";
    std::string_view trimmed = util::trim_ws(prompt);
    message.content = std::string(trimmed.empty() ? kBlankPromptText : trimmed);
    for (const auto& url : image_data_urls) message.images.push_back(make_shared_text(url));

    ChatRequest request;
    // A fixed session id and a fresh turn id keep the request apart from the conversation's own
    // ids.
    request.session_id = "vision-subcall";
    request.turn_id = util::new_uuid_v4();
    request.messages = {std::move(message)};
    core::ThinkingChoice thinking = core::minimal_thinking_for(model_);
    request.thinking_enabled = thinking.enabled;
    request.thinking_effort = thinking.effort;
    request.model = model_;
    // The turn's flag: a cancelled turn stops waiting on its image question.
    request.cancel = cancel_;

    auto provider = settings_.provider(model_);
    if (!provider) return std::unexpected("missing api key");
    auto reply = provider->stream_chat(std::move(request), std::move(key), discard_event_sink());
    if (!reply) return std::unexpected(fmt_provider_error(reply.error()));
    // The last field only tells that the model asked for tools; the calls themselves are not
    // passed on or run.
    return tools::VisionReply{reply->finish_reason, std::move(reply->content), !reply->tool_calls.empty()};
  }

 private:
  std::shared_ptr<core::AppState> state_;
  core::ModelId model_;
  // A reference, unlike the other members, so each ask uses the caller's own settings object.
  const EngineSettings& settings_;
  util::CancelFlag cancel_;
};

}  // namespace

std::shared_ptr<tools::VisionModel> session_vision(std::shared_ptr<core::AppState> state, core::ModelId model,
                                                   const EngineSettings& settings, util::CancelFlag cancel) {
  // Callers must test for null before asking.
  if (!core::model_supports_vision(model)) return nullptr;
  return std::make_shared<SessionVision>(std::move(state), model, settings, std::move(cancel));
}

}  // namespace pennorak::agent
