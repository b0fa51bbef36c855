// Whole turns through send_message on a real store: the mock model, and an
// OpenAI-compatible fake service on loopback for retries and failures.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include "agent/cancellation.h"
#include "agent/engine_settings.h"
#include "agent/provider/provider_factory.h"
#include "core/store/clarify.h"
#include "core/task_slots.h"
#include "core/store/sessions.h"
#include "core/store/tool_calls.h"
#include "core/store/messages.h"
#include "core/file_locks.h"
#include "provider/fake_service.h"
#include "support/command_fixture.h"

using namespace pennorak;
using nlohmann::json;

namespace {

// Gives each test a fresh project with one file and one session on the mock model. The session is
// driven through commands, and the outcome is read from recorded events and from the store.
class TurnTest : public pennorak::testing::CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    std::filesystem::create_directories(root());
    // Later tests list this file or try to overwrite it, so its name and content are part of their
    // expectations.
    std::ofstream(root() / "notes.txt") << "hello";
    // The context keeps a pointer, so a derived fixture or a test can adjust engine after this and
    // the next turn sees the change.
    ctx.engine = &engine;
    auto project = ok("create_project", json{{"req", {{"name", "P"}, {"root_path", root().string()}}}}.dump());
    auto session = ok("create_session",
                      json{{"req", {{"project_id", project["id"]}, {"title", "T"}, {"model", "deepseek-v4-flash"}}}}
                          .dump());
    session_id = session["id"].get<std::string>();
    set_model("mock");
  }
  std::filesystem::path root() const { return dir.path() / "proj"; }
  // Writes the column directly, past any check a command would make, so a test can also store a
  // name that is no known model.
  void set_model(const std::string& model) {
    sql("UPDATE sessions SET model = '" + model + "' WHERE id = '" + session_id + "'");
  }
  // The lock is released when db goes out of scope, before the caller sends its next command.
  void sql(const std::string& statement) {
    auto db = state->store->lock();
    ASSERT_TRUE(db);
    ASSERT_TRUE((**db).execute(statement));
  }
  ipc::CommandResult send(const std::string& content, json attachments = json::array()) {
    return call_json("send_message",
                     json{{"req", {{"session_id", session_id}, {"content", content}, {"attachments", attachments}}}});
  }
  std::vector<json> events() const {
    std::vector<json> out;
    for (const auto& e : handle.events()) out.push_back(json::parse(e));
    return out;
  }
  // Runs of the same token kind are folded into one entry, so the expected lists don't depend on
  // how many pieces the text was streamed in. Two content_token events in a row count once,
  // whereas two tool_call events in a row stay two.
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& e : events()) {
      std::string k = e["kind"];
      if (out.empty() || out.back() != k || (k != "reasoning_token" && k != "content_token")) out.push_back(k);
    }
    return out;
  }
  // Returns the whole answer, with tool_calls and clarify_pending next to the messages.
  json messages() { return ok("list_messages", json{{"sessionId", session_id}}.dump()); }

  agent::EngineSettings engine;
  std::string session_id;
};

TEST_F(TurnTest, MockHiStreamsStoresAndCompletes) {
  // send returns once the turn has ended, so the events and rows can be read without waiting.
  auto r = send("hi");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "null");
  EXPECT_EQ(kinds(), (std::vector<std::string>{"reasoning_token", "content_token", "context_usage",
                                               "assistant_step_done", "turn_complete"}));
  auto all = events();
  std::string turn_id = all.front()["turn_id"];
  EXPECT_EQ(turn_id.size(), 36u);
  for (const auto& e : all) {
    EXPECT_EQ(e["session_id"], session_id);
    // The session id is checked on all events, the turn id on all but context_usage.
    if (e["kind"] != "context_usage") {
      EXPECT_EQ(e["turn_id"], turn_id) << e.dump();
    }
  }
  auto list = messages()["messages"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["role"], "user");
  EXPECT_EQ(list[0]["content"], "hi");
  EXPECT_EQ(list[1]["role"], "assistant");
  // The next-to-last event is assistant_step_done. The message it carries must be the stored one,
  // so that the page and a later list_messages agree on the id.
  EXPECT_EQ(all[all.size() - 2]["message"]["id"], list[1]["id"]);
  // The turn is over: its slot and registration are free again.
  EXPECT_EQ(err("cancel_turn", json{{"req", {{"session_id", session_id}}}}.dump()), "当前没有进行中的任务。");
  EXPECT_TRUE(send("again"));
}

