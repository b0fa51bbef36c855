#include "agent/provider/sse_tools.h"

#include <cstdint>
#include <limits>

#include "util/uuid.h"

namespace pennorak::agent {
namespace {

using json = nlohmann::json;

const json* member(const json& obj, const char* name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

const std::string* string_member(const json& obj, const char* name) {
  const json* m = member(obj, name);
  return m && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}

// A JSON integer from 0 to max, else nothing.
std::optional<std::uint64_t> unsigned_member(const json& obj, const char* name, std::uint64_t max) {
  const json* m = member(obj, name);
  if (!m || !m->is_number_integer()) return std::nullopt;
  if (m->is_number_unsigned()) {
    auto v = m->get<std::uint64_t>();
    if (v <= max) return v;
    return std::nullopt;
  }
  auto v = m->get<std::int64_t>();
  if (v < 0 || static_cast<std::uint64_t>(v) > max) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

void apply_usage(StreamAccumulator& acc, const json& chunk) {
  const json* usage = member(chunk, "usage");
  if (!usage) return;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  auto prompt = unsigned_member(*usage, "prompt_tokens", kMax);
  auto completion = unsigned_member(*usage, "completion_tokens", kMax);
  if (!prompt || !completion) return;
  std::uint64_t total = 0;
  if (auto t = unsigned_member(*usage, "total_tokens", kMax)) {
    total = *t;
  } else {
    total = std::min(*prompt + *completion, kMax);
  }
  std::uint64_t done = *completion;
  if (acc.replay_state) {
    std::uint64_t rest = total >= *prompt ? total - *prompt : 0;
    done = std::max(done, rest);
  }
  acc.usage = TokenUsage{static_cast<std::uint32_t>(*prompt), static_cast<std::uint32_t>(done),
                         static_cast<std::uint32_t>(total)};
}

ToolCall new_tool_call() {
  ToolCall call;
  call.id = "call_" + util::new_uuid_v4();
  call.type = "function";
  return call;
}

std::expected<void, ProviderError> apply_tool_fragment(StreamAccumulator& acc, const json& fragment,
                                                       StreamDeltas& deltas) {
  std::optional<std::string> id;
  if (const std::string* s = string_member(fragment, "id"); s && !s->empty()) id = *s;

  std::uint64_t position = 0;
  if (auto index = unsigned_member(fragment, "index", std::numeric_limits<std::uint64_t>::max())) {
    position = *index;
  } else if (id) {
    position = acc.tool_calls.size();
    for (std::size_t i = 0; i < acc.tool_calls.size(); ++i) {
      if (acc.tool_calls[i].id == *id) {
        position = i;
        break;
      }
    }
  } else if (acc.tool_calls.size() >= 2) {
    return std::unexpected(ProviderError::parse("ambiguous tool delta without index or id"));
  }
  if (position > kMaxToolIndex) return std::unexpected(ProviderError::parse("tool index too large"));

  while (acc.tool_calls.size() <= position) {
    acc.tool_calls.push_back(new_tool_call());
    acc.tool_extras.push_back(json::object());
  }
  ToolCall& call = acc.tool_calls[position];
  if (id) call.id = *id;
  if (const std::string* type = string_member(fragment, "type")) call.type = *type;
  const json* function = member(fragment, "function");
  if (function) {
    if (const std::string* name = string_member(*function, "name")) call.name = *name;
    if (const std::string* args = string_member(*function, "arguments")) call.arguments += *args;
  }
  if (acc.replay_state) {
    if (const json* extra = member(fragment, "extra_content")) {
      auto merged = merge_extra_content(acc.tool_extras[position], *extra);
      if (!merged) return std::unexpected(ProviderError::parse(std::move(merged).error()));
    }
  }
  json record = json::object();
  record["index"] = position;
  record["function"] = function ? *function : json(nullptr);
  deltas.tool_progress.push_back(std::move(record));
  return {};
}

bool is_complete_gemini_call(const ToolCall& call) {
  if (call.type != "function" || call.name.empty()) return false;
  auto args = json::parse(call.arguments, nullptr, false);
  return !args.is_discarded() && args.is_object();
}

}  // namespace

std::expected<StreamDeltas, ProviderError> apply_stream_chunk(StreamAccumulator& acc, const json& chunk) {
  const bool gemini = acc.replay_state.has_value();
  if (member(chunk, "error")) return std::unexpected(ProviderError::failure(failure_from_stream_error(chunk, gemini)));

  apply_usage(acc, chunk);

  StreamDeltas deltas;
  const json* choices = member(chunk, "choices");
  if (!choices || !choices->is_array() || choices->empty()) return deltas;
  const json& choice = (*choices)[0];

  if (const std::string* reason = string_member(choice, "finish_reason")) acc.finish_reason = *reason;

  static const json kEmpty = json::object();
  const json* delta_ptr = member(choice, "delta");
  const json& delta = delta_ptr ? *delta_ptr : kEmpty;
  const std::string* content_ptr = string_member(delta, "content");
  std::string_view content = content_ptr ? std::string_view(*content_ptr) : std::string_view();

  if (!gemini) {
    if (const std::string* r = string_member(delta, "reasoning_content")) deltas.reasoning = *r;
    deltas.content = std::string(content);
  } else {
    bool thought = false;
    if (const json* extra = member(delta, "extra_content")) {
      json copy = *extra;
      if (copy.is_object()) {
        auto g = copy.find("google");
        if (g != copy.end() && g->is_object()) {
          if (auto t = g->find("thought"); t != g->end() && t->is_boolean()) thought = t->get<bool>();
          g->erase("thought");
        }
      }
      auto merged = merge_extra_content(acc.replay_state->message_extra_content, copy);
      if (!merged) return std::unexpected(ProviderError::parse(std::move(merged).error()));
    }
    ThoughtPieces pieces = split_thought_content(acc.thought_splitter, content, thought);
    deltas.reasoning = std::move(pieces.reasoning);
    deltas.content = std::move(pieces.content);
  }

  if (const json* calls = member(delta, "tool_calls"); calls && calls->is_array()) {
    for (const json& fragment : *calls) {
      auto applied = apply_tool_fragment(acc, fragment, deltas);
      if (!applied) return std::unexpected(std::move(applied).error());
    }
  }

  acc.content += deltas.content;
  acc.reasoning += deltas.reasoning;
  return deltas;
}

StreamDeltas flush_thought_splitter(StreamAccumulator& acc) {
  StreamDeltas deltas;
  if (!acc.replay_state) return deltas;
  ThoughtPieces pieces = split_thought_tags(acc.thought_splitter, true);
  acc.content += pieces.content;
  acc.reasoning += pieces.reasoning;
  deltas.content = std::move(pieces.content);
  deltas.reasoning = std::move(pieces.reasoning);
  return deltas;
}

ChatResult finish_stream(StreamAccumulator acc) {
  if (!acc.finish_reason) {
    ProviderFailure f;
    f.kind = ProviderFailureKind::StreamIncomplete;
    f.message = "模型响应未正常结束";
    return std::unexpected(ProviderError::failure(std::move(f)));
  }

  ChatResponse response;
  if (acc.replay_state) {
    GoogleReplayState& state = *acc.replay_state;
    const std::string& reason = *acc.finish_reason;
    if (reason == "length") {
      acc.tool_calls.clear();
      acc.tool_extras.clear();
      if (!acc.content.empty()) acc.content += '\n';
      acc.content += "输出被截断，未执行本步工具。";
      acc.finish_reason = "incomplete";
    } else if (reason == "stop" || reason == "tool_calls") {
      for (const ToolCall& call : acc.tool_calls) {
        if (!is_complete_gemini_call(call)) {
          return std::unexpected(ProviderError::parse("Gemini 工具调用不完整或参数不是 JSON 对象"));
        }
      }
      if (reason == "tool_calls" && acc.tool_calls.empty()) {
        return std::unexpected(ProviderError::parse("Gemini tool_calls 终态缺少调用"));
      }
    } else {
      ProviderFailure f;
      f.kind = ProviderFailureKind::StreamIncomplete;
      f.message = "Gemini 响应未正常完成";
      return std::unexpected(ProviderError::failure(std::move(f)));
    }
    state.tool_extra_content = std::move(acc.tool_extras);
    auto checked = check_tool_signatures(state, acc.tool_calls.size());
    if (!checked) return std::unexpected(ProviderError::parse(std::move(checked).error()));
    auto encoded = encode_replay_state(state);
    if (!encoded) return std::unexpected(ProviderError::parse(std::move(encoded).error()));
    response.provider_state_json = std::move(*encoded);
  }
  response.content = std::move(acc.content);
  response.reasoning_content = std::move(acc.reasoning);
  response.tool_calls = std::move(acc.tool_calls);
  response.finish_reason = std::move(acc.finish_reason);
  response.usage = acc.usage;
  return response;
}

}  // namespace pennorak::agent
