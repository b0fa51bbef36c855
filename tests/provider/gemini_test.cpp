// Gemini's replay metadata, its request rewrite and the thought-tag splitter.
#include <gtest/gtest.h>

#include "agent/provider/gemini/replay.h"
#include "agent/provider/gemini/request.h"
#include "agent/provider/gemini/stream.h"
#include "agent/provider/openai_request.h"
#include "agent/provider/request_options.h"
#include "util/json_write.h"
#include "chat_builders.h"

namespace pennorak::agent {
namespace {

using nlohmann::json;
using test::msg;

// Gives {"google":{"thought_signature":sig}}, the smallest metadata that counts as signed.
json signed_extra(std::string sig) { return json{{"google", {{"thought_signature", std::move(sig)}}}}; }

// Streamed pieces may repeat metadata already seen, so an equal value is accepted, a new key is
// added beside the old ones, and a different value for a known key is an error.
TEST(GeminiReplay, MergeAcceptsRepeatsAndRefusesConflicts) {
  json target = json::object();
  ASSERT_TRUE(merge_extra_content(target, signed_extra("a")));
  ASSERT_TRUE(merge_extra_content(target, signed_extra("a")));
  ASSERT_TRUE(merge_extra_content(target, json{{"google", {{"other", 1}}}}));
  EXPECT_EQ(util::to_json_text(target), R"({"google":{"other":1,"thought_signature":"a"}})");

  // An error value is returned for the conflict; the signature "a" merged earlier is not quietly
  // replaced by "b".
  EXPECT_EQ(merge_extra_content(target, signed_extra("b")).error(), "Gemini 收到冲突的签名元数据");
  // Same number in another representation is a conflict too.
  EXPECT_EQ(merge_extra_content(target, json::parse(R"({"google":{"other":1.0}})")).error(), "Gemini 收到冲突的签名元数据");
  // Both sides must be objects: first the incoming value is wrong, then the target.
  EXPECT_EQ(merge_extra_content(target, json::array()).error(), "Gemini extra_content 必须为对象");
  json not_object = 5;
  EXPECT_EQ(merge_extra_content(not_object, json::object()).error(), "Gemini extra_content 必须为对象");
}

// The list of extra contents runs parallel to the tool calls, one entry for each call, and a call
// without a signature is still represented by an empty object.
TEST(GeminiReplay, ToolSignatureChecks) {
  GoogleReplayState s = new_google_replay_state("gemini-3.8-flash");
  EXPECT_TRUE(check_tool_signatures(s, 0));
  // The state holds no entries yet, so one tool call gives a count mismatch, while zero calls
  // passed just above.
  EXPECT_EQ(check_tool_signatures(s, 1).error(), "Gemini 工具与签名元数据数量不匹配");
  // The signature sits on the second call only, which is refused. With the entries swapped the
  // check passes, so the first call must be signed and a later one may go without.
  s.tool_extra_content = {json::object(), signed_extra("x")};
  EXPECT_EQ(check_tool_signatures(s, 2).error(), "Gemini 工具调用缺少 thought_signature");
  s.tool_extra_content = {signed_extra("x"), json::object()};
  EXPECT_TRUE(check_tool_signatures(s, 2));
  // A signature that is present but empty counts as malformed, not as missing.
  s.tool_extra_content = {signed_extra("")};
  EXPECT_EQ(check_tool_signatures(s, 1).error(), "Gemini 签名元数据格式无效");
  s.tool_extra_content = {json{{"google", 3}}};
  // The metadata check runs without a tool count and looks only at the shape: google must be an
  // object, and so must each entry itself.
  EXPECT_EQ(check_replay_metadata(s).error(), "Gemini 签名元数据格式无效");
  s.tool_extra_content = {json::array()};
  EXPECT_EQ(check_replay_metadata(s).error(), "Gemini extra_content 必须为对象");
}

// The text form is stored and read back later, so both the exact bytes and the strictness of
// reading are fixed here.
TEST(GeminiReplay, EncodeDecodeRoundTripAndStrictReading) {
  GoogleReplayState s = new_google_replay_state("gemini-3.8-flash");
  s.message_extra_content = json{{"google", {{"z", 1}, {"a", "中"}}}};
  s.tool_extra_content = {signed_extra("sig"), json::object()};
  auto text = encode_replay_state(s);
  ASSERT_TRUE(text);
  // The outer members keep a fixed order, while the free-form content has sorted keys: z was put
  // in first but a is written first.
  EXPECT_EQ(*text,
            R"({"protocol":"google_openai","version":1,"model":"gemini-3.8-flash",)"
            R"("message_extra_content":{"google":{"a":"中","z":1}},)"
            R"("tool_extra_content":[{"google":{"thought_signature":"sig"}},{}]})");
  auto back = decode_replay_state(*text, "gemini-3.8-flash");
  ASSERT_TRUE(back);
  // Encoding the decoded state again and comparing texts covers all written members at once.
  EXPECT_EQ(encode_replay_state(*back).value(), *text);
  // The array form reads the same.
  EXPECT_TRUE(decode_replay_state(R"(["google_openai",1,"gemini-3.8-flash",{},[]])", "gemini-3.8-flash"));

  const std::string corrupt = "Gemini 签名元数据损坏";
  const std::string mismatch = "Gemini 签名元数据协议、版本或模型不匹配";
  // Two stages give two kinds of error. Text that does not fit the expected structure is corrupt:
  // a missing, unknown or duplicate member, 1.0 for an integer, a version beyond 32 bits, or an
  // object in place of the list. Text that reads well but names version 2 or another model is a
  // mismatch. The last row fails later still, on the shape of the message metadata.
  const std::pair<std::string, std::string> bad[] = {
      {"not json", corrupt},
      {R"({"protocol":"google_openai","version":1,"model":"gemini-3.8-flash","message_extra_content":{}})", corrupt},
      {R"({"protocol":"google_openai","version":1,"model":"gemini-3.8-flash","message_extra_content":{},"tool_extra_content":[],"x":1})",
       corrupt},
      {R"({"protocol":"google_openai","protocol":"google_openai","version":1,"model":"gemini-3.8-flash","message_extra_content":{},"tool_extra_content":[]})",
       corrupt},
      {R"({"protocol":"google_openai","version":1.0,"model":"gemini-3.8-flash","message_extra_content":{},"tool_extra_content":[]})",
       corrupt},
      {R"({"protocol":"google_openai","version":4294967296,"model":"gemini-3.8-flash","message_extra_content":{},"tool_extra_content":[]})",
       corrupt},
      {R"({"protocol":"google_openai","version":1,"model":"gemini-3.8-flash","message_extra_content":{},"tool_extra_content":{}})",
       corrupt},
      {R"({"protocol":"google_openai","version":2,"model":"gemini-3.8-flash","message_extra_content":{},"tool_extra_content":[]})",
       mismatch},
      {R"({"protocol":"google_openai","version":1,"model":"other","message_extra_content":{},"tool_extra_content":[]})", mismatch},
      {R"({"protocol":"google_openai","version":1,"model":"gemini-3.8-flash","message_extra_content":[],"tool_extra_content":[]})",
       "Gemini extra_content 必须为对象"},
  };
  for (const auto& [input, error] : bad) EXPECT_EQ(decode_replay_state(input, "gemini-3.8-flash").error(), error) << input;
}

// A request the Gemini rules accept; the refusal tests copy it and change one thing, so the error
// can only come from that change.
ChatRequest gemini_request() {
  ChatRequest r;
  r.model = core::ModelId::Gemini38Flash;
  r.thinking_enabled = true;
  r.thinking_effort = core::ThinkingEffort::High;
  r.messages = {msg("user", "hi")};
  return r;
}

std::string encode_error(const ChatRequest& r) {
  // The body is built for the mock model, so the Gemini rewrite has not run on it yet and can be
  // called alone on the next line. Only the messages are copied; the thinking settings and the
  // output limit reach the encoder through r.
  json body = *build_chat_request_body(test::request(core::ModelId::Mock, r.messages), json::object());
  auto result = encode_gemini_request(body, r);
  // An empty string means the request was accepted.
  return result ? "" : result.error();
}

TEST(GeminiRequest, RefusalsByTheCatalogueAndTheHistory) {
  ChatRequest off = gemini_request();
  off.thinking_enabled = false;
  EXPECT_EQ(encode_error(off), "Gemini 3.8 Flash 始终启用思考，不能关闭");
  ChatRequest max = gemini_request();
  max.thinking_effort = core::ThinkingEffort::Max;
  EXPECT_EQ(encode_error(max), "Gemini 3.8 Flash 不支持思考强度 max");
  ChatRequest budget = gemini_request();
  // One above the limit. The limit itself, 65536, is tried next and must pass.
  budget.max_output_tokens = 65537;
  EXPECT_EQ(encode_error(budget), "Gemini 3.8 Flash 输出上限为 65536 tokens，不能申请 65537");
  budget.max_output_tokens = 65536;
  EXPECT_EQ(encode_error(budget), "");

  // Tool history written by another service carries no state.
  ChatRequest foreign = gemini_request();
  // An assistant turn with a tool call but no provider_state, as another service would leave it.
  // Without the signatures the call cannot be replayed, so the request is refused. Adding a state
  // that is not valid JSON changes the error from missing to corrupt.
  foreign.messages.push_back(msg("assistant"));
  foreign.messages.back().tool_calls = std::vector<ToolCall>{{"c", "function", "fs_list", "{}"}};
  EXPECT_EQ(encode_error(foreign), "Gemini 工具历史缺少签名元数据");
  foreign.messages.back().provider_state = "{";
  EXPECT_EQ(encode_error(foreign), "Gemini 签名元数据损坏");

  // The rewrite needs a list of messages and must report an object in its place as an error.
  json body = json{{"messages", json::object()}};
  EXPECT_EQ(encode_gemini_request(body, gemini_request()).error(), "Gemini messages 必须为数组");

  // The whole body goes through a parse error with the text.
  auto refused = build_chat_request_body(off, provider_request_options(off));
  ASSERT_FALSE(refused);
  EXPECT_EQ(fmt_provider_error(refused.error()), "parse error: Gemini 3.8 Flash 始终启用思考，不能关闭");
}

TEST(GeminiRequest, StateWithoutToolCallsAddsOnlyNullToolCalls) {
  ChatRequest r = gemini_request();
  ChatMessage a = msg("assistant", "ok");
  a.reasoning_content = "r";
  // A freshly made state has no tool entries, which agrees with a message that has no tool calls.
  a.provider_state = *encode_replay_state(new_google_replay_state("gemini-3.8-flash"));
  r.messages.push_back(a);
  auto body = build_chat_request_body(r, json::object());
  ASSERT_TRUE(body);
  // Index 1 is the assistant turn after the user's. Neither its reasoning nor the state appears in
  // the body; tool_calls is written as an explicit null.
  EXPECT_EQ(util::to_json_text((*body)["messages"][1]), R"({"content":"ok","role":"assistant","tool_calls":null})");
  EXPECT_FALSE(body->contains("tools"));
}

TEST(GeminiRequest, BodySizeLimitIsInclusive) {
  ChatRequest r = gemini_request();
  json base = *build_chat_request_body(r, json::object());
  // Measures everything but the message text, so that the next line can fill the body exactly up
  // to the limit. If the rest took 200 bytes, the text would get kGeminiMaxBodyBytes - 200
  // letters. This works because each 'a' takes one byte in JSON, with no escaping.
  std::size_t overhead = util::to_json_text(base).size() - 2;  // the "hi"
  r.messages[0].content = std::string(kGeminiMaxBodyBytes - overhead, 'a');
  auto exact = build_chat_request_body(r, json::object());
  ASSERT_TRUE(exact);
  EXPECT_EQ(util::to_json_text(*exact).size(), kGeminiMaxBodyBytes);
  // A single extra byte crosses the limit, which shows that the exact size was still allowed.
  r.messages[0].content->push_back('a');
  auto over = build_chat_request_body(r, json::object());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().as_parse()->text, "Gemini 请求超过 20000000 字节，请缩小/移除图片或压缩历史。");
}

// One streamed delta, with the flag that marks it as thought.
struct Piece {
  std::string text;
  bool thought;
};

// Sends all pieces through a single splitter, because a tag or an open thought may carry over from
// one piece to the next, and joins what comes out on each side. The final flush gives out text
// still held back.
ThoughtPieces feed(const std::vector<Piece>& pieces, bool flush = true) {
  ThoughtSplitter s;
  ThoughtPieces all;
  for (const auto& p : pieces) {
    auto out = split_thought_content(s, p.text, p.thought);
    all.reasoning += out.reasoning;
    all.content += out.content;
  }
  if (flush) {
    auto out = split_thought_tags(s, true);
    all.reasoning += out.reasoning;
    all.content += out.content;
  }
  return all;
}

TEST(GeminiThoughts, SplitsTagsAcrossPieces) {
  struct Case {
    std::vector<Piece> pieces;
    std::string reasoning;
    std::string content;
  };
  // The flag matters as much as the tags. In the second row it never appears, so the tags pass
  // through as content; in the third an empty flagged piece is enough to start a thought without
  // an opening tag. Other markup, such as <b>, stays in the reasoning. After the first thought has
  // closed, a later opening tag is plain content.
  const Case cases[] = {
      {{{"<thought>Let", true}, {" me think", true}, {"</thought>Answer", false}}, "Let me think", "Answer"},
      {{{"<thought>abc</tho", false}, {"ught>word", false}}, "", "<thought>abc</thought>word"},  // fast path: no flag
      {{{"", true}, {"abc</tho", false}, {"ught>word", false}}, "abc", "word"},
      {{{"<thought>x", true}, {"<b>y", false}}, "x<b>y", ""},
      {{{"<thought>a</thought>b<thought>c", true}}, "a", "b<thought>c"},
      {{{"<thought>想一想</thought>答案", true}}, "想一想", "答案"},
      // A partial closing tag at the end of the stream is given out as text.
      {{{"<thought>abc</tho", true}}, "abc</tho", ""},
  };
  for (const auto& c : cases) {
    auto got = feed(c.pieces);
    EXPECT_EQ(got.reasoning, c.reasoning) << c.pieces[0].text;
    EXPECT_EQ(got.content, c.content) << c.pieces[0].text;
  }
}

// Looks at the state between two pieces, which feed() does not show.
TEST(GeminiThoughts, HoldsBackAPossibleTag) {
  ThoughtSplitter s;
  auto first = split_thought_content(s, "<thought>abc</tho", true);
  EXPECT_EQ(first.reasoning, "abc");
  // These five characters could be the start of </thought>, so they are kept back and only "abc"
  // is given out. If the rest had not matched, they would have to come out as text.
  EXPECT_EQ(s.buffer, "</tho");
  auto second = split_thought_content(s, "ught>word", false);
  // "</tho" and "ught>" together make the closing tag, which is swallowed. Only "word" remains,
  // now as content, although this piece carries no flag.
  EXPECT_EQ(second.content, "word");
  EXPECT_FALSE(s.in_thought);
}

}  // namespace
}  // namespace pennorak::agent