// A message must be refused before it has any effect. The cases share one session and the final
// checks look at it once, so a single stored row or sent event from any of them would show up
// there.
TEST_F(TurnTest, RefusalsStoreNothingAndSendNothing) {
  auto img = [](std::string path, std::string mime) { return json{{"path", path}, {"mime", mime}}; };
  json five = json::array();
  // Five valid, identical images leave the count as the only thing to complain about.
  for (int i = 0; i < 5; ++i) five.push_back(img(".cache/attachments/a.png", "image/png"));
  // Several rows break more than one rule, which also fixes the order of the checks. The retired
  // model is reported before its malformed image, and in the row with two bad images the first
  // one's path is named before its mime type. The image/JPEG row shows that mime types are
  // compared with their case.
  struct Case {
    std::string model;
    std::string content;
    json attachments;
    std::string text;
  } cases[] = {
      {"mock", " \n\t", json::array(), "消息不能为空"},
      {"mimo-v2.5-pro-ultraspeed", "hi", json::array({img("x", "y")}), "该模型已不可调用。请新建会话选择 MiMo v2.5 Pro。"},
      {"kimi-k2.6", "hi", five, "at most 4 image attachments per message"},
      {"kimi-k2.6", "hi", json::array({img(".cache/attachments/a.png", "image/JPEG")}),
       "unsupported image mime: image/JPEG"},
      {"kimi-k2.6", "hi", json::array({img(".cache/attachments/../x.png", "bad"), img("y", "bad")}),
       "attachment path must be under .cache/attachments/: .cache/attachments/../x.png"},
      {"mimo-v2.5-pro", "hi", json::array({img(".cache/attachments/a.png", "image/png")}),
       "当前模型不支持图片输入，请选用 DeepSeek Flash、MiMo v2.5、Kimi K3、Gemini 3.8 Flash、GLM-5.3-Flash"},
      {"nonsense", "hi", json::array(), "unknown model: nonsense"},
  };
  for (const auto& c : cases) {
    set_model(c.model);
    auto r = send(c.content, c.attachments);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.text);
  }
  set_model("mock");
  {
    // The braces matter: the store lock has to be given back before the next send needs it.
    auto db = state->store->lock();
    ASSERT_TRUE(core::insert_clarify_pending(**db, session_id, "t0", "call_0", "{}"));
  }
  EXPECT_EQ(send(" ").error(), "消息不能为空");  // emptiness is checked before the waiting question
  EXPECT_EQ(send("hi").error(), "请先回答当前澄清问题，再发送新消息。");
  EXPECT_EQ(call_json("send_message", json{{"req", {{"session_id", "nope"}, {"content", "hi"}, {"attachments", json::array()}}}})
                .error(),
            "session not found");
  // Reads the session after all refusals, including those made while a question was waiting.
  EXPECT_TRUE(messages()["messages"].empty());
  EXPECT_TRUE(handle.events().empty());
}

TEST_F(TurnTest, AttachmentsOnlyMessageIsAcceptedUntrimmed) {
  std::filesystem::create_directories(root() / ".cache/attachments");
  // The hex escape ends at the P, which is not a hex digit, so the file starts with the byte 0x89
  // followed by PNG.
  std::ofstream(root() / ".cache/attachments/a.png") << "\x89PNG";
  set_model("kimi-k2.6");
  // No key is stored: the turn starts, stores the message and fails at the call.
  auto r = send("  ", json::array({{{"path", "./.cache/attachments/a.png"}, {"mime", "image/png"}}}));
  // A missing key makes the command itself fail, unlike the service errors further down, which
  // arrive as events while the command succeeds. The user's message is kept in both its parts.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "missing api key");
  auto list = messages()["messages"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["content"], "  ");
  // The path keeps its leading "./": it passes the folder check and is stored as given.
  EXPECT_EQ(list[0]["attachments_json"], R"([{"path":"./.cache/attachments/a.png","mime":"image/png"}])");
}

