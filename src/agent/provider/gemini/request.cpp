/*
 * Adjusts a chat request body in place for Gemini and builds the matching thinking options.
 * encode_gemini_request checks the model settings first, then walks the body's messages beside the
 * request's, dropping reasoning text and restoring stored metadata, and measures the finished JSON
 * last. A failure stops it with a message, possibly after part of the body has changed.
 */
#include "agent/provider/gemini/request.h"

#include <algorithm>

#include "agent/provider/gemini/replay.h"
#include "util/json_write.h"
#include "util/result.h"

namespace pennorak::agent {

using nlohmann::json;

std::expected<void, std::string> encode_gemini_request(json& body, const ChatRequest& request) {
  const core::ModelCatalogEntry& entry = core::model_entry(request.model);
  std::string label(entry.label);
  if (!request.thinking_enabled && !entry.supports_thinking_toggle)
    return std::unexpected(label + " 始终启用思考，不能关闭");
  // An empty list of efforts means no restriction. The effort is checked even when thinking is
  // off.
  if (!entry.thinking_efforts.empty() &&
      std::find(entry.thinking_efforts.begin(), entry.thinking_efforts.end(), request.thinking_effort) ==
          entry.thinking_efforts.end())
    return std::unexpected(label + " 不支持思考强度 " + std::string(core::thinking_effort_text(request.thinking_effort)));
  if (request.max_output_tokens) {
    PNK_TRY_VOID(core::check_output_budget(request.model, *request.max_output_tokens));
  }

  auto messages = body.find("messages");
  if (messages == body.end() || !messages->is_array()) return std::unexpected("Gemini messages 必须为数组");
  std::size_t count = std::min(messages->size(), request.messages.size());
  // Entry k of the body is taken to be message k of the request, so both lists must keep the same
  // order.
  for (std::size_t k = 0; k < count; ++k) {
    json& object = (*messages)[k];
    const ChatMessage& message = request.messages[k];
    if (object.is_object()) object.erase("reasoning_content");
    if (message.role != "assistant") continue;
    std::size_t n = message.tool_calls ? message.tool_calls->size() : 0;
    if (!message.provider_state) {
      if (n >= 1) return std::unexpected("Gemini 工具历史缺少签名元数据");
      continue;
    }
    PNK_TRY(GoogleReplayState state, decode_replay_state(*message.provider_state, entry.api_model));
    // After this check there is one metadata entry per recorded call, so pairing by index below
    // puts each entry back on its own call.
    PNK_TRY_VOID(check_tool_signatures(state, n));
    if (!state.message_extra_content.empty()) object["extra_content"] = state.message_extra_content;
    auto calls = object.find("tool_calls");
    if (calls == object.end()) {
      object["tool_calls"] = nullptr;
    } else if (calls->is_array()) {
      std::size_t pairs = std::min(calls->size(), state.tool_extra_content.size());
      for (std::size_t i = 0; i < pairs; ++i) {
        const json& extra = state.tool_extra_content[i];
        if (extra.is_object() && !extra.empty()) (*calls)[i]["extra_content"] = extra;
      }
    }
  }

  if (request.tools.empty()) body.erase("tools");
  // The size is taken after metadata was added and empty tools were dropped, so it covers the
  // final content; exactly 20000000 bytes still pass.
  std::string text = util::to_json_text(body);
  if (text.size() > kGeminiMaxBodyBytes)
    return std::unexpected("Gemini 请求超过 " + std::to_string(kGeminiMaxBodyBytes) + " 字节，请缩小/移除图片或压缩历史。");
  return {};
}

json gemini_thinking_options(const ChatRequest& request) {
  std::string level(core::thinking_effort_text(request.thinking_effort));
  // The doubled braces matter: a list becomes a JSON object only when its elements are pairs that
  // begin with a string.
  return json{{"extra_body", {{"google", {{"thinking_config", {{"thinking_level", level}, {"include_thoughts", true}}}}}}}};
}

}  // namespace pennorak::agent
