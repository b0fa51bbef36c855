/*
 * Turns Gemini's stream deltas into separate reasoning and answer text and gathers the metadata
 * needed to replay the answer. apply_delta_text merges a delta's metadata and passes its text to
 * the splitter, while apply_tool_fragment merges metadata per tool call. flush gives out text
 * still held back, and finish judges the finish reason, checks the calls and puts the encoded
 * state into the response. The splitter and replay state live in GeminiStream, so each stream
 * needs its own accumulator.
 */
#include "agent/provider/gemini/stream.h"

#include <algorithm>

#include "agent/provider/gemini/failure.h"
#include "agent/provider/gemini/replay.h"

namespace pennorak::agent {
namespace {

constexpr std::string_view kOpen = "<thought>";
constexpr std::string_view kClose = "</thought>";

bool is_proper_prefix_of(std::string_view text, std::string_view tag) {
  return text.size() < tag.size() && tag.starts_with(text);
}

}  // namespace

ThoughtPieces split_thought_content(ThoughtSplitter& splitter, std::string_view piece, bool thought) {
  bool scan = thought;
  // A flagged delta before any text starts a thought even without an opening tag. Later the flag
  // alone does not switch sides; the tags do.
  if (!splitter.started && thought) {
    splitter.in_thought = true;
  }
  if (!piece.empty()) splitter.started = true;
  // Unflagged text outside a thought passes through unscanned. A non-empty buffer rules this out,
  // because the piece may complete a tag held back earlier.
  if (!scan && !splitter.in_thought && splitter.buffer.empty()) return {"", std::string(piece)};
  splitter.buffer.append(piece);
  return split_thought_tags(splitter, false);
}

ThoughtPieces split_thought_tags(ThoughtSplitter& splitter, bool final) {
  ThoughtPieces out;
  std::string& buf = splitter.buffer;
  while (!buf.empty()) {
    std::string_view view(buf);
    if (view.starts_with(kOpen)) {
      buf.erase(0, kOpen.size());
      splitter.in_thought = true;
      continue;
    }
    if (view.starts_with(kClose)) {
      splitter.in_thought = false;
      // view points into buf, so the text must be copied out before buf is cleared.
      out.content.append(view.substr(kClose.size()));
      buf.clear();
      break;
    }
    // Example: "c</tho" inside a thought gives out "c" and holds "</tho"; the next piece "ught>Hi"
    // completes the tag, and "Hi" becomes content.
    if (!final && (is_proper_prefix_of(view, kOpen) || is_proper_prefix_of(view, kClose))) break;
    std::size_t lt = view.find('<');
    // A '<' at the front that begins no tag is taken alone, so the loop moves on: "a<b" goes out
    // as "a", "<" and "b".
    std::size_t take = lt == std::string_view::npos ? view.size() : (lt == 0 ? 1 : lt);
    (splitter.in_thought ? out.reasoning : out.content).append(view.substr(0, take));
    buf.erase(0, take);
  }
  return out;
}

namespace {

using nlohmann::json;

const json* member(const json& obj, const char* name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

bool is_complete_call(const ToolCall& call) {
  if (call.type != "function" || call.name.empty()) return false;
  // With exceptions off, empty or cut-off arguments come back as discarded and make the call
  // incomplete.
  auto args = json::parse(call.arguments, nullptr, false);
  return !args.is_discarded() && args.is_object();
}

class GeminiStream final : public StreamDialect {
 public:
  explicit GeminiStream(std::string_view api_model) : replay_(new_google_replay_state(api_model)) {}

  ProviderFailure stream_error(const json& chunk) const override { return gemini_stream_failure(chunk); }

  // Gemini leaves thinking out of the completion figure; the total has it.
  std::uint64_t completion_tokens(std::uint64_t prompt, std::uint64_t completion,
                                  std::uint64_t total) const override {
    // Example: prompt 100, completion 20 and total 170 give 70. A total below the prompt counts as
    // 0, since the unsigned subtraction would wrap.
    std::uint64_t rest = total >= prompt ? total - prompt : 0;
    return std::max(completion, rest);
  }

  std::expected<void, ProviderError> apply_tool_fragment(StreamAccumulator& acc, std::size_t position,
                                                         const json& fragment) override {
    if (const json* extra = member(fragment, "extra_content")) {
      auto merged = merge_extra_content(acc.tool_extras[position], *extra);
      if (!merged) return std::unexpected(ProviderError::parse(std::move(merged).error()));
    }
    return {};
  }

  std::expected<void, ProviderError> apply_delta_text(const json& delta, std::string_view content,
                                                      StreamDeltas& deltas) override {
    bool thought = false;
    if (const json* extra = member(delta, "extra_content")) {
      json copy = *extra;
      if (copy.is_object()) {
        auto g = copy.find("google");
        if (g != copy.end() && g->is_object()) {
          if (auto t = g->find("thought"); t != g->end() && t->is_boolean()) thought = t->get<bool>();
          // The flag may be true in one delta and false in a later one, which the merge would
          // report as a conflict. It is removed from a copy because delta is const.
          g->erase("thought");
        }
      }
      auto merged = merge_extra_content(replay_.message_extra_content, copy);
      if (!merged) return std::unexpected(ProviderError::parse(std::move(merged).error()));
    }
    ThoughtPieces pieces = split_thought_content(splitter_, content, thought);
    deltas.reasoning = std::move(pieces.reasoning);
    deltas.content = std::move(pieces.content);
    return {};
  }

  StreamDeltas flush() override {
    ThoughtPieces pieces = split_thought_tags(splitter_, true);
    StreamDeltas deltas;
    deltas.content = std::move(pieces.content);
    deltas.reasoning = std::move(pieces.reasoning);
    return deltas;
  }

  std::expected<void, ProviderError> finish(StreamAccumulator& acc, ChatResponse& response) override {
    // finish_reason must be set by now, since it is read without a test.
    const std::string& reason = *acc.finish_reason;
    if (reason == "length") {
      // A cut answer may hold half a tool call, so the calls and their metadata are dropped
      // together; the count check below then compares 0 with 0.
      acc.tool_calls.clear();
      acc.tool_extras.clear();
      if (!acc.content.empty()) acc.content += '\n';
      acc.content += "输出被截断，未执行本步工具。";
      acc.finish_reason = "incomplete";
    } else if (reason == "stop" || reason == "tool_calls") {
      for (const ToolCall& call : acc.tool_calls) {
        if (!is_complete_call(call)) {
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
    replay_.tool_extra_content = std::move(acc.tool_extras);
    auto checked = check_tool_signatures(replay_, acc.tool_calls.size());
    if (!checked) return std::unexpected(ProviderError::parse(std::move(checked).error()));
    // The state is stored for answers without tool calls too, which keeps their message metadata.
    auto encoded = encode_replay_state(replay_);
    if (!encoded) return std::unexpected(ProviderError::parse(std::move(encoded).error()));
    response.provider_state_json = std::move(*encoded);
    return {};
  }

 private:
  GoogleReplayState replay_;
  ThoughtSplitter splitter_;
};

}  // namespace

StreamAccumulator new_gemini_accumulator(std::string_view api_model) {
  StreamAccumulator acc;
  acc.dialect = std::make_unique<GeminiStream>(api_model);
  return acc;
}

}  // namespace pennorak::agent