// For this text the mock keeps asking for another directory listing and never finishes, so only
// the step limit can end the turn.
TEST_F(TurnTest, ToolStepsRunThroughTheRegistryUntilTheStepLimit) {
  auto r = send("列出");
  ASSERT_TRUE(r) << r.error();
  auto all = events();
  std::set<std::string> ids;
  std::size_t tool_results = 0;
  for (const auto& e : all) {
    if (e["kind"] == "tool_result") {
      ++tool_results;
      // insert reports false for an id already in the set, so a repeated call id fails here.
      EXPECT_TRUE(ids.insert(e["id"].get<std::string>()).second) << "call ids must be unique";
    }
  }
  EXPECT_EQ(tool_results, 64u);
  auto first = std::find_if(all.begin(), all.end(), [](const json& e) { return e["kind"] == "tool_result"; });
  // Both sides are parsed, so the order of keys inside the summary doesn't matter.
  EXPECT_EQ(json::parse((*first)["summary"].get<std::string>()),
            json::parse(R"({"entries":[{"is_dir":false,"name":"notes.txt"}]})"));
  EXPECT_EQ((*first)["ok"], true);
  EXPECT_FALSE(first->contains("changed_paths"));
  auto stored = messages();
  EXPECT_EQ(stored["tool_calls"].size(), 64u);
  EXPECT_EQ(stored["tool_calls"][0]["status"], "done");
  // Reaching the limit is reported to the page as the last event, while the command still returned
  // success above.
  EXPECT_EQ(all.back()["kind"], "error");
  EXPECT_EQ(all.back()["message"], "Reached maximum tool steps");
  // Counting the fields keeps additions to this event from going unnoticed.
  EXPECT_EQ(all.back().size(), 4u);
}

// Moves the session from the mock to the real provider code, which talks to a fake service in this
// process. Retry delays are recorded and not slept, so the tests stay fast and can check the exact
// waits.
class FakeServiceTurnTest : public TurnTest {
 protected:
  // The base set-up has to run first, because it creates the session that set_model changes and
  // leaves it on the mock.
  void SetUp() override {
    TurnTest::SetUp();
    agent::ProviderEndpoints endpoints;
    endpoints.deepseek = fake.url("");
    // endpoints is a local, so the lambda must keep a copy; it runs long after this function has
    // returned.
    engine.provider_for = [endpoints](core::ModelId m) { return agent::provider_for_model(m, endpoints); };
    engine.retry_policy = agent::RetryPolicy{};
    // Returning false means that the wait was not cancelled, so the retry goes ahead at once. The
    // captured this gives the hook access to waits.
    engine.backoff_wait = [this](const util::CancelFlag&, std::uint64_t ms) {
      waits.push_back(ms);
      return false;
    };
    set_model("deepseek-flash");
    ASSERT_TRUE(ok("set_api_key", R"({"provider":"deepseek","apiKey":"sk-test"})").is_null());
  }
  static pennorak::testing::FakeReply rate_limited() {
    return {429, {}, "application/json", {}, {{{}, R"({"error":{"message":"slow down"}})"}}};
  }
  // Builds a small streamed answer: one chunk with the text, one with an empty delta and
  // finish_reason "stop", then the [DONE] line that ends such streams.
  static pennorak::testing::FakeReply answer(std::string text) {
    std::string chunk = json{{"choices", {{{"index", 0}, {"delta", {{"content", text}}}}}}}.dump();
    std::string done = json{{"choices", {{{"index", 0}, {"delta", json::object()}, {"finish_reason", "stop"}}}}}.dump();
    return {200, {}, "text/event-stream", {}, {{{}, pennorak::testing::sse(chunk) + pennorak::testing::sse(done) + "data: [DONE]\n\n"}}};
  }
  // Filters the recorded events by kind and keeps their order.
  std::vector<json> of_kind(const std::string& kind) const {
    std::vector<json> out;
    for (const auto& e : events()) {
      if (e["kind"] == kind) out.push_back(e);
    }
    return out;
  }

  pennorak::testing::FakeService fake;
  std::vector<std::uint64_t> waits;
};

