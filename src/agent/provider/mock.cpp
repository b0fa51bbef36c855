/*
 * Plays a scripted model. mock_stream_chat sends a fixed reasoning event, then tries its rows from
 * top to bottom until one returns an answer. The rows look at tool results first, then at words in
 * the newest user message, and ask for a tool only if the request offers it. Text goes to the sink
 * as events, while build_mock_response makes the returned response with estimated token counts.
 * MockProvider only adds its configured delay.
 */
#include "agent/provider/mock.h"

#include "agent/compaction.h"

#include <algorithm>
#include <limits>
#include <thread>

#include "util/json_write.h"
#include "util/unicode.h"

namespace pennorak::agent {
namespace {

using nlohmann::json;

constexpr std::string_view kOpeningReasoning = "分析用户请求并决定是否调用工具…";
constexpr std::string_view kSlowPieces[] = {"执行", "慢", "工具", "中", "…"};

std::string_view content_of(const ChatMessage& m) {
  // The view points into the message, which must outlive it; missing content reads as empty.
  return m.content ? std::string_view(*m.content) : std::string_view{};
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

ToolCall mock_call(std::string id, std::string name, const json& args) {
  return ToolCall{std::move(id), "function", std::move(name), util::to_json_text(args)};
}

json path_args(std::string_view path) { return json{{"path", path}}; }

ToolCall fs_list_call(std::string id) { return mock_call(std::move(id), "fs_list", path_args(".")); }
ToolCall clarify_call() { return mock_call("call_mock_clarify_1", "clarify_ask", mock_clarify_question()); }

// Row 1 and 2 look at every message of the conversation, newest first,
// earlier turns included.
bool some_tool_message(const std::vector<ChatMessage>& messages, bool (*test)(std::string_view)) {
  return std::any_of(messages.rbegin(), messages.rend(),
                     [&](const ChatMessage& m) { return m.role == "tool" && test(content_of(m)); });
}
bool is_clarify_answer(std::string_view text) { return contains(text, "question_id"); }
bool is_clarify_cancel(std::string_view text) { return contains(text, "\"cancelled\"") && contains(text, "true"); }

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  // The sum is made in 64 bits and then capped, so 4294967295 plus 1 stays 4294967295 instead of
  // becoming 0.
  std::uint64_t sum = std::uint64_t{a} + b;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

// The tool call and its event both take the question from here, so they show the same options.
json mock_clarify_question() {
  json options = json::array();
  for (auto [id, label] : {std::pair{"docx", "Word 文档"}, std::pair{"pptx", "PPT 演示"},
                           std::pair{"xlsx", "Excel 表格"}, std::pair{"html-report", "HTML 报告"}})
    options.push_back({{"id", id}, {"label", label}});
  return json{{"allow_custom", true},
              {"id", "mock_doc_type"},
              {"kind", "single"},
              {"options", std::move(options)},
              {"prompt", "你想创建哪类文档？"}};
}

ChatResponse build_mock_response(const std::vector<ChatMessage>& messages, std::string content,
                                 const std::string& reasoning, std::vector<ToolCall> tool_calls) {
  std::uint32_t prompt = 0;
  for (const auto& m : messages) {
    prompt = saturating_add(prompt, estimate_tokens(content_of(m)));
    prompt = saturating_add(prompt, estimate_tokens(m.reasoning_content.value_or("")));
    if (m.tool_calls)
      for (const auto& c : *m.tool_calls)
        prompt = saturating_add(saturating_add(prompt, estimate_tokens(c.name)), estimate_tokens(c.arguments));
  }
  // Counted before content is moved below. Tool calls add nothing to the completion figure.
  std::uint32_t completion = saturating_add(estimate_tokens(content), estimate_tokens(reasoning));
  ChatResponse r;
  // tool_calls has to be tested before it is moved into r.
  r.finish_reason = tool_calls.empty() ? "stop" : "tool_calls";
  r.content = std::move(content);
  r.reasoning_content = reasoning;
  r.tool_calls = std::move(tool_calls);
  r.usage = TokenUsage{prompt, completion, saturating_add(prompt, completion)};
  return r;
}

ChatResult mock_stream_chat(ChatRequest request, const EventSink& sink, std::chrono::milliseconds slow_piece_delay) {
  const std::string session_id = request.session_id;
  const std::string turn_id = request.turn_id;
  const auto& messages = request.messages;

  std::string search;
  // Searching backwards finds the newest user message. With none, search stays empty and the
  // closing reply quotes nothing.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role == "user") {
      search = std::string(content_of(*it));
      break;
    }
  }
  const std::string lower = util::to_lower_full(search);
  // These are plain substring tests: "LIST" matches through lower, and so does "listen".
  const bool asks_clarify = contains(search, "澄清") || contains(lower, "clarify");
  const bool asks_list = contains(search, "列出") || contains(lower, "list");
  auto offered = [&](std::string_view name) {
    return std::any_of(request.tools.begin(), request.tools.end(), [&](const ToolDefinition& t) { return t.name == name; });
  };
  auto content_event = [&](std::string delta) {
    sink(ContentTokenEvent{session_id, turn_id, std::move(delta)});
  };
  // answer sends no events, so a row that returns text must stream it itself.
  auto answer = [&](std::string content, std::string_view reasoning, std::vector<ToolCall> calls) -> ChatResult {
    return build_mock_response(messages, std::move(content), std::string(reasoning), std::move(calls));
  };

