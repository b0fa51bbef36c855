// The scripted mock provider: its nine rows, the events it sends and the
// slow step that a cancel ends.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "agent/provider/mock.h"
#include "agent/compaction.h"
#include "util/json_write.h"
#include "chat_builders.h"

namespace pennorak::agent {
namespace {

using nlohmann::json;
using test::msg;
using namespace std::chrono_literals;

// Flattens events to text lines so that a whole sequence can be compared at once. Event kinds
// without a branch below leave no line, but their session and turn ids are still checked.
struct Recorded {
  std::vector<std::string> lines;  // "kind:payload"
  // The returned function captures this, so the Recorded object must stay in place for as long as
  // the sink is used.
  EventSink sink() {
    return [this](StreamEvent e) {
      std::visit(
          [&](auto& ev) {
            using T = std::decay_t<decltype(ev)>;
            EXPECT_EQ(ev.session_id, "s");
            EXPECT_EQ(ev.turn_id, "t");
            // The tests on T have to be if constexpr: the branches use members that not every
            // event type has, and only discarded branches escape compilation.
            if constexpr (std::is_same_v<T, ReasoningTokenEvent>) lines.push_back("reasoning:" + ev.delta);
            if constexpr (std::is_same_v<T, ContentTokenEvent>) lines.push_back("content:" + ev.delta);
            if constexpr (std::is_same_v<T, ToolCallEvent>)
              lines.push_back("tool_call:" + ev.id + " " + ev.name + " " + util::to_json_text(ev.args) + " " + ev.status +
                              " " + std::to_string(ev.index));
            if constexpr (std::is_same_v<T, ToolCallStreamEvent>) lines.push_back("tool_call_stream");
          },
          e);
    };
  }
};

// Uses the same "s" and "t" ids that Recorded checks for. The tools differ only by name, with no
// description and an empty schema, since the name is what the cases vary.
ChatRequest request_for(std::string text, std::vector<std::string> tools) {
  ChatRequest r;
  r.session_id = "s";
  r.turn_id = "t";
  r.messages = {msg("user", std::move(text))};
  for (auto& t : tools) r.tools.push_back({t, "", json::object(), false});
  return r;
}

std::vector<std::string> call_ids(const ChatResponse& r) {
  std::vector<std::string> ids;
  for (const auto& c : r.tool_calls) ids.push_back(c.id);
  return ids;
}

// Sent first whichever row is chosen, and even when the request was cancelled beforehand.
const std::string kOpening = "reasoning:分析用户请求并决定是否调用工具…";
// Keys are in alphabetical order because this is compared as text, both with the arguments of the
// tool call and with the event's args written back to JSON.
const std::string kQuestion =
    R"({"allow_custom":true,"id":"mock_doc_type","kind":"single","options":[{"id":"docx","label":"Word 文档"},)"
    R"({"id":"pptx","label":"PPT 演示"},{"id":"xlsx","label":"Excel 表格"},{"id":"html-report","label":"HTML 报告"}],)"
    R"("prompt":"你想创建哪类文档？"})";

TEST(MockProvider, ChoosesTheScriptedRow) {
  struct Case {
    std::string text;
    std::vector<std::string> tools;
    std::vector<std::string> ids;
    std::string reasoning;
    std::vector<std::string> events_after_opening;
  };
  const std::vector<std::string> both = {"clarify_ask", "fs_list"};
  // A row needs its phrase and its tools: the first text gives two calls with both tools, but only
  // the clarify call when fs_list is missing. "PLEASE CLARIFY" shows that case is ignored there,
  // and "playlist" matches because it contains "list". Rows with several calls send no tool_call
  // event, while these single-call rows send one. The default reply is cut after each space, so
  // "hi there" gives three pieces.
  const Case cases[] = {
      {"先澄清再列出", both, {"call_mock_clarify_1", "call_mock_fs_1"}, "先澄清，同时也返回后续目录读取调用。", {}},
      {"先澄清再列出", {"clarify_ask"}, {"call_mock_clarify_1"}, "需要向用户澄清文档类型。",
       {"tool_call:call_mock_clarify_1 clarify_ask " + kQuestion + " running 0"}},
      {"读取PDF并澄清", {"clarify_ask", "pdf_read"}, {"call_mock_pdf_1", "call_mock_pdf_2", "call_mock_clarify_1"},
       "先读取两个 PDF，再澄清文档类型。", {}},
      // Lower-case "pdf" misses the phrase but still asks to clarify.
      {"读取pdf并澄清", {"clarify_ask", "pdf_read"}, {"call_mock_clarify_1"}, "需要向用户澄清文档类型。",
       {"tool_call:call_mock_clarify_1 clarify_ask " + kQuestion + " running 0"}},
      {"请列出并澄清", both, {"call_mock_fs_1", "call_mock_clarify_1"}, "先查看目录，同时向用户澄清文档类型。", {}},
      {"PLEASE CLARIFY", {"clarify_ask"}, {"call_mock_clarify_1"}, "需要向用户澄清文档类型。",
       {"tool_call:call_mock_clarify_1 clarify_ask " + kQuestion + " running 0"}},
      {"列出目录", {"fs_list"}, {"call_mock_1"}, "需要列出目录内容。",
       {R"(tool_call:call_mock_1 fs_list {"path":"."} running 0)"}},
      {"playlist", {"fs_list"}, {"call_mock_1"}, "需要列出目录内容。",
       {R"(tool_call:call_mock_1 fs_list {"path":"."} running 0)"}},
      {"列出目录", {}, {}, "直接回答。",
       {"content:Mock ", "content:回复：已收到「列出目录」。你可以试试发送「列出目录」触发工具调用。"}},
      {"hi there", {}, {}, "直接回答。",
       {"content:Mock ", "content:回复：已收到「hi ", "content:there」。你可以试试发送「列出目录」触发工具调用。"}},
  };
  for (const auto& c : cases) {
    Recorded rec;
    auto result = mock_stream_chat(request_for(c.text, c.tools), rec.sink(), 0ms);
    ASSERT_TRUE(result) << c.text;
    EXPECT_EQ(call_ids(*result), c.ids) << c.text;
    EXPECT_EQ(result->reasoning_content, c.reasoning) << c.text;
    // The finish reason follows from whether the row returned calls.
    EXPECT_EQ(result->finish_reason, c.ids.empty() ? "stop" : "tool_calls") << c.text;
    std::vector<std::string> expected = {kOpening};
    expected.insert(expected.end(), c.events_after_opening.begin(), c.events_after_opening.end());
    // Comparing the full list also catches extra events and a wrong order, not just missing ones.
    EXPECT_EQ(rec.lines, expected) << c.text;
  }
}

TEST(MockProvider, DefaultReplyAndUsageForHi) {
  Recorded rec;
  auto r = mock_stream_chat(request_for("hi", {}), rec.sink(), 0ms);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->content, "Mock 回复：已收到「hi」。你可以试试发送「列出目录」触发工具调用。");
  // The total is the sum of the other two counts: 1 + 10 = 11.
  EXPECT_EQ(r->usage, (TokenUsage{1, 10, 11}));
  EXPECT_FALSE(r->provider_state_json);
}

TEST(MockProvider, ToolCallArgumentsText) {
  Recorded rec;
  auto r = mock_stream_chat(request_for("读取PDF并澄清", {"clarify_ask", "pdf_read"}), rec.sink(), 0ms);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->tool_calls[0].arguments, R"({"path":"a.pdf"})");
  EXPECT_EQ(r->tool_calls[0].name, "pdf_read");
  EXPECT_EQ(r->tool_calls[2].arguments, kQuestion);
  // size() counts UTF-8 bytes, so each Chinese character in the question adds three.
  EXPECT_EQ(r->tool_calls[2].arguments.size(), 260u);
  EXPECT_EQ(r->tool_calls[2].type, "function");
}