TEST_F(FakeServiceTurnTest, RateLimitIsRetriedWithGrowingDelays) {
  // Replies are used in the order they are scripted: two refusals, then the answer that the third
  // request receives.
  fake.script(rate_limited());
  fake.script(rate_limited());
  fake.script(answer("好的"));
  auto r = send("hi");
  ASSERT_TRUE(r) << r.error();
  // The first retry waits one second and the second three, and the event sent for each retry
  // carries the same figure in delay_ms.
  EXPECT_EQ(waits, (std::vector<std::uint64_t>{1000, 3000}));
  auto retries = of_kind("provider_retry");
  ASSERT_EQ(retries.size(), 2u);
  EXPECT_EQ(retries[0]["attempt"], 1);
  EXPECT_EQ(retries[1]["attempt"], 2);
  // Attempts count retries from 1, so attempt 2 of 2 is the last one and the turn makes at most
  // three requests.
  EXPECT_EQ(retries[1]["max"], 2);
  EXPECT_EQ(retries[1]["code"], "rate_limit");
  EXPECT_EQ(retries[1]["delay_ms"], 3000);
  EXPECT_EQ(events().back()["kind"], "turn_complete");
}

TEST_F(FakeServiceTurnTest, FailureForGoodIsReportedAndLogged) {
  // The service keeps refusing through the retries, so the final error still carries the code
  // rate_limit.
  fake.script(rate_limited());
  auto r = send("hi");
  ASSERT_TRUE(r) << r.error();  // reported to the page, not to the caller
  auto errors = of_kind("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["code"], "rate_limit");
  // retryable stays true although the turn has given up: it describes the kind of error, and the
  // hint tells the user that automatic retries are used up.
  EXPECT_EQ(errors[0]["retryable"], true);
  EXPECT_EQ(errors[0]["hint"], "已自动重试仍失败，请稍后再试或切换模型");
  EXPECT_TRUE(errors[0]["message"].get<std::string>().starts_with("模型服务限流\xEF\xBC\x9A")) << errors[0];
  // The log holds one JSON object per line, so a single getline yields a whole record.
  std::ifstream log(state->data_dir / "logs/provider-errors.jsonl");
  std::string line;
  ASSERT_TRUE(std::getline(log, line));
  auto record = json::parse(line);
  EXPECT_EQ(record["attempts"], 2);
  EXPECT_EQ(record["model"], "deepseek-flash");
  EXPECT_EQ(record["session_id"], session_id);
}

TEST_F(FakeServiceTurnTest, EchoedKeyIsMaskedInTheLogAndTheEvent) {
  // A long body is cut before it is kept; no piece of the key may survive.
  const std::string head = R"({"error":{"message":"bad key Bearer sk-test","code":"sk-test"},"pad":")";
  const std::string echo = "Authorization: Bearer ";
  // The padding places the key across a boundary. Everything before it adds up to 2048 - 3 = 2045
  // bytes, so "sk-" fills bytes 2046 to 2048 and "test" lies beyond. The head holds the key twice
  // more, once in the message and once as the error code.
  std::string body = head + std::string(2048 - head.size() - echo.size() - 3, 'x') + echo + R"(sk-test"})";
  fake.script({400, {}, "application/json", {}, {{{}, body}}});
  auto r = send("hi");
  ASSERT_TRUE(r) << r.error();
  auto errors = of_kind("error");
  ASSERT_EQ(errors.size(), 1u);
  // Searching for the shorter "sk-te" also catches a key that was cut and not only a complete one.
  EXPECT_EQ(errors[0].dump().find("sk-te"), std::string::npos) << errors[0];
  // The mask must be there too; otherwise an event that simply dropped the text would pass.
  EXPECT_NE(errors[0].dump().find("[REDACTED]"), std::string::npos) << errors[0];
  auto log_path = state->data_dir / "logs/provider-errors.jsonl";
  std::ifstream log(log_path);
  std::string text((std::istreambuf_iterator<char>(log)), {});
  EXPECT_NE(text.find("[REDACTED]"), std::string::npos);
  EXPECT_EQ(text.find("sk-te"), std::string::npos) << text;
  // Only the owner may read or write the log, and only the owner may enter its folder. Masking
  // with perms::all leaves the ordinary permission bits and ignores special ones such as setgid.
  EXPECT_EQ(std::filesystem::status(log_path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(std::filesystem::status(log_path.parent_path()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

TEST_F(FakeServiceTurnTest, CallCutOffByAKilledProgramIsClosedBeforeTheNextTurn) {
  {
    auto db = state->store->lock();
    ASSERT_TRUE(db);
    // Recreates what a killed program leaves behind: an assistant message whose tool call was
    // stored but never got a result.
    auto m = core::append_message(**db, session_id, "assistant", "", std::nullopt, std::nullopt, std::nullopt,
                                  std::nullopt);
    ASSERT_TRUE(m);
    ASSERT_TRUE(core::insert_tool_call(**db, m->id, "cut-1", "fs_read", R"({"path":"a.txt"})"));
  }
  fake.script(answer("好的"));
  auto r = send("hi");
  ASSERT_TRUE(r) << r.error();
  // One request means that the repair happened while the history was prepared, not after a refusal
  // by the service.
  ASSERT_EQ(fake.requests().size(), 1u);
  auto body = json::parse(fake.requests()[0].body);
  bool replied = false;
  // OpenAI-compatible services expect a tool reply for each tool call in the history, so the open
  // call must be answered before the new message is sent. The role is tested first because reading
  // an absent key from a const json object is undefined.
  for (const auto& m : body["messages"])
    if (m["role"] == "tool" && m["tool_call_id"] == "cut-1") replied = m["content"] == R"({"cancelled":true})";
  EXPECT_TRUE(replied) << body["messages"].dump();
}

TEST_F(FakeServiceTurnTest, FailureAfterStreamedOutputIsNotRetried) {
  std::string chunk = json{{"choices", {{{"index", 0}, {"delta", {{"content", "半"}}}}}}}.dump();
  // The stream breaks off after one piece of text, with neither a finish_reason nor the [DONE]
  // line.
  fake.script({200, {}, "text/event-stream", {}, {{{}, pennorak::testing::sse(chunk)}}, true});
  auto r = send("hi");
  ASSERT_TRUE(r) << r.error();
  // Text has already reached the page, and a second try would show it again from the start, so
  // there is no wait, no retry event and no second request.
  EXPECT_TRUE(waits.empty());
  EXPECT_TRUE(of_kind("provider_retry").empty());
  EXPECT_EQ(of_kind("content_token").size(), 1u);
  EXPECT_EQ(of_kind("error").size(), 1u);
  EXPECT_EQ(fake.requests().size(), 1u);
}

TEST_F(FakeServiceTurnTest, CancelDuringBackoffEndsTheTurnQuietly) {
  engine.backoff_wait = [this](const util::CancelFlag& cancel, std::uint64_t) {
    // The stop is issued from inside the wait, while the turn is still running. cancel_turn must
    // therefore return without waiting for the turn to end, or the two would block each other.
    EXPECT_TRUE(call("cancel_turn", json{{"req", {{"session_id", session_id}}}}.dump()));
    // The flag is already set, so this returns true at once, and that tells the turn to stop
    // instead of retrying. The five seconds only bound a failure.
    return cancel->wait_for(std::chrono::seconds(5));
  };
  fake.script(rate_limited());
  auto r = send("hi");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(events().back()["kind"], "turn_cancelled");
  // The rate limit that led to the wait is not reported, because the user's stop takes its place.
  EXPECT_TRUE(of_kind("error").empty());
}

}  // namespace

namespace {

// Adds helpers for turns that pause on a question and continue after an answer or a dismissal.
class ClarifyTurnTest : public TurnTest {
 protected:
  // Gives the first question recorded since the last clear_events, or a null value if there is
  // none.
  json question_event() const {
    for (const auto& e : events()) {
      if (e["kind"] == "clarify_question") return e;
    }
    return json();
  }
  // Takes the question id from the recorded event, so it has to be called before the events are
  // cleared.
  json clarify_args() const {
    json q = question_event();
    return json{{"req",
                 {{"session_id", session_id}, {"question_id", q["question"]["id"]}, {"selected", {"docx"}}}}};
  }
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    // Naming the answer keeps it alive for the whole loop; iterating over part of a temporary
    // could leave the loop with a dangling reference.
    json list = messages();
    for (const auto& t : list["tool_calls"]) out.push_back(t["status"]);
    return out;
  }
};

// The pause ends the send command but not the turn. The question and its tool call wait in the
// store, and the answer continues under the same turn id, with the single call going from
// awaiting_user to done.
TEST_F(ClarifyTurnTest, QuestionPausesAndTheAnswerResumesTheSameTurn) {
  ASSERT_TRUE(send("请澄清"));
  auto paused = events();
  ASSERT_EQ(paused.back()["kind"], "turn_awaiting_user");
  std::string turn_id = paused.back()["turn_id"];
  auto pending = messages()["clarify_pending"];
  ASSERT_TRUE(pending.is_object());
  EXPECT_EQ(pending["turn_id"], turn_id);
  EXPECT_EQ(statuses(), std::vector<std::string>{"awaiting_user"});
  // A waiting question refuses new messages and a wrong question id.
  EXPECT_EQ(send("hi").error(), "请先回答当前澄清问题，再发送新消息。");
  // Built while the question event is still recorded. The copy below differs only in its id, so
  // the refusal can have no other cause, and the refused attempt leaves the question open for the
  // real answer.
  json answer = clarify_args();
  json wrong = answer;
  wrong["req"]["question_id"] = "other";
  EXPECT_EQ(call_json("submit_clarify_answer", wrong).error(), "澄清问题不匹配");

  // After this the list holds only the resumed half, which is why tool_result can be expected as
  // its first event.
  handle.clear_events();
  auto r = call_json("submit_clarify_answer", answer);
  ASSERT_TRUE(r) << r.error();
  auto resumed = events();
  EXPECT_EQ(resumed.front()["kind"], "tool_result");
  EXPECT_EQ(resumed.back()["kind"], "turn_complete");
  for (const auto& e : resumed) {
    if (e.contains("turn_id")) {
      EXPECT_EQ(e["turn_id"], turn_id);
    }
  }
  EXPECT_TRUE(messages()["clarify_pending"].is_null());
  EXPECT_EQ(statuses(), std::vector<std::string>{"done"});
  // The question was closed by the first answer, so the same answer can't run the turn twice.
  EXPECT_EQ(call_json("submit_clarify_answer", answer).error(), "澄清问题已处理或不存在");
}

TEST_F(ClarifyTurnTest, DismissalResumesWithTheCancelledResult) {
  ASSERT_TRUE(send("请澄清"));
  // Clearing here makes the dismissal's tool result the first event that remains.
  handle.clear_events();
  auto r = call("cancel_clarify", json{{"req", {{"session_id", session_id}}}}.dump());
  ASSERT_TRUE(r) << r.error();
  auto all = events();
  // A dismissal is handed to the model as an ordinary tool result, and the model then finishes the
  // turn with a reply of its own.
  EXPECT_EQ(all.front()["summary"], R"({"cancelled":true})");
  EXPECT_EQ(all.back()["kind"], "turn_complete");
  auto list = messages()["messages"];
  EXPECT_EQ(list.back()["content"], "Mock 回复：澄清已取消。");
  // A second dismissal finds no open question and is refused with the same text as a late answer.
  EXPECT_EQ(call("cancel_clarify", json{{"req", {{"session_id", session_id}}}}.dump()).error(),
            "澄清问题已处理或不存在");
}

TEST_F(ClarifyTurnTest, TwoPdfReadsRunTogetherBeforeTheQuestion) {
  ASSERT_TRUE(send("读取PDF并澄清"));
  std::vector<std::string> seq;
  for (const auto& e : events()) {
    std::string k = e["kind"];
    if (k == "tool_call" || k == "tool_result" || k == "clarify_question" || k == "turn_awaiting_user") {
      // Questions and pauses have no id at the top level of the event, so they leave only the kind
      // and a colon.
      seq.push_back(k + ":" + (e.contains("id") ? e["id"].get<std::string>() : ""));
    }
  }
  // Both calls are announced before either result arrives; run one after the other, the list would
  // be call, result, call, result. The results keep the order of the calls, and the question comes
  // only after both reads are done.
  EXPECT_EQ(seq, (std::vector<std::string>{"tool_call:call_mock_pdf_1", "tool_call:call_mock_pdf_2",
                                           "tool_result:call_mock_pdf_1", "tool_result:call_mock_pdf_2",
                                           "tool_call:call_mock_clarify_1", "clarify_question:",
                                           "turn_awaiting_user:"}));
}

TEST_F(ClarifyTurnTest, StopEndsASlowTurnWithNoCallLeftOpen) {
  std::optional<ipc::CommandResult> answer;
  // send blocks until the turn ends, so it needs its own thread for the stop to arrive in the
  // middle. The main thread reads answer only after join, which makes sharing it without a lock
  // correct.
  std::thread turn([&] { answer = send("慢工具"); });
  // Waits until two events show that the turn is under way. 24000 rounds of 5 ms give a limit of
  // two minutes.
  for (int i = 0; i < 24000 && handle.events().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto stopped = call("cancel_turn", json{{"req", {{"session_id", session_id}}}}.dump());
  // The join comes before the first ASSERT: a failed ASSERT leaves the function, and destroying a
  // thread that is still joinable ends the whole program.
  turn.join();
  ASSERT_TRUE(stopped) << stopped.error();
  ASSERT_TRUE(answer && *answer) << (answer ? answer->error() : "no answer");
  EXPECT_EQ(events().back()["kind"], "turn_cancelled");
  json list = messages();
  // Calls that were stopped must be closed in the store as well, otherwise the next turn would
  // find them without a result.
  for (const auto& t : list["tool_calls"]) EXPECT_EQ(t["status"], "done");
}

TEST_F(ClarifyTurnTest, DismissalWithAllSlotsBusyResumesWhenOneFrees) {
  // A short interval lets the waiting resume notice a freed slot almost at once.
  engine.resume_retry_interval = std::chrono::milliseconds(5);
  ASSERT_TRUE(send("请澄清"));
  std::string turn_id = events().back()["turn_id"];
  std::vector<core::TaskSlotGuard> busy;
  // Three other sessions take all the slots. That this works shows that the paused turn holds none
  // itself, so its resume must get a new one.
  for (int i = 0; i < 3; ++i) {
    auto slot = core::acquire_task_slot(state->task_slots, "other" + std::to_string(i), "t", "p");
    ASSERT_TRUE(slot) << slot.error().text;
    // A slot is held for as long as its guard lives, so the guards are moved into busy to outlast
    // the loop.
    busy.push_back(std::move(*slot));
  }
  handle.clear_events();
  auto r = call("cancel_clarify", json{{"req", {{"session_id", session_id}}}}.dump());
  ASSERT_TRUE(r) << r.error();  // answered at once, the resume waits
  // The waiting resume already counts as a running task, so a new message can't slip in ahead of
  // it.
  EXPECT_EQ(send("hi").error(), "当前会话正在执行任务，请等待完成或先停止。");
  // Leaves time for several attempts at 5 ms each to fail while the slots are still taken.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // Destroying one guard frees one slot, and that is all the resume needs.
  busy.pop_back();
  // The emptiness test has to come first, because back() on an empty list is undefined. 400 rounds
  // of 5 ms allow about two seconds.
  for (int i = 0; i < 400 && (handle.events().empty() || json::parse(handle.events().back())["kind"] != "turn_complete");
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(events().back()["kind"], "turn_complete");
  EXPECT_EQ(events().back()["turn_id"], turn_id);
}

TEST_F(ClarifyTurnTest, DeferredResumeGivesUpAfterItsAttempts) {
  engine.resume_retry_interval = std::chrono::milliseconds(1);
  // With 1 ms between attempts and no slot ever freed, the resume runs out of attempts almost
  // immediately.
  engine.resume_max_attempts = 3;
  ASSERT_TRUE(send("请澄清"));
  std::vector<core::TaskSlotGuard> busy;
  for (int i = 0; i < 3; ++i) busy.push_back(*core::acquire_task_slot(state->task_slots, "o" + std::to_string(i), "t", "p"));
  handle.clear_events();
  ASSERT_TRUE(call("cancel_clarify", json{{"req", {{"session_id", session_id}}}}.dump()));
  // The resume ends by itself here, so waiting for the background work is enough and no polling is
  // needed.
  runner.join_all();
  auto last = events().back();
  EXPECT_EQ(last["kind"], "error");
  // The dismissal itself was saved; only the continuation of the turn is given up, and the text
  // says so.
  EXPECT_EQ(last["message"], "澄清取消已保存，但等待恢复超时。");
  // The slots must be free again before the next send, since otherwise a refusal could come from
  // them and not from a leftover resume.
  busy.clear();
  EXPECT_TRUE(send("hi"));  // the pending resume is gone
}

}  // namespace

namespace {

// Plays through two paths that close the same call: the dismissal writes its result first, and
// then the stopped turn cleans up the calls it believes are open. Whichever comes second must see
// that the reply already exists.
TEST_F(ClarifyTurnTest, LateStopDoesNotAnswerADismissedQuestionTwice) {
  ASSERT_TRUE(send("请澄清"));
  json pending = messages()["clarify_pending"];
  std::string call_id = pending["tool_call_id"];
  {
    // What cancel_clarify does while the pausing turn is still winding down.
    auto db = state->store->lock();
    auto closed = core::close_clarify_pending(**db, session_id, R"({"cancelled":true})");
    // The outer check is for a store error, the inner value says whether a question was really
    // closed.
    ASSERT_TRUE(closed && *closed);
  }
  // The turn's own view of the call is now out of date: it carries the stored id but knows nothing
  // of the dismissal.
  agent::PreparedToolCall call;
  call.id = call_id;
  call.name = "clarify_ask";
  const agent::PreparedToolCall* open[] = {&call};
  std::vector<agent::ChatMessage> history;
  std::uint32_t growth = 0;
  auto flag = util::new_cancel_flag();
  // The flag is set beforehand, because the function is called as it would be after a stop.
  flag->cancel();
  auto r = agent::finalize_cancelled_step(&handle, *state, session_id, "t", 1, open, history, growth, flag);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, agent::StepCancel::Cancelled);
  // Nothing is added to the history either, so the model's view and the store don't drift apart.
  EXPECT_TRUE(history.empty());
  json list = messages();
  int replies = 0;
  // Adds one for each stored message that answers this call. Messages without a tool_call_id hold
  // null there, which never equals the id.
  for (const auto& m : list["messages"]) replies += m["tool_call_id"] == call_id;
  EXPECT_EQ(replies, 1);
}

}  // namespace

namespace {

// Writes notes.txt once, then answers.
class WritingProvider final : public agent::ChatProvider {
 public:
  agent::ChatResult stream_chat(agent::ChatRequest request, std::optional<std::string>,
                                const agent::EventSink&) const override {
    agent::ChatResponse r;
    // Progress is read from the request and not from a member, so the class needs no state. It
    // works even though provider_for creates a new object each time: the first request has no tool
    // message and gets the write, the next one has its result and gets "done".
    bool answered = std::any_of(request.messages.begin(), request.messages.end(),
                                [](const agent::ChatMessage& m) { return m.role == "tool"; });
    if (answered) {
      r.content = "done";
    } else {
      r.tool_calls.push_back({"call_w", "function", "fs_write", R"({"path":"notes.txt","content":"mine"})"});
    }
    return r;
  }
};

TEST_F(TurnTest, FileHeldByAnotherSessionAnswersFileBusy) {
  engine.provider_for = [](core::ModelId) { return std::make_unique<WritingProvider>(); };
  std::string pid;
  {
    auto db = state->store->lock();
    auto s = core::get_session(**db, session_id);
    // The lock table is keyed by project, so the test needs the same project id that the turn will
    // use.
    pid = (*s)->project_id;
  }
  // Another session's running turn holds the file.
  core::PlannedPath planned{pid, "notes.txt", core::IoAccess::Write};
  // The returned guard keeps the lock until the test ends, so the turn runs while the file is
  // taken. The path is relative to the project folder, in the same form as in the tool call.
  auto held = core::acquire_file_locks(state->file_locks, pid, "other-session", "other-turn", "别的会话",
                                       std::span<const core::PlannedPath>(&planned, 1));
  ASSERT_TRUE(held);
  auto r = send("写文件");
  // A busy file doesn't fail the turn. The model gets the refusal as a tool result and can still
  // finish its answer.
  ASSERT_TRUE(r) << r.error();
  json result;
  for (const auto& e : events()) {
    if (e["kind"] == "tool_result") result = e;
  }
  ASSERT_TRUE(result.is_object());
  EXPECT_EQ(result["ok"], false);
  auto busy = json::parse(result["summary"].get<std::string>());
  // The result names the blocking session, which tells the reader who holds the file.
  EXPECT_EQ(busy["blocking_session_id"], "other-session");
  EXPECT_EQ(events().back()["kind"], "turn_complete");
  // The check reads the disk as well, because a tool could report a refusal after it had already
  // written.
  std::ifstream in(root() / "notes.txt");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "hello");  // untouched
}

}  // namespace
