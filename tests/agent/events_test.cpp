/*
 * Pins the exact JSON text that serialize_agent_event writes, comparing whole strings so that key
 * order, null handling and number format count as much as the values. A table holds events beside
 * their expected text, and the variant index of each serialized event is ticked off so that an
 * alternative without a row fails the test. Two further tests cover what the table leaves thin:
 * the text for each listed provider failure kind, and the escaping of control characters inside a
 * string.
 */
#include <gtest/gtest.h>

#include <limits>

#include "agent/events.h"

using namespace pennorak;
using namespace pennorak::agent;
using pennorak::tools::ClarifyQuestion;
using agent::ProviderFailureKind;

// Top-level keys come out in a fixed order, while free-form tool arguments come out sorted by key,
// because nlohmann::json keeps its objects in a sorted map. Arguments parsed as path, content, n
// with inner z, y are therefore expected as content, n with y, z, then path.
TEST(AgentEvents, EveryKindByteExact) {
  // Absent fields are not treated alike here: the empty content and tool_call_id are written as
  // null, while the last empty optional leaves no key at all in the expected message.
  MessageRecord msg{"m1", "s1", "assistant", std::nullopt, "r", std::nullopt, 4, "c", false, std::nullopt};
  ClarifyQuestion q;
  q.id = "q1";
  q.kind = "single";
  q.prompt = "Pick";
  q.options = {{"a", "A", std::nullopt}};
  q.allow_custom = true;
  // The counterpart of q with options left empty and allow_custom untouched: the options key
  // disappears from the output, whereas allow_custom is still written, as false.
  ClarifyQuestion bare;
  bare.id = "q2";
  bare.kind = "text";
  bare.prompt = "Say";

  struct Case {
    AgentEvent event;
    // Optional parts are left out, not nulled: a tool result with no changed paths has no
    // changed_paths key, and an error without code, detail or hint shows none of them. A retryable
    // flag holding false is still present and must be written. The ratio has its own rules: 1.0
    // keeps its decimal, 1e-7 keeps the short exponent form, and infinity becomes null because
    // JSON has no such number.
    const char* want;
  };
  // clang-format off
  const Case cases[] = {
    {ReasoningTokenEvent{"s1", "t1", "why"}, R"({"kind":"reasoning_token","session_id":"s1","turn_id":"t1","delta":"why"})"},
    {ContentTokenEvent{"s1", "t1", "a\nb\t\"c\"中"}, "{\"kind\":\"content_token\",\"session_id\":\"s1\",\"turn_id\":\"t1\",\"delta\":\"a\\nb\\t\\\"c\\\"中\"}"},
    {ToolCallStreamEvent{"s1", "t1", 2, "file_write", 130}, R"({"kind":"tool_call_stream","session_id":"s1","turn_id":"t1","index":2,"name":"file_write","args_chars":130})"},
    {ToolCallEvent{"s1", "t1", "call_1", "file_write", nlohmann::json::parse(R"({"path":"a","content":"b","n":{"z":1,"y":[1.5,null]}})"), "running", 0},
     R"({"kind":"tool_call","session_id":"s1","turn_id":"t1","id":"call_1","name":"file_write","args":{"content":"b","n":{"y":[1.5,null],"z":1},"path":"a"},"status":"running","index":0})"},
    {ToolResultEvent{"s1", "t1", "call_1", true, "done", 12, {}}, R"({"kind":"tool_result","session_id":"s1","turn_id":"t1","id":"call_1","ok":true,"summary":"done","duration_ms":12})"},
    {ToolResultEvent{"s1", "t1", "call_2", false, "x", -1, {"a.docx", "b/c.xlsx"}}, R"({"kind":"tool_result","session_id":"s1","turn_id":"t1","id":"call_2","ok":false,"summary":"x","duration_ms":-1,"changed_paths":["a.docx","b/c.xlsx"]})"},
    {TurnCompleteEvent{"s1", "t1"}, R"({"kind":"turn_complete","session_id":"s1","turn_id":"t1"})"},
    {TurnCancelledEvent{"s1", "t1"}, R"({"kind":"turn_cancelled","session_id":"s1","turn_id":"t1"})"},
    {TurnAwaitingUserEvent{"s1", "t1"}, R"({"kind":"turn_awaiting_user","session_id":"s1","turn_id":"t1"})"},
    {ClarifyQuestionEvent{"s1", "t1", "call_9", q}, R"({"kind":"clarify_question","session_id":"s1","turn_id":"t1","tool_call_id":"call_9","question":{"id":"q1","kind":"single","prompt":"Pick","options":[{"id":"a","label":"A"}],"allow_custom":true}})"},
    {ClarifyQuestionEvent{"s1", "t1", "call_9", bare}, R"({"kind":"clarify_question","session_id":"s1","turn_id":"t1","tool_call_id":"call_9","question":{"id":"q2","kind":"text","prompt":"Say","allow_custom":false}})"},
    {AssistantStepDoneEvent{"s1", "t1", msg}, R"({"kind":"assistant_step_done","session_id":"s1","turn_id":"t1","message":{"id":"m1","session_id":"s1","role":"assistant","content":null,"reasoning_content":"r","tool_call_id":null,"seq":4,"created_at":"c","archived":false}})"},
    {ErrorEvent{"s1", "t1", "boom", std::nullopt, std::nullopt, std::nullopt, std::nullopt}, R"({"kind":"error","session_id":"s1","turn_id":"t1","message":"boom"})"},
    {ErrorEvent{"s1", "t1", "boom", ProviderFailureKind::RateLimit, true, "429 body", "wait"}, R"({"kind":"error","session_id":"s1","turn_id":"t1","message":"boom","code":"rate_limit","retryable":true,"detail":"429 body","hint":"wait"})"},
    {ErrorEvent{"s1", "t1", "boom", std::nullopt, false, std::nullopt, std::nullopt}, R"({"kind":"error","session_id":"s1","turn_id":"t1","message":"boom","retryable":false})"},
    {ProviderRetryEvent{"s1", "t1", 1, 3, ProviderFailureKind::Server, 2000}, R"({"kind":"provider_retry","session_id":"s1","turn_id":"t1","attempt":1,"max":3,"code":"server","delay_ms":2000})"},
    {ContextUsageEvent{"s1", 500, 1000, 0.5}, R"({"kind":"context_usage","session_id":"s1","used_tokens":500,"max_tokens":1000,"ratio":0.5})"},
    {ContextUsageEvent{"s1", 1000, 1000, 1.0}, R"({"kind":"context_usage","session_id":"s1","used_tokens":1000,"max_tokens":1000,"ratio":1.0})"},
    {ContextUsageEvent{"s1", 1, 0, std::numeric_limits<double>::infinity()}, R"({"kind":"context_usage","session_id":"s1","used_tokens":1,"max_tokens":0,"ratio":null})"},
    {ContextUsageEvent{"s1", 1, 10000000, 1e-7}, R"({"kind":"context_usage","session_id":"s1","used_tokens":1,"max_tokens":10000000,"ratio":1e-7})"},
    {ContextCompactedEvent{"s1", 9000, 1200, CompactionTrigger::Manual}, R"({"kind":"context_compacted","session_id":"s1","before_tokens":9000,"after_tokens":1200,"trigger":"manual"})"},
    {ContextCompactedEvent{"s1", 9000, 1200, CompactionTrigger::Auto}, R"({"kind":"context_compacted","session_id":"s1","before_tokens":9000,"after_tokens":1200,"trigger":"auto"})"},
    {CompactionStartedEvent{"s1", CompactionTrigger::Manual}, R"({"kind":"compaction_started","session_id":"s1","trigger":"manual"})"},
    {SessionTitleUpdatedEvent{"s1", "新标题"}, R"({"kind":"session_title_updated","session_id":"s1","title":"新标题"})"},
  };
  // clang-format on
  std::vector<bool> seen(std::variant_size_v<AgentEvent>);
  for (const auto& c : cases) {
    // Puts the expected text into any failure message from this pass, which tells the rows apart
    // in a loop where they share one source line.
    SCOPED_TRACE(c.want);
    EXPECT_EQ(serialize_agent_event(c.event), c.want);
    // The variant index identifies the event type, so several rows for one type, such as the four
    // context usage rows, tick the same slot.
    seen[c.event.index()] = true;
  }
  // The vector is sized from the variant itself, so adding an alternative to AgentEvent fails here
  // until the table gets a row for it.
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "kind " << i << " untested";
}