TEST(MockProvider, ToolResultsInTheHistoryWin) {
  struct Case {
    std::optional<std::string> tool_content;
    std::string content;
  };
  // The first two rows are recognised by their JSON content. The third contains the word
  // "cancelled" but is not JSON, so it is passed over just like a message without content, and the
  // default reply follows.
  const Case cases[] = {
      {R"({"question_id":"mock_doc_type","display_text":"x"})", "Mock 回复：已收到澄清答案，继续完成任务。"},
      {R"({"cancelled":true})", "Mock 回复：澄清已取消。"},
      {"cancelled true", "Mock 回复：已收到「列出目录」。你可以试试发送「列出目录」触发工具调用。"},
      {std::nullopt, "Mock 回复：已收到「列出目录」。你可以试试发送「列出目录」触发工具调用。"},
  };
  for (const auto& c : cases) {
    // No tools are offered, so a history that is not recognised ends in the default reply instead
    // of a call to fs_list.
    ChatRequest r = request_for("列出目录", {});
    r.messages.push_back(msg("tool", c.tool_content));
    Recorded rec;
    auto result = mock_stream_chat(std::move(r), rec.sink(), 0ms);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->content, c.content);
  }
}

// The whole conversation counts: a cancelled call of an earlier turn
// answers the next turn's slow request as a cancelled question.
TEST(MockProvider, ToolResultsOfEarlierTurnsCount) {
  ChatRequest r = request_for("慢工具", {"fs_list"});
  r.messages.push_back(msg("tool", std::string(R"({"cancelled":true})")));
  // This newer message matches the slow row and fs_list is offered, so only the older tool result
  // can explain the answer without calls.
  r.messages.push_back(msg("user", std::string("慢工具")));
  Recorded rec;
  auto result = mock_stream_chat(std::move(r), rec.sink(), 0ms);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->content, "Mock 回复：澄清已取消。");
  EXPECT_TRUE(result->tool_calls.empty());
}