  sink(ReasoningTokenEvent{session_id, turn_id, std::string(kOpeningReasoning)});

  // Tool results come before the keywords: the user's "clarify" is still the newest user text once
  // the answer arrives, and testing it first would ask the same question again. A result that
  // passes both tests counts as an answer.
  if (some_tool_message(messages, is_clarify_answer)) {
    std::string content = "Mock 回复：已收到澄清答案，继续完成任务。";
    content_event(content);
    return answer(std::move(content), "收到 clarify tool result 后继续回答。", {});
  }
  if (some_tool_message(messages, is_clarify_cancel)) {
    std::string content = "Mock 回复：澄清已取消。";
    content_event(content);
    return answer(std::move(content), "收到 clarify 取消后继续回答。", {});
  }
  if (contains(search, "慢工具")) {
    for (std::string_view piece : kSlowPieces) {
      // The check comes before each wait, so a call that is already cancelled streams no piece. A
      // full run has five waits, about 400 ms at the default delay.
      if (request.cancel && request.cancel->is_cancelled()) return std::unexpected(ProviderError::cancelled());
      // The wait wakes at once on a cancel; the next check then ends the call.
      if (request.cancel)
        request.cancel->wait_for(slow_piece_delay);
      else
        std::this_thread::sleep_for(slow_piece_delay);
      content_event(std::string(piece));
    }
    // Without fs_list the later rows get their turn.
    if (offered("fs_list")) return answer("", "慢工具场景。", {fs_list_call("call_mock_slow_1")});
  }
  // Must stay above the general rows: the phrase contains both 澄清 and 列出, so the row for both
  // words would match it and return the calls in the opposite order.
  if (contains(search, "先澄清再列出") && offered("clarify_ask") && offered("fs_list"))
    return answer("", "先澄清，同时也返回后续目录读取调用。", {clarify_call(), fs_list_call("call_mock_fs_1")});
  // Also has to precede the plain clarify row, since this phrase contains 澄清 and would there give
  // only the question, without the two reads.
  if (contains(search, "读取PDF并澄清") && offered("clarify_ask") && offered("pdf_read"))
    return answer("", "先读取两个 PDF，再澄清文档类型。",
                  {mock_call("call_mock_pdf_1", "pdf_read", path_args("a.pdf")),
                   mock_call("call_mock_pdf_2", "pdf_read", path_args("b.pdf")), clarify_call()});
  if (asks_clarify && asks_list && offered("clarify_ask") && offered("fs_list"))
    return answer("", "先查看目录，同时向用户澄清文档类型。", {fs_list_call("call_mock_fs_1"), clarify_call()});
  if (asks_clarify && offered("clarify_ask")) {
    // The id and arguments repeat those of the returned call, so the event and the call can be
    // matched.
    sink(ToolCallEvent{session_id, turn_id, "call_mock_clarify_1", "clarify_ask", mock_clarify_question(), "running", 0});
    return answer("", "需要向用户澄清文档类型。", {clarify_call()});
  }
  if (asks_list && offered("fs_list")) {
    sink(ToolCallEvent{session_id, turn_id, "call_mock_1", "fs_list", path_args("."), "running", 0});
    return answer("", "需要列出目录内容。", {fs_list_call("call_mock_1")});
  }

  std::string content = "Mock 回复：已收到「" + search + "」。你可以试试发送「列出目录」触发工具调用。";
  std::size_t start = 0;
  // Each piece runs up to and including the next space, so the pieces joined give content exactly:
  // "a b" becomes "a " and "b". Cutting after an ASCII space cannot split a UTF-8 character.
  while (start < content.size()) {
    std::size_t space = content.find(' ', start);
    std::size_t end = space == std::string::npos ? content.size() : space + 1;
    content_event(content.substr(start, end - start));
    start = end;
  }
  return answer(std::move(content), "直接回答。", {});
}

ChatResult MockProvider::stream_chat(ChatRequest request, std::optional<std::string> /*api_key*/,
                                     const EventSink& sink) const {
  return mock_stream_chat(std::move(request), sink, slow_piece_delay_);
}

}  // namespace pennorak::agent
