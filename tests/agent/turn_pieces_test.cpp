// The small rules of a turn: argument errors for the model, retry delays,
// failure texts and token estimates.
#include <gtest/gtest.h>

#include "agent/compaction.h"
#include "agent/failure_report.h"
#include "agent/provider_retry.h"
#include "agent/tool_args.h"

using namespace pennorak::agent;
using nlohmann::json;

// The whole text must be one JSON value, with white space allowed around it. A bare 5 passes,
// since the shape is not checked here, while a stray x after a complete object fails the parse and
// is not trimmed away.
TEST(ToolArgs, ParsesOneValueAndNeverRepairs) {
  EXPECT_EQ(*parse_tool_arguments("fs_read", " {\"path\":\"a\"}\n"), json({{"path", "a"}}));
  EXPECT_EQ(*parse_tool_arguments("fs_read", "5"), json(5));
  auto stray = parse_tool_arguments("fs_read", R"({"path":"a"}x)");
  ASSERT_FALSE(stray);
  EXPECT_EQ(stray.error()["error"], "invalid tool arguments JSON");
  EXPECT_EQ(stray.error()["hint"], "Ensure tool arguments are valid JSON.");
  auto empty = parse_tool_arguments("skill_run", "");
  ASSERT_FALSE(empty);
  // Pins the hint by its length in bytes, so a change of wording has to be made here as well. It
  // is a different hint from the short one expected for fs_read above.
  EXPECT_EQ(empty.error()["hint"].get<std::string>().size(), 228u);
  EXPECT_TRUE(empty.error().contains("line"));
}

TEST(ToolArgs, SnippetIsAWindowAroundTheError) {
  // The opening quote is at index 0, the letters fill 1 to 498, and the invalid escape starts at
  // index 499. The string is also never closed, but the parser stops at the escape first.
  std::string text = "\"" + std::string(498, 'a') + "\\q" + std::string(1499, 'b');  // bad escape near column 500
  auto e = parse_tool_arguments("fs_read", text);
  ASSERT_FALSE(e);
  // The reported column counts from 1, so one is taken off to get an index into the text. The
  // window is 120 bytes long and starts 60 before that index.
  std::size_t c = e.error()["column"].get<std::size_t>() - 1;
  std::string snippet = e.error()["snippet"];
  EXPECT_EQ(snippet, text.substr(c - 60, 120));
  EXPECT_EQ(clip_snippet(std::string(121, 'x')), std::string(120, 'x') + "...");
  // An error past the last line feed shows the whole text, not an empty line.
  for (std::string cut : {"{\"a\":1\n", "{\"a\":1\r\n"}) {
    auto at_end = parse_tool_arguments("fs_read", cut);
    ASSERT_FALSE(at_end);
    EXPECT_EQ(at_end.error()["snippet"], cut) << at_end.error();
  }
}

// A truncated reply does not spoil every call in it: the first call's arguments still parse, so it
// stays free of errors. The call with no name is dropped.
TEST(ToolArgs, TruncatedReplyMarksOnlyFailingCalls) {
  std::vector<ToolCall> calls{{"a", "function", "fs_read", R"({"path":"x"})"},
                              {"", "function", "", "{}"},
                              {"b", "function", "skill_run", "{\"co"}};
  auto prepared = prepare_tool_calls(calls, true);
  ASSERT_EQ(prepared.size(), 2u);
  EXPECT_FALSE(prepared[0].args_error);
  // Keeps the position in the original list, 2, although the dropped call makes this the second
  // prepared entry.
  EXPECT_EQ(prepared[1].stream_index, 2u);
  // The unparsable text is replaced by an empty object; only its length survives, 4 characters for
  // the cut-off argument text.
  EXPECT_EQ(prepared[1].args, json::object());
  EXPECT_EQ((*prepared[1].args_error)["error"], "tool call truncated");
  EXPECT_EQ((*prepared[1].args_error)["received_argument_chars"], 4);
  EXPECT_EQ((*prepared[1].args_error)["hint"].get<std::string>().size(), 275u);
}

