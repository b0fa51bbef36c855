/*
 * Exercises the streaming chat client end to end against a scripted fake service, checking the
 * assembled answer or the failure, the events sent on the way and the requests received. A case
 * builds a Harness, scripts one reply on its service, then calls run, which passes the request to
 * stream_openai_compat. Replies are lists of timed byte steps, so a case controls where the data
 * is cut, how long the silences last and how the connection ends. Limits, endpoint and event hook
 * are read during the run and have to be set before it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "agent/provider/openai_compat.h"
#include "agent/provider/openai_request.h"
#include "agent/provider/request_options.h"
#include "provider/fake_service.h"

using namespace pennorak::agent;
namespace core = pennorak::core;
using pennorak::testing::FakeReply;
using pennorak::testing::FakeService;
using pennorak::testing::FakeStep;
using pennorak::testing::sse;
using namespace std::chrono_literals;
using Kind = ProviderFailureKind;

namespace {

// The ids "s1" and "t1" come back in the streamed events. No cancel flag is set here; the cancel
// cases add their own before running.
ChatRequest make_request(core::ModelId model = core::ModelId::DeepseekFlash) {
  ChatRequest r;
  r.session_id = "s1";
  r.turn_id = "t1";
  ChatMessage user;
  user.role = "user";
  user.content = "hi";
  r.messages.push_back(user);
  r.model = model;
  r.thinking_enabled = true;
  r.thinking_effort = core::ThinkingEffort::High;
  return r;
}

// Cuts bytes into pieces of `size` bytes, written one by one.
std::vector<FakeStep> pieces(const std::string& bytes, std::size_t size, std::chrono::milliseconds gap = 0ms) {
  std::vector<FakeStep> out;
  // substr clamps at the end, so the last piece may be shorter: 12 bytes cut by 5 give 5, 5 and 2.
  // A size of 0 would never advance the loop.
  for (std::size_t i = 0; i < bytes.size(); i += size) out.push_back({gap, bytes.substr(i, size)});
  return out;
}

FakeReply stream_reply(const std::string& body) {
  FakeReply r;
  r.steps = {{0ms, body}};
  return r;
}

// Joins a fake service, a provider pointing at it and a recorder of events. The sink captures
// this, so a Harness has to stay where it was built: the sink of a copy would still write into the
// first one. Recorded events are not cleared between runs.
struct Harness {
  explicit Harness(bool tls = false) : svc(tls) {
    pennorak::util::HttpClientOptions o = openai_compat_client_options();
    if (tls) {
      // The service presents its own certificate under TLS, so the client needs the matching CA
      // file to accept the connection. The Gemini cases use this mode.
      o.https_only = true;
      o.ca_bundle = svc.ca_file();
    }
    provider.endpoint = svc.url();
    provider.client = *pennorak::util::HttpClient::create(o);
    // Short enough that a stuck case still ends. Cases about silence replace it after
    // construction.
    provider.limits.idle_limit = 5s;
    // The event is stored before the hook runs, so a hook that cancels still leaves the triggering
    // event on record. The hook is optional, and calling an empty std::function would throw.
    sink = [this](StreamEvent e) {
      events.push_back(e);
      if (on_event) on_event(events.back());
    };
  }

  ChatResult run(ChatRequest req, std::string key = "sk-test") {
    // Options and ids are taken out first because the call below moves req, and the order in which
    // arguments are evaluated is not fixed.
    auto options = provider_request_options(req);
    std::string sid = req.session_id, tid = req.turn_id;
    return stream_openai_compat(provider, std::move(req), std::move(options), key, sid, tid, sink);
  }

  // Tags each token event, so the result shows chunk borders and order as well as text: two
  // content deltas "a" and "b" give "[c]a[c]b". Other events, such as tool call progress, are left
  // out.
  std::string text_of_events() const {
    std::string out;
    for (const auto& e : events) {
      if (auto* c = std::get_if<ContentTokenEvent>(&e)) out += "[c]" + c->delta;
      if (auto* r = std::get_if<ReasoningTokenEvent>(&e)) out += "[r]" + r->delta;
    }
    return out;
  }

  FakeService svc;
  OpenAiCompatProvider provider;
  std::vector<StreamEvent> events;
  std::function<void(const StreamEvent&)> on_event;
  EventSink sink;
};

// Yields a placeholder for a success, and for errors that carry no ProviderFailure, so a wrong
// outcome fails a comparison instead of dereferencing nothing. The placeholder's kind is
// BadRequest; its message is what sets it apart.
ProviderFailure failure_of(const ChatResult& r) {
  const ProviderFailure none{Kind::BadRequest, std::nullopt, std::nullopt, "<not a failure>", std::nullopt,
                                    std::nullopt};
  if (r || !r.error().as_failure()) return none;
  return *r.error().as_failure();
}

// Covers errors of every sort, including parse errors and cancellation, which failure_of cannot
// show. An unexpected success reads "<ok>".
std::string error_text(const ChatResult& r) { return r ? "<ok>" : fmt_provider_error(r.error()); }

// One full answer: reasoning, content in two deltas, a tool call whose arguments are split over
// two frames, a finish reason, and usage in a frame with no choices. The second tool frame has
// only index 0 to tie it to the first; `{"path":` and `"文件.txt"}` must join into one JSON text.
// The Chinese text gives the cutting test multi-byte characters to split.
const std::string kAnswer =
    sse(R"({"choices":[{"delta":{"reasoning_content":"想一想"}}]})") +
    sse(R"({"choices":[{"delta":{"content":"你好，"}}]})") +
    sse(R"({"choices":[{"delta":{"content":"world","tool_calls":[{"index":0,"id":"call_a","type":"function","function":{"name":"fs_read","arguments":"{\"path\":"}}]}}]})") +
    sse(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\"文件.txt\"}"}}]}}]})") +
    sse(R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})") +
    sse(R"({"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15}})") +
    sse("[DONE]");

// A failed ASSERT leaves only this helper, not the calling test, so the caller's later checks
// still run.
void expect_answer(const ChatResult& r) {
  ASSERT_TRUE(r.has_value()) << error_text(r);
  EXPECT_EQ(r->reasoning_content, "想一想");
  EXPECT_EQ(r->content, "你好，world");
  ASSERT_EQ(r->tool_calls.size(), 1u);
  EXPECT_EQ(r->tool_calls[0], (ToolCall{"call_a", "function", "fs_read", R"({"path":"文件.txt"})"}));
  EXPECT_EQ(r->finish_reason, "tool_calls");
  EXPECT_EQ(r->usage, (TokenUsage{10, 5, 15}));
  EXPECT_EQ(r->provider_state_json, std::nullopt);
}

}  // namespace

TEST(StreamCall, SendsTheBodyAndAssemblesTheAnswer) {
  Harness h;
  h.svc.script(stream_reply(kAnswer));
  auto req = make_request();
  // Built from the same request by the same two functions, so the test shows that the body goes
  // out byte for byte, not that its fields are right.
  auto expected_body = chat_request_body_text(*build_chat_request_body(req, provider_request_options(req)));
  auto r = h.run(req);
  expect_answer(r);

  auto reqs = h.svc.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].body, expected_body);
  EXPECT_EQ(reqs[0].headers.find("Authorization")->second, "Bearer sk-test");
  EXPECT_EQ(reqs[0].headers.find("Content-Type")->second, "application/json");

  EXPECT_EQ(h.text_of_events(), "[r]想一想[c]你好，[c]world");
  // The finish, usage and [DONE] frames send no events, so tool call progress stays last. The name
  // is there although the second tool frame does not repeat it.
  auto* progress = std::get_if<ToolCallStreamEvent>(&h.events.back());
  ASSERT_NE(progress, nullptr);
  EXPECT_EQ(progress->session_id, "s1");
  EXPECT_EQ(progress->turn_id, "t1");
  EXPECT_EQ(progress->name, "fs_read");
}

TEST(StreamCall, FramesCutAnywhere) {
  // Pieces of 1, 2, 3 and 5 bytes cut frames, separators and characters.
  for (std::size_t size : {1u, 2u, 3u, 5u}) {
    Harness h;
    FakeReply reply;
    reply.steps = pieces(kAnswer, size);
    h.svc.script(reply);
    expect_answer(h.run(make_request()));
  }
  std::string crlf;
  for (char c : kAnswer) {
    // Turns each "\n" into "\r\n". The JSON payloads hold no line breaks, so only the framing
    // changes and the same answer is expected.
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  Harness h;
  FakeReply reply;
  reply.steps = pieces(crlf, 7);
  h.svc.script(reply);
  expect_answer(h.run(make_request()));
}

TEST(StreamCall, DoneDoesNotEndTheAnswer) {
  // Frames after [DONE] still count, and a body closed later ends normally.
  Harness closed;
  // The finish reason comes only after [DONE], so stopping there would lose both "b" and the
  // normal end. The blank characters left at the end are not taken for an unfinished frame.
  closed.svc.script(stream_reply(sse(R"({"choices":[{"delta":{"content":"a"}}]})") + sse("[DONE]") +
                                 sse(R"({"choices":[{"delta":{"content":"b"},"finish_reason":"stop"}]})") + "\r\n \n"));
  auto r = closed.run(make_request());
  ASSERT_TRUE(r.has_value()) << error_text(r);
  EXPECT_EQ(r->content, "ab");

  // [DONE] with the connection left open runs into the idle limit.
  Harness open;
  // Must stay below the 10 s hold, or the body would close first and the run would end normally.
  // The limit also shows up in the expected message as "1 秒".
  open.provider.limits.idle_limit = 1s;
  FakeReply reply;
  reply.steps = {{0ms, sse(R"({"choices":[{"delta":{"content":"a"},"finish_reason":"stop"}]})") + sse("[DONE]")}};
  reply.hold_open = 10s;
  open.svc.script(reply);
  r = open.run(make_request());
  EXPECT_EQ(failure_of(r), (ProviderFailure{Kind::Timeout, std::nullopt, std::nullopt, "1 秒内未收到任何数据",
                                            std::nullopt, std::nullopt}));
}

// The JSON alone is 65 bytes, so pieces of 25 make at least three, with 150 ms each. The gaps add
// up to 450 ms, over the 400 ms limit, while each one is under it: the run succeeds only if every
// chunk restarts the clock.
TEST(StreamCall, ChunkBeforeTheLimitRestartsIt) {
  Harness h;
  h.provider.limits.idle_limit = 400ms;
  FakeReply reply;
  reply.steps = pieces(sse(R"({"choices":[{"delta":{"content":"slow"},"finish_reason":"stop"}]})"), 25, 150ms);
  h.svc.script(reply);
  auto r = h.run(make_request());
  ASSERT_TRUE(r.has_value()) << error_text(r);
  EXPECT_EQ(r->content, "slow");
}

TEST(StreamCall, IdleLimitFromTheMomentOfSending) {
  // No response head at all.
  Harness before;
  before.provider.limits.idle_limit = 200ms;
  FakeReply stalled;
  stalled.head_delay = 10s;
  before.svc.script(stalled);
  EXPECT_EQ(failure_of(before.run(make_request())).kind, Kind::Timeout);

  // A head, then silence.
  Harness after;
  after.provider.limits.idle_limit = 200ms;
  FakeReply silent;
  silent.hold_open = 10s;
  after.svc.script(silent);
  EXPECT_EQ(failure_of(after.run(make_request())).kind, Kind::Timeout);

  // An error body that never ends counts as unreadable: the status decides.
  Harness body;
  body.provider.limits.idle_limit = 200ms;
  FakeReply refused;
  refused.status = 500;
  refused.steps = {{0ms, "<html>partial"}};
  refused.hold_open = 10s;
  body.svc.script(refused);
  auto f = failure_of(body.run(make_request()));
  EXPECT_EQ(f.kind, Kind::Server);
  EXPECT_EQ(f.message, "模型服务内部错误");
  // The part already received, "<html>partial", is dropped and not reported as a detail.
  EXPECT_EQ(f.detail, "");
}

TEST(StreamCall, RefusedRequests) {
  struct Case {
    int status;
    std::string content_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    Kind kind;
    // The service's own message when the JSON body has one, otherwise a fixed text for the status.
    // A 400 whose message speaks of the maximum context length becomes ContextLength instead of
    // BadRequest.
    std::string message;
    // Kept as text even when the service sends a number: 1302 becomes "1302".
    std::optional<std::string> code;
    // Retry-After counts seconds, so "7" gives 7000. A value that is not a number, such as "soon",
    // gives nothing.
    std::optional<std::uint64_t> retry_after_ms;
  } cases[] = {
      {400, "application/json", R"({"error":{"message":"bad tools","code":"invalid"}})", {}, Kind::BadRequest,
       "bad tools", "invalid", std::nullopt},
      {400, "application/json", R"({"error":{"message":"This model's maximum context length is 64k"}})", {},
       Kind::ContextLength, "This model's maximum context length is 64k", std::nullopt, std::nullopt},
      {401, "application/json", "", {}, Kind::Auth, "模型服务鉴权失败", std::nullopt, std::nullopt},
      {413, "text/html", "<html><body>413 Request Entity Too Large</body></html>", {}, Kind::PayloadTooLarge,
       "请求体过大", std::nullopt, std::nullopt},
      {429, "application/json", R"({"error":{"code":1302}})", {{"Retry-After", "7"}}, Kind::RateLimit, "模型服务限流",
       "1302", 7000},
      {500, "text/html", "<html>oops</html>", {}, Kind::Server, "模型服务内部错误", std::nullopt, std::nullopt},
      {503, "text/plain", "", {{"Retry-After", "soon"}}, Kind::Server, "模型服务内部错误", std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    Harness h;
    FakeReply reply;
    reply.status = c.status;
    reply.content_type = c.content_type;
    reply.headers = c.headers;
    if (!c.body.empty()) reply.steps = {{0ms, c.body}};
    h.svc.script(reply);
    auto f = failure_of(h.run(make_request()));
    // The detail is the raw body, whatever its content type, and is an empty string rather than
    // absent when there was none.
    EXPECT_EQ(f, (ProviderFailure{c.kind, static_cast<std::uint16_t>(c.status), c.code, c.message, c.body,
                                  c.retry_after_ms}))
        << c.status << " " << c.body;
    EXPECT_TRUE(h.events.empty());
  }
}

// For Gemini the status alone decides. The body mentions context length and a Retry-After header
// is sent, yet neither changes the kind nor appears in the failure.
TEST(StreamCall, GeminiRefusalsUseFixedTexts) {
  struct Case {
    int status;
    Kind kind;
    std::string message;
  } cases[] = {
      {400, Kind::BadRequest, "Gemini 请求被拒绝，请检查模型、历史和工具参数 (400)"},
      {401, Kind::Auth, "Gemini 鉴权或访问权限失败 (401)"},
      {403, Kind::Auth, "Gemini 鉴权或访问权限失败 (403)"},
      {407, Kind::BadRequest, "Gemini 代理认证失败，请检查系统代理或 TUN (407)"},
      {429, Kind::RateLimit, "Gemini 请求过于频繁或配额不足 (429)"},
      {500, Kind::Server, "Gemini 服务请求失败 (500)"},
  };
  for (const auto& c : cases) {
    Harness h(true);
    FakeReply reply;
    reply.status = c.status;
    reply.content_type = "application/json";
    reply.headers = {{"Retry-After", "9"}};
    // A body that never ends: reading it would run into the idle limit.
    reply.steps = {{0ms, R"({"error":{"message":"context length exceeded")"}};
    reply.hold_open = 10s;
    h.svc.script(reply);
    auto f = failure_of(h.run(make_request(core::ModelId::Gemini38Flash)));
    EXPECT_EQ(f, (ProviderFailure{c.kind, static_cast<std::uint16_t>(c.status), std::nullopt, c.message,
                                  std::nullopt, std::nullopt}));
  }
}

// A finish reason is not enough for success: the fourth case has one but ends in an unterminated
// frame. The fifth has whole frames but no finish reason, and fails too. An error object inside a
// 200 stream is reported with its own message.
TEST(StreamCall, BrokenStreams) {
  struct Case {
    std::string body;
    std::string text;
  } cases[] = {
      {sse("{\"choices\":[{\"delta\":{\"content\":\"\xFF\"}}]}"), "parse error: SSE frame is not valid UTF-8"},
      {sse("not json"), "parse error: invalid SSE JSON"},
      {sse(""), "parse error: invalid SSE JSON"},
      {sse(R"({"choices":[{"delta":{"content":"a"},"finish_reason":"stop"}]})") + "data: {\"x\":1}",
       "parse error: SSE ended inside a frame"},
      {sse(R"({"choices":[{"delta":{"content":"a"}}]})"), "模型响应未正常结束"},
      {sse(R"({"error":{"message":"upstream overloaded","code":"overload"}})"), "upstream overloaded"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.svc.script(stream_reply(c.body));
    EXPECT_EQ(error_text(h.run(make_request())), c.text) << c.body;
  }

  Harness h;
  h.svc.script(stream_reply(sse(R"({"error":{"message":"upstream overloaded","code":"overload"}})")));
  auto f = failure_of(h.run(make_request()));
  EXPECT_EQ(f.kind, Kind::StreamError);
  EXPECT_EQ(f.provider_code, "overload");
  // The frame is parsed and written out again, which sorts the keys: code precedes message
  // although it was sent after it.
  EXPECT_EQ(f.detail, R"({"error":{"code":"overload","message":"upstream overloaded"}})");
}

// A success status with no frames is still a failure, since no finish reason ever arrived.
TEST(StreamCall, EmptySuccessBodies) {
  for (int status : {200, 204}) {
    Harness h;
    FakeReply reply;
    reply.status = status;
    h.svc.script(reply);
    EXPECT_EQ(failure_of(h.run(make_request())).kind, Kind::StreamIncomplete) << status;
  }
}

TEST(StreamCall, DropMidBody) {
  for (bool gemini : {false, true}) {
    Harness h(gemini);
    FakeReply reply;
    reply.steps = {{0ms, sse(R"({"choices":[{"delta":{"content":"part"}}]})")}};
    reply.drop = true;
    h.svc.script(reply);
    auto r = h.run(make_request(gemini ? core::ModelId::Gemini38Flash : core::ModelId::DeepseekFlash));
    // failure_of returns by value; binding to a const reference keeps that temporary alive for the
    // checks below.
    const auto& f = failure_of(r);
    EXPECT_EQ(f.kind, Kind::Network);
    EXPECT_EQ(f.status, std::nullopt);
    EXPECT_EQ(f.detail, std::nullopt);
    if (gemini) {
      EXPECT_EQ(f.message, "Gemini 连接中断，请检查系统代理或 TUN");
    } else {
      // Outside Gemini the wording is not fixed here, so only its presence is checked.
      EXPECT_FALSE(f.message.empty());
    }
    EXPECT_EQ(h.text_of_events(), "[c]part");  // what was sent stays sent
  }
}

TEST(StreamCall, TransportFailureBeforeTheResponse) {
  for (bool gemini : {false, true}) {
    Harness h(gemini);
    // The scheme has to match the Harness: with TLS its client takes https only. Port 1 is
    // expected to have no listener, so connecting fails before any response.
    h.provider.endpoint = (gemini ? "https" : "http") + std::string("://127.0.0.1:1/v1/chat/completions");
    const auto& f = failure_of(h.run(make_request(gemini ? core::ModelId::Gemini38Flash : core::ModelId::DeepseekFlash)));
    EXPECT_EQ(f.kind, Kind::Network);
    if (gemini) {
      EXPECT_EQ(f.message, "Gemini 网络连接失败，请检查系统代理、TUN 或网络");
      EXPECT_EQ(f.detail, std::nullopt);
    } else {
      EXPECT_FALSE(f.message.empty());
      // Before a response the transport's text is given as both message and detail. After a drop
      // in mid-body the detail is absent.
      EXPECT_EQ(f.detail, f.message);
    }
  }
}

TEST(StreamCall, KeyAndCancelBeforeSending) {
  Harness h;
  h.svc.script(stream_reply(kAnswer));
  auto req = make_request();
  req.cancel = pennorak::util::new_cancel_flag();
  req.cancel->cancel();
  // Both faults are present here, so this also fixes the order: the missing key is reported ahead
  // of the cancellation.
  EXPECT_EQ(error_text(h.run(req, "")), "missing api key");
  EXPECT_EQ(error_text(h.run(req)), "cancelled");
  EXPECT_TRUE(h.svc.requests().empty());
}

TEST(StreamCall, CancelDuringSilence) {
  Harness h;
  // The limit and the 20 s hold both lie far beyond the cancellation, so neither can end the run
  // first.
  h.provider.limits.idle_limit = 30s;
  FakeReply reply;
  reply.steps = {{0ms, sse(R"({"choices":[{"delta":{"content":"a"}}]})")}};
  reply.hold_open = 20s;
  h.svc.script(reply);
  auto req = make_request();
  req.cancel = pennorak::util::new_cancel_flag();
  auto flag = req.cancel;
  h.on_event = [flag](const StreamEvent&) {
    // Cancels from another thread after a pause, so that the flag is set while the client waits on
    // a silent connection and not inside the event callback. The thread is detached, so it
    // captures its own copy of the flag and nothing of h or req.
    std::thread([flag] {
      std::this_thread::sleep_for(100ms);
      flag->cancel();
    }).detach();
  };
  EXPECT_EQ(error_text(h.run(req)), "cancelled");
}

TEST(StreamCall, CancelAfterTheLastChunk) {
  Harness h;
  FakeReply reply;
  reply.steps = {{0ms, sse(R"({"choices":[{"delta":{"content":"end"},"finish_reason":"stop"}]})")},
                 {200ms, ""}};  // the body ends a little later
  h.svc.script(reply);
  auto req = make_request();
  req.cancel = pennorak::util::new_cancel_flag();
  auto flag = req.cancel;
  // Cancels inside the callback for the last content. The answer already has its finish reason,
  // but the body stays open for another 200 ms, and the cancellation wins over the finished text.
  h.on_event = [flag](const StreamEvent&) { flag->cancel(); };
  EXPECT_EQ(error_text(h.run(req)), "cancelled");
  EXPECT_EQ(h.text_of_events(), "[c]end");
}

// Content flagged as thought becomes reasoning with its tags removed. The closing tag is split
// between frames, "</tho" and "ught>Answer", and the second half comes in a frame without the
// flag, so the split has to be tracked across frames.
TEST(StreamCall, GeminiThoughtsAndSignatures) {
  Harness h(true);
  std::string body =
      sse(R"({"choices":[{"delta":{"content":"<thought>Let","extra_content":{"google":{"thought":true}}}}]})") +
      sse(R"({"choices":[{"delta":{"content":" me think</tho","extra_content":{"google":{"thought":true}}}}]})") +
      sse(R"({"choices":[{"delta":{"content":"ught>Answer","tool_calls":[{"index":0,"id":"g1","type":"function","function":{"name":"fs_read","arguments":"{}"},"extra_content":{"google":{"thought_signature":"sig"}}}]}}]})") +
      sse(R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":100,"completion_tokens":20,"total_tokens":150}})");
  FakeReply reply;
  reply.steps = pieces(body, 11);
  h.svc.script(reply);
  auto r = h.run(make_request(core::ModelId::Gemini38Flash));
  ASSERT_TRUE(r.has_value()) << error_text(r);
  EXPECT_EQ(r->reasoning_content, "Let me think");
  EXPECT_EQ(r->content, "Answer");
  // Completion tokens are total minus prompt, 150 - 100 = 50, not the 20 the service reported.
  EXPECT_EQ(r->usage, (TokenUsage{100, 50, 150}));
  ASSERT_TRUE(r->provider_state_json.has_value());
  auto state = nlohmann::json::parse(*r->provider_state_json);
  EXPECT_EQ(state["tool_extra_content"][0]["google"]["thought_signature"], "sig");
  // The thought flag is not carried into the saved state; only the empty google object remains.
  EXPECT_EQ(state["message_extra_content"], nlohmann::json::parse(R"({"google":{}})"));

  // A tool call without a signature cannot be replayed later.
  Harness bad(true);
  bad.svc.script(stream_reply(sse(
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"g1","function":{"name":"a","arguments":"{}"}}]},"finish_reason":"tool_calls"}]})")));
  EXPECT_EQ(error_text(bad.run(make_request(core::ModelId::Gemini38Flash))),
            "parse error: Gemini 工具调用缺少 thought_signature");
}