TEST(AgentEvents, FailureKindNames) {
  // Position is meaning in this list: entry i must be the text for the enumerator with value i,
  // counting from zero. Inserting or reordering enumerators shifts the pairs, so the list has to
  // change in step with the enum.
  const char* names[] = {"auth",   "rate_limit", "bad_request", "payload_too_large", "context_length",
                         "server", "network",    "timeout",     "stream_error",      "stream_incomplete"};
  for (std::size_t i = 0; i < std::size(names); ++i) {
    // The cast turns the list position into a failure kind; for example i = 1 must serialize as
    // rate_limit. The other fields are fixed filler, so only the code differs between passes.
    ProviderRetryEvent e{"s", "t", 1, 2, static_cast<ProviderFailureKind>(i), 5};
    EXPECT_EQ(serialize_agent_event(e),
              std::string(R"({"kind":"provider_retry","session_id":"s","turn_id":"t","attempt":1,"max":2,"code":")") +
                  names[i] + R"(","delay_ms":5})");
  }
}

TEST(AgentEvents, ControlCharactersInText) {
  // The explicit length of 7 counts \b, \f, \r, \x01, \x1f, the slash and one backslash. The slash
  // also ends the hex escape before it, since it is no hex digit.
  ContentTokenEvent e{"s", "t", std::string("\b\f\r\x01\x1f/\\", 7)};
  // In this raw string the backslashes are literal output. Backspace, form feed and carriage
  // return use their short escapes, other control bytes use four hex digits, the backslash is
  // doubled and the slash stays as it is.
  EXPECT_EQ(serialize_agent_event(e),
            R"({"kind":"content_token","session_id":"s","turn_id":"t","delta":"\b\f\r\u0001\u001f/\\"})");
}
