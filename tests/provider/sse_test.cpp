/*
 * Follows a streamed model answer from raw bytes to the final response: the bytes are split into
 * frames, JSON chunks are applied to a StreamAccumulator, and finish_stream turns that into a
 * response or an error. The deltas taken from a chunk can also be emitted as events, with a
 * ToolProgressTracker limiting how often tool progress is reported. The frame buffer, the
 * accumulator and the tracker carry state between calls, so input has to be passed in order of
 * arrival. Gemini accumulators use the same calls but have their own usage arithmetic and end
 * checks.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/provider/gemini/stream.h"
#include "agent/provider/sse.h"
#include "agent/provider/sse_frames.h"
#include "agent/provider/sse_tools.h"

using namespace pennorak::agent;
using json = nlohmann::json;
using Texts = std::vector<std::string>;

namespace {

// The caller's buffer keeps an unfinished frame for the next call. A failed split is recorded as a
// test failure and gives an empty list, so the test can go on.
Texts split_all(std::string& buffer, std::string_view bytes) {
  auto r = split_sse_frames(buffer, bytes);
  EXPECT_TRUE(r.has_value());
  return r ? *r : Texts{};
}

// Uses a fresh buffer, so it suits only input whose frames are complete.
Texts split_once(std::string_view bytes) {
  std::string buffer;
  return split_all(buffer, bytes);
}

// Changes the accumulator and returns just what this one chunk added.
StreamDeltas apply(StreamAccumulator& acc, std::string_view chunk) {
  auto r = apply_stream_chunk(acc, json::parse(chunk));
  EXPECT_TRUE(r.has_value()) << chunk;
  return r ? *r : StreamDeltas{};
}

// Returns a marker text when the chunk was accepted or failed with another kind of error, so that
// a comparison fails with a readable message instead of reading through a null pointer.
std::string parse_error_of(StreamAccumulator& acc, std::string_view chunk) {
  auto r = apply_stream_chunk(acc, json::parse(chunk));
  if (r || !r.error().as_parse()) return "<no parse error>";
  return r.error().as_parse()->text;
}

StreamAccumulator gemini_acc() { return new_gemini_accumulator("gemini-3.8-flash"); }

}  // namespace

TEST(SseFrames, DataLines) {
  EXPECT_EQ(split_once("data: a\ndata: b\n\n"), (Texts{"a\nb"}));
  EXPECT_EQ(split_once("data:x\n\n"), (Texts{"x"}));
  // Only one space after the colon belongs to the syntax; a second one is data.
  EXPECT_EQ(split_once("data:  x\n\n"), (Texts{" x"}));
  // Field names are case-sensitive. A frame without a data line yields nothing, unlike an empty
  // data line, which yields an empty string.
  EXPECT_EQ(split_once("DATA: x\n\nData: y\n\n"), Texts{});
  EXPECT_EQ(split_once(": comment\n\n"), Texts{});
  EXPECT_EQ(split_once("event: e\ndata: v\nid: 1\n\n"), (Texts{"v"}));
  EXPECT_EQ(split_once("data:\n\n"), (Texts{""}));
  EXPECT_EQ(split_once("data: [DONE]\r\n\r\n"), (Texts{"[DONE]"}));
  EXPECT_EQ(split_once("data: a\r\ndata: b\r\n\r\n"), (Texts{"a\nb"}));
  EXPECT_EQ(split_once("data: a\n\r\n"), (Texts{"a"}));
  // A lone carriage return does not end a line here, so the second "data:" stays part of the first
  // value.
  EXPECT_EQ(split_once("data: a\rdata: b\n\n"), (Texts{"a\rdata: b"}));
  EXPECT_EQ(split_once("data: 1\n\ndata: 2\n\n"), (Texts{"1", "2"}));
}

TEST(SseFrames, FramesAcrossChunks) {
  std::string buffer;
  EXPECT_EQ(split_all(buffer, "data: hel"), Texts{});
  EXPECT_EQ(split_all(buffer, "lo wor"), Texts{});
  // Only the part up to the blank line is consumed; the start of the next frame stays in the
  // buffer.
  EXPECT_EQ(split_all(buffer, "ld\n\ndata: x"), (Texts{"hello world"}));
  EXPECT_EQ(buffer, "data: x");
  EXPECT_FALSE(sse_remainder_is_blank(buffer));

  // A separator split between chunks, and a character split between chunks.
  buffer.clear();
  // 中 is E4 B8 AD in UTF-8 and is cut after two bytes. This works because the encoding is checked
  // on complete frames and not on arriving chunks.
  EXPECT_EQ(split_all(buffer, "data: \xE4\xB8"), Texts{});
  // The separator "\n\r\n" arrives in three calls, and the frame is released only with its last
  // byte.
  EXPECT_EQ(split_all(buffer, "\xAD\n"), Texts{});
  EXPECT_EQ(split_all(buffer, "\r"), Texts{});
  EXPECT_EQ(split_all(buffer, "\n"), (Texts{"中"}));
  EXPECT_TRUE(buffer.empty());

  buffer.clear();
  // Two of the newlines close an empty frame, which yields nothing; the third is left over and
  // counts as blank.
  EXPECT_EQ(split_all(buffer, "\n\n\n"), Texts{});
  EXPECT_EQ(buffer, "\n");
  EXPECT_TRUE(sse_remainder_is_blank(buffer));
  EXPECT_TRUE(sse_remainder_is_blank("\r\n \t\f"));
}

TEST(SseFrames, InvalidUtf8) {
  std::string buffer;
  // One bad frame fails the whole call, so the good frame before it is not returned either.
  auto r = split_sse_frames(buffer, "data: ok\n\ndata: \xFF\n\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(fmt_provider_error(r.error()), "parse error: SSE frame is not valid UTF-8");
  // Invalid bytes in an unfinished tail are not judged yet.
  buffer.clear();
  EXPECT_TRUE(split_sse_frames(buffer, "data: \xFF").has_value());
}

TEST(StreamChunk, TextReasoningUsageAndFinish) {
  StreamAccumulator acc;
  auto d = apply(acc, R"({"choices":[{"delta":{"content":"Hi"}}]})");
  EXPECT_EQ(d.content, "Hi");
  d = apply(acc, R"({"choices":[{"delta":{"reasoning_content":"think","content":"!"},"finish_reason":"stop"}]})");
  EXPECT_EQ(d.reasoning, "think");
  // There is no total, so it is the sum of both counts, held at the 32-bit maximum: 4294967295 + 1
  // must not wrap to 0. The null finish reason leaves the earlier "stop" in place.
  apply(acc, R"({"choices":[{"delta":{},"finish_reason":null}],"usage":{"prompt_tokens":4294967295,"completion_tokens":1}})");
  EXPECT_EQ(acc.finish_reason, "stop");
  EXPECT_EQ(acc.usage, (TokenUsage{4294967295u, 1, 4294967295u}));
  // A fraction or a string is not a valid count, so this chunk and the next leave the stored usage
  // untouched.
  apply(acc, R"({"usage":{"prompt_tokens":1.5,"completion_tokens":1}})");
  apply(acc, R"({"usage":{"prompt_tokens":"3","completion_tokens":1}})");
  EXPECT_EQ(acc.usage, (TokenUsage{4294967295u, 1, 4294967295u}));
  apply(acc, R"({"usage":{"prompt_tokens":100,"completion_tokens":20,"total_tokens":150}})");
  EXPECT_EQ(acc.usage, (TokenUsage{100, 20, 150}));

  auto res = finish_stream(std::move(acc));
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->content, "Hi!");
  EXPECT_EQ(res->reasoning_content, "think");
  EXPECT_EQ(res->provider_state_json, std::nullopt);

  auto g = gemini_acc();
  apply(g, R"({"usage":{"prompt_tokens":100,"completion_tokens":20,"total_tokens":150}})");
  // For Gemini the completion count is the total minus the prompt, 150 - 100 = 50, and not the
  // reported 20.
  EXPECT_EQ(g.usage, (TokenUsage{100, 50, 150}));
}

TEST(StreamChunk, ErrorMemberWins) {
  StreamAccumulator acc;
  // The presence of the error key decides, even with a null value, and the text in the same chunk
  // is not added.
  auto r = apply_stream_chunk(acc, json::parse(R"({"error":null,"choices":[{"delta":{"content":"x"}}]})"));
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(r.error().as_failure(), nullptr);
  EXPECT_EQ(r.error().as_failure()->kind, ProviderFailureKind::StreamError);
  EXPECT_TRUE(acc.content.empty());
}

TEST(StreamChunk, ToolCallFragments) {
  StreamAccumulator acc;
  apply(acc, R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"fs_read","arguments":"{\"pa"}}]}}]})");
  // Fragments with the same index are appended: {"pa and th":1} join to {"path":1}. The type was
  // never sent and defaults to "function".
  apply(acc, R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"th\":1}"}}]}}]})");
  ASSERT_EQ(acc.tool_calls.size(), 1u);
  EXPECT_EQ(acc.tool_calls[0], (ToolCall{"c1", "function", "fs_read", R"({"path":1})"}));

  // No index: found by id, or a new call.
  apply(acc, R"({"choices":[{"delta":{"tool_calls":[{"id":"c2","function":{"name":"b"}}]}}]})");
  apply(acc, R"({"choices":[{"delta":{"tool_calls":[{"id":"c2","function":{"arguments":"{}"}}]}}]})");
  ASSERT_EQ(acc.tool_calls.size(), 2u);
  EXPECT_EQ(acc.tool_calls[1].arguments, "{}");
  // With two calls open, a fragment without index or id could belong to either one, so it is
  // refused.
  EXPECT_EQ(parse_error_of(acc, R"({"choices":[{"delta":{"tool_calls":[{"function":{"arguments":"x"}}]}}]})"),
            "ambiguous tool delta without index or id");

  StreamAccumulator one;
  apply(one, R"({"choices":[{"delta":{"tool_calls":[{"function":{"name":"a"}}]}}]})");
  // With a single call open, such a fragment goes to that call. Arguments that are not a string
  // are ignored, but an empty type replaces the default.
  apply(one, R"({"choices":[{"delta":{"tool_calls":[{"type":"","function":{"arguments":{"k":1}}}]}}]})");
  ASSERT_EQ(one.tool_calls.size(), 1u);
  EXPECT_EQ(one.tool_calls[0].name, "a");
  EXPECT_EQ(one.tool_calls[0].type, "");
  EXPECT_EQ(one.tool_calls[0].arguments, "");
  EXPECT_TRUE(one.tool_calls[0].id.starts_with("call_"));
  // No id was sent, so one is generated: the five characters of "call_" and 36 more.
  EXPECT_EQ(one.tool_calls[0].id.size(), 5u + 36u);

  StreamAccumulator big;
  // Index 3 in an empty list creates the entries 0 to 3. The extras list has to grow with it, as
  // both are indexed alike.
  apply(big, R"({"choices":[{"delta":{"tool_calls":[{"index":3,"function":{"name":"d"}}]}}]})");
  EXPECT_EQ(big.tool_calls.size(), 4u);
  EXPECT_EQ(big.tool_extras.size(), 4u);
  // 4096 is the highest index accepted, which makes 4097 entries; the next index is refused, so a
  // single chunk cannot make the list grow without bound.
  apply(big, R"({"choices":[{"delta":{"tool_calls":[{"index":4096}]}}]})");
  EXPECT_EQ(big.tool_calls.size(), 4097u);
  EXPECT_EQ(parse_error_of(big, R"({"choices":[{"delta":{"content":"lost","tool_calls":[{"index":4097}]}}]})"),
            "tool index too large");
  EXPECT_EQ(big.content, "");  // a failed chunk adds no text
}

TEST(StreamFinish, MissingFinishReason) {
  StreamAccumulator acc;
  apply(acc, R"({"choices":[{"delta":{"content":"x","tool_calls":[{"index":0,"function":{"name":"a"}}]}}]})");
  auto r = finish_stream(std::move(acc));
  ASSERT_FALSE(r.has_value());
  // The text and the call already received do not rescue the answer: without a finish reason it
  // counts as incomplete.
  EXPECT_EQ(*r.error().as_failure(), (ProviderFailure{ProviderFailureKind::StreamIncomplete, std::nullopt,
                                                      std::nullopt, "模型响应未正常结束", std::nullopt, std::nullopt}));
}

// The counterpart to the Gemini checks below: here a length stop keeps the call, and arguments
// that are a JSON array pass too.
TEST(StreamFinish, NonGeminiLengthKeepsToolCalls) {
  StreamAccumulator acc;
  apply(acc, R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"a","arguments":"[]"}}]},"finish_reason":"length"}]})");
  auto r = finish_stream(std::move(acc));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->finish_reason, "length");
  EXPECT_EQ(r->tool_calls.size(), 1u);
}

TEST(StreamFinish, GeminiEndChecks) {
  auto g = gemini_acc();
  // Both calls look complete, but after a length stop they are dropped, the finish reason is
  // rewritten and a notice is appended on a new line.
  apply(g, R"({"choices":[{"delta":{"content":"abc","tool_calls":[{"index":0,"function":{"name":"a","arguments":"{}"}},{"index":1,"function":{"name":"b","arguments":"{}"}}]},"finish_reason":"length"}]})");
  auto r = finish_stream(std::move(g));
  ASSERT_TRUE(r.has_value()) << fmt_provider_error(r.error());
  EXPECT_TRUE(r->tool_calls.empty());
  EXPECT_EQ(r->finish_reason, "incomplete");
  EXPECT_EQ(r->content, "abc\n输出被截断，未执行本步工具。");
  EXPECT_TRUE(r->provider_state_json.has_value());

  g = gemini_acc();
  // Without earlier text the notice stands alone, with no leading newline.
  apply(g, R"({"choices":[{"delta":{},"finish_reason":"length"}]})");
  r = finish_stream(std::move(g));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->content, "输出被截断，未执行本步工具。");

  // Arguments must parse to a JSON object: an array is valid JSON but not an object, and an empty
  // string does not parse.
  for (const char* args : {"[]", ""}) {
    g = gemini_acc();
    json chunk = json::parse(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"a"}}]},"finish_reason":"stop"}]})");
    chunk["choices"][0]["delta"]["tool_calls"][0]["function"]["arguments"] = args;
    ASSERT_TRUE(apply_stream_chunk(g, chunk).has_value());
    r = finish_stream(std::move(g));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(fmt_provider_error(r.error()), "parse error: Gemini 工具调用不完整或参数不是 JSON 对象");
  }

  g = gemini_acc();
  // A finish reason that promises calls is an error when none arrived.
  apply(g, R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})");
  r = finish_stream(std::move(g));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(fmt_provider_error(r.error()), "parse error: Gemini tool_calls 终态缺少调用");

  g = gemini_acc();
  // Finish reasons are matched by exact case, so "STOP" does not count as a regular end.
  apply(g, R"({"choices":[{"delta":{},"finish_reason":"STOP"}]})");
  r = finish_stream(std::move(g));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().as_failure()->message, "Gemini 响应未正常完成");
}

TEST(ToolProgress, ThrottledWithNewNamesAtOnce) {
  using namespace std::chrono;
  ToolProgressTracker t;
  // Keeps the first time stamp well away from the clock's zero point, which is what a default
  // time_point holds.
  auto t0 = steady_clock::time_point{} + hours(1);
  auto rec = [](std::uint64_t index, json function) { return json{{"index", index}, {"function", function}}; };

  auto r = track_tool_call_progress(t, {rec(0, {{"name", "fs_write"}, {"arguments", "{\"a"}})}, t0);
  EXPECT_EQ(r, (ToolProgressReport{0, "fs_write", 3}));
  // Suppressed fragments are still counted. Characters count, not bytes: 3 for the opening, 3 for
  // this text, then 1 and 1 give the 8 reported at 120 ms.
  EXPECT_EQ(track_tool_call_progress(t, {rec(0, {{"arguments", "中文字"}})}, t0 + milliseconds(50)), std::nullopt);
  // One millisecond short of the 120 ms that must pass since the last report.
  EXPECT_EQ(track_tool_call_progress(t, {rec(0, {{"arguments", "x"}})}, t0 + milliseconds(119)), std::nullopt);
  r = track_tool_call_progress(t, {rec(0, {{"arguments", "y"}})}, t0 + milliseconds(120));
  EXPECT_EQ(r, (ToolProgressReport{0, "fs_write", 8}));
  // A new name reports at once; the report names the chunk's last record.
  r = track_tool_call_progress(t, {rec(0, {{"arguments", "z"}}), rec(1, {{"name", "b"}})}, t0 + milliseconds(121));
  EXPECT_EQ(r, (ToolProgressReport{1, "b", 0}));
  // A null function brings neither a name nor arguments, and only 1 ms has passed since the last
  // report, so nothing is due.
  EXPECT_EQ(track_tool_call_progress(t, {rec(1, nullptr)}, t0 + milliseconds(122)), std::nullopt);
}

TEST(EmitDeltas, OrderReasoningContentProgress) {
  std::vector<StreamEvent> events;
  EventSink sink = [&](StreamEvent e) { events.push_back(std::move(e)); };
  ToolProgressTracker tracker;
  // The tracker is new, so the name "n" counts as unseen and its progress event goes out without
  // waiting for the interval.
  StreamEventContext ctx{sink, "s1", "t1", tracker};
  StreamDeltas d{"r", "c", {json{{"index", 0}, {"function", {{"name", "n"}}}}}};
  emit_stream_deltas(ctx, d);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(std::get<ReasoningTokenEvent>(events[0]).delta, "r");
  EXPECT_EQ(std::get<ContentTokenEvent>(events[1]).session_id, "s1");
  EXPECT_EQ(std::get<ToolCallStreamEvent>(events[2]).name, "n");
  events.clear();
  // Empty texts must produce no events at all, not events with an empty delta.
  emit_stream_deltas(ctx, StreamDeltas{});
  EXPECT_TRUE(events.empty());
}