TEST(MockProvider, SearchTextIsTheLastUserMessageOnly) {
  // This older text would trigger the directory call. The search must not fall back to it when the
  // newest user message is empty, so the reply quotes nothing between the brackets.
  ChatRequest r = request_for("列出", {"fs_list"});
  r.messages.push_back(msg("user"));  // the newest user message has no content
  Recorded rec;
  auto result = mock_stream_chat(std::move(r), rec.sink(), 0ms);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->content, "Mock 回复：已收到「」。你可以试试发送「列出目录」触发工具调用。");
}

TEST(MockProvider, SlowToolStreamsFivePieces) {
  const std::vector<std::string> pieces = {"content:执行", "content:慢", "content:工具", "content:中", "content:…"};
  Recorded rec;
  auto r = mock_stream_chat(request_for("慢工具", {"fs_list"}), rec.sink(), 1ms);
  ASSERT_TRUE(r);
  EXPECT_EQ(call_ids(*r), std::vector<std::string>{"call_mock_slow_1"});
  // The pieces go out only as events: the text the user saw is not part of the returned content.
  EXPECT_EQ(r->content, "");
  EXPECT_EQ(r->reasoning_content, "慢工具场景。");
  std::vector<std::string> expected = {kOpening};
  expected.insert(expected.end(), pieces.begin(), pieces.end());
  EXPECT_EQ(rec.lines, expected);

  // Without fs_list the pieces stay sent and the default reply follows.
  Recorded rec2;
  auto d = mock_stream_chat(request_for("慢工具", {}), rec2.sink(), 1ms);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->content, "Mock 回复：已收到「慢工具」。你可以试试发送「列出目录」触发工具调用。");
  // One opening, five slow pieces and two pieces of the default reply make eight; the reply
  // therefore starts at index 6. It has two pieces because "慢工具" adds no space to cut at.
  ASSERT_EQ(rec2.lines.size(), 8u);
  EXPECT_EQ(rec2.lines[6], "content:Mock ");
}

TEST(MockProvider, CancelEndsTheSlowStep) {
  // Already set: only the opening event.
  ChatRequest r = request_for("慢工具", {"fs_list"});
  r.cancel = util::new_cancel_flag();
  r.cancel->cancel();
  Recorded rec;
  auto result = MockProvider().stream_chat(std::move(r), std::nullopt, rec.sink());
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_cancelled());
  EXPECT_EQ(rec.lines, std::vector<std::string>{kOpening});

  // Set from another thread during the first (long) wait: the wait wakes
  // at once, the piece it was waiting for goes out, the next check ends it.
  ChatRequest slow = request_for("慢工具", {"fs_list"});
  slow.cancel = util::new_cancel_flag();
  // Copied before the request is moved into the call; the thread then holds its own share of the
  // flag.
  auto flag = slow.cancel;
  Recorded rec2;
  std::jthread canceller([flag] {
    std::this_thread::sleep_for(20ms);
    flag->cancel();
  });
  // The pause is an hour: only the cancel can have ended it.
  auto cancelled = MockProvider(std::chrono::hours(1)).stream_chat(std::move(slow), "key", rec2.sink());
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is_cancelled());
  // Exactly one piece is expected: none would mean that the cancel suppressed the pending piece,
  // two that the check after it was missed.
  EXPECT_EQ(rec2.lines, (std::vector<std::string>{kOpening, "content:执行"}));
}

// The estimate is characters divided by four, rounded down, but at least 1 for text that is not
// empty: 7 gives 1 and 8 gives 2. Nine Chinese characters give 2, although their 27 bytes would
// give 6.
TEST(MockProvider, TokenEstimate) {
  EXPECT_EQ(estimate_tokens(""), 0u);
  EXPECT_EQ(estimate_tokens("a"), 1u);
  EXPECT_EQ(estimate_tokens("abcdefg"), 1u);
  EXPECT_EQ(estimate_tokens("abcdefgh"), 2u);
  EXPECT_EQ(estimate_tokens("一二三四五六七八九"), 2u);
}

}  // namespace
}  // namespace pennorak::agent
