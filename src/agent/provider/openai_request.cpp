/*
 * Builds the JSON body of a chat request from the messages, tools and settings of a ChatRequest.
 * build_chat_request_body calls the serializers for each message and tool, sets the token limit,
 * lays the caller's options over the result and lastly lets the model's dialect rewrite it.
 * Optional parts are mostly left out when unset, but content and tools are written even when there
 * is nothing to put in them.
 */
#include "agent/provider/openai_request.h"

#include "agent/provider/compat_dialect.h"
#include "util/unicode.h"
#include "util/json_write.h"

namespace pennorak::agent {

using nlohmann::json;

json serialize_tool_call(const ToolCall& call) {
  return json{{"id", call.id}, {"type", call.type}, {"function", {{"name", call.name}, {"arguments", call.arguments}}}};
}

json serialize_tool_definition(const ToolDefinition& tool) {
  json function = {{"name", tool.name}, {"description", tool.description}, {"parameters", tool.parameters}};
  if (tool.strict) function["strict"] = true;
  return json{{"type", "function"}, {"function", std::move(function)}};
}

json serialize_chat_message(const ChatMessage& message) {
  json out = json::object();
  out["role"] = message.role;
  if (message.role == "user" && !message.images.empty()) {
    // With images the content becomes an array, text part first. Blank text gives way to
    // kImageOnlyPrompt, so a message of spaces with one image yields two parts: the prompt and the
    // image.
    std::string_view text = message.content ? util::trim_ws(*message.content) : std::string_view{};
    json parts = json::array();
    parts.push_back({{"type", "text"}, {"text", text.empty() ? kImageOnlyPrompt : text}});
    for (const auto& url : message.images)
      parts.push_back({{"type", "image_url"}, {"image_url", {{"url", url ? *url : std::string()}}}});
    out["content"] = std::move(parts);
  } else if (message.content) {
    out["content"] = *message.content;
  } else {
    // The key stays present as null, as for a message that carries only tool calls.
    out["content"] = nullptr;
  }
  if (message.reasoning_content) out["reasoning_content"] = *message.reasoning_content;
  if (message.tool_calls) {
    json calls = json::array();
    for (const auto& c : *message.tool_calls) calls.push_back(serialize_tool_call(c));
    out["tool_calls"] = std::move(calls);
  }
  if (message.tool_call_id) out["tool_call_id"] = *message.tool_call_id;
  return out;
}

void set_max_output_tokens(json& body, core::ModelId model, std::uint32_t tokens) {
  // Both spellings go first, so the body never holds two limits, whichever one it had before.
  body.erase("max_tokens");
  body.erase("max_completion_tokens");
  core::ModelProvider p = core::model_entry(model).provider;
  bool completion_key = p == core::ModelProvider::Kimi || p == core::ModelProvider::Mimo;
  body[completion_key ? "max_completion_tokens" : "max_tokens"] = static_cast<std::uint64_t>(tokens);
}

std::expected<json, ProviderError> build_chat_request_body(const ChatRequest& request, const json& options) {
  json body = json::object();
  body["model"] = std::string(core::model_entry(request.model).api_model);
  json messages = json::array();
  for (const auto& m : request.messages) messages.push_back(serialize_chat_message(m));
  body["messages"] = std::move(messages);
  body["stream"] = true;
  json tools = json::array();
  for (const auto& t : request.tools) tools.push_back(serialize_tool_definition(t));
  body["tools"] = std::move(tools);
  body["stream_options"] = {{"include_usage", true}};
  if (request.response_format) body["response_format"] = *request.response_format;
  if (request.max_output_tokens) set_max_output_tokens(body, request.model, *request.max_output_tokens);
  // Keys are replaced whole, not merged in depth: an option named "stream_options" would drop
  // include_usage unless it repeats it. Options that are not an object are ignored.
  if (options.is_object())
    for (auto it = options.begin(); it != options.end(); ++it) body[it.key()] = it.value();
  // Runs after the merge because the dialect has to see the options as well.
  if (const CompatDialect* dialect = compat_dialect(request.model)) {
    if (auto encoded = dialect->encode_body(body, request); !encoded)
      return std::unexpected(ProviderError::parse(std::move(encoded).error()));
  }
  return body;
}

std::string chat_request_body_text(const json& body) { return util::to_json_text(body); }

}  // namespace pennorak::agent