// Without a given delay the wait triples with each attempt, from 1000 to 3000 to 9000 ms, and the
// next step of 27000 is held at 10000.
TEST(ModelCall, RetryDelaysGrowAndStayCapped) {
  RetryPolicy p;
  EXPECT_EQ(retry_delay_ms(p, 0, std::nullopt), 1000u);
  EXPECT_EQ(retry_delay_ms(p, 1, std::nullopt), 3000u);
  EXPECT_EQ(retry_delay_ms(p, 2, std::nullopt), 9000u);
  EXPECT_EQ(retry_delay_ms(p, 3, std::nullopt), 10000u);
  // Three to the power of 60 does not fit in 64 bits, so this guards against an overflow that
  // would wrap to some short delay.
  EXPECT_EQ(retry_delay_ms(p, 60, std::nullopt), 10000u);
  // A given delay replaces the computed one, even when shorter, but remains under the same cap:
  // 30000 becomes 10000 and 250 stays.
  EXPECT_EQ(retry_delay_ms(p, 0, 30000), 10000u);
  EXPECT_EQ(retry_delay_ms(p, 0, 250), 250u);
  for (auto k : {ProviderFailureKind::RateLimit, ProviderFailureKind::Server, ProviderFailureKind::Network,
                 ProviderFailureKind::Timeout, ProviderFailureKind::StreamIncomplete}) {
    EXPECT_TRUE(is_retryable_kind(k));
    EXPECT_TRUE(failure_text(k).retryable);  // the page's flag matches what is retried
  }
  for (auto k : {ProviderFailureKind::Auth, ProviderFailureKind::BadRequest, ProviderFailureKind::PayloadTooLarge,
                 ProviderFailureKind::ContextLength, ProviderFailureKind::StreamError}) {
    EXPECT_FALSE(is_retryable_kind(k));
    EXPECT_FALSE(failure_text(k).retryable);
  }
  EXPECT_EQ(failure_text(ProviderFailureKind::Auth).hint, "请在「密钥与服务」中检查该模型的 API Key");
  EXPECT_EQ(failure_text(ProviderFailureKind::StreamIncomplete).hint, "可直接重新发送；若持续失败请切换模型");
}

// Missing and empty content both cost nothing, and length is taken in characters, so four Chinese
// characters count as 1 token despite their 12 bytes.
TEST(TokenEstimate, CountsCharactersPerText) {
  ChatMessage m;
  m.role = "assistant";
  EXPECT_EQ(estimate_message_tokens(m), 0u);
  m.content = "";
  EXPECT_EQ(estimate_message_tokens(m), 0u);
  m.content = "四个汉字";  // 12 bytes, 4 characters
  EXPECT_EQ(estimate_message_tokens(m), 1u);
  m.content = "hello";
  // The id is 19 characters long on purpose: with four characters already costing a token, a total
  // of 3 leaves no room for it, so ids are not counted.
  m.tool_calls = std::vector<ToolCall>{{"call_with_a_long_id", "function", "fs_read", "{}"}};
  EXPECT_EQ(estimate_message_tokens(m), 3u);
  ChatMessage user;
  user.role = "user";
  user.content = "abc";
  // The two data URLs add nothing to the estimate, which stays at the 1 token for the three
  // letters of text.
  user.images = {make_shared_text("data:image/png;base64,AAAA"), make_shared_text("data:image/png;base64,BBBB")};
  EXPECT_EQ(estimate_message_tokens(user), 1u);
  // The ratio is not clamped, so usage above the limit shows as more than 1, and a maximum of zero
  // gives 0.0 instead of a division by zero.
  EXPECT_EQ(context_ratio(1200000, 1000000), 1.2);
  EXPECT_EQ(context_ratio(5, 0), 0.0);
}
