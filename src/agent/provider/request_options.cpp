/*
 * Maps a request's thinking switch and effort to the keys its service expects.
 * provider_request_options chooses by model, and the result is an object of top-level body keys,
 * empty when the model has none to add.
 */
#include "agent/provider/request_options.h"

#include "agent/provider/gemini/request.h"

namespace pennorak::agent {
namespace {

using nlohmann::json;

std::string thinking_type(const ChatRequest& r) { return r.thinking_enabled ? "enabled" : "disabled"; }
std::string effort(const ChatRequest& r) { return std::string(core::thinking_effort_text(r.thinking_effort)); }

}  // namespace

json thinking_type_options(const ChatRequest& request, bool keep) {
  json inner = {{"type", thinking_type(request)}};
  if (keep) {
    // Gives type "enabled" with keep "all", or just type "disabled". This form returns before the
    // effort is considered.
    if (request.thinking_enabled) inner["keep"] = "all";
    return json{{"thinking", std::move(inner)}};
  }
  json out = {{"thinking", std::move(inner)}};
  // Effort is sent only while thinking is on and the catalogue entry supports it; otherwise the
  // object holds "thinking" alone.
  if (request.thinking_enabled && core::model_entry(request.model).supports_effort) out["reasoning_effort"] = effort(request);
  return out;
}

json mimo_thinking_options(const ChatRequest& request) {
  return json{{"thinking", {{"type", thinking_type(request)}}}};
}

// Zhipu always gets thinking, whatever the session says.
json zhipu_thinking_options(const ChatRequest& request) {
  return json{{"thinking", {{"type", "enabled"}, {"clear_thinking", false}}},
              {"reasoning_effort", effort(request)},
              {"tool_stream", true}};
}

json provider_request_options(const ChatRequest& request) {
  switch (request.model) {
    case core::ModelId::DeepseekFlash:
    case core::ModelId::DeepseekV4Pro: return thinking_type_options(request, false);
    case core::ModelId::KimiK26: return thinking_type_options(request, true);
    // No on/off key here: the effort is sent even when thinking_enabled is false.
    case core::ModelId::KimiK3: return json{{"reasoning_effort", effort(request)}};
    case core::ModelId::MimoV25:
    case core::ModelId::MimoV25Pro: return mimo_thinking_options(request);
    case core::ModelId::Gemini38Flash: return gemini_thinking_options(request);
    case core::ModelId::Glm53Flash: return zhipu_thinking_options(request);
    // Unlike the other two MiMo models, this one gets no thinking key at all.
    case core::ModelId::MimoV25ProUltraspeed:
    case core::ModelId::Mock: break;
  }
  return json::object();
}

}  // namespace pennorak::agent
