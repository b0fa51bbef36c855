// Whole turns through send_message on a real store: the mock model, and an
// OpenAI-compatible fake service on loopback for retries and failures.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include "agent/engine_settings.h"
#include "agent/provider/provider_factory.h"
#include "core/store/clarify.h"
#include "provider/fake_service.h"
#include "support/command_fixture.h"

using namespace pennorak;
using nlohmann::json;

namespace {

class TurnTest : public pennorak::testing::CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    std::filesystem::create_directories(root());
    std::ofstream(root() / "notes.txt") << "hello";
    ctx.engine = &engine;
    auto project = ok("create_project", json{{"req", {{"name", "P"}, {"root_path", root().string()}}}}.dump());
    auto session = ok("create_session",
                      json{{"req", {{"project_id", project["id"]}, {"title", "T"}, {"model", "deepseek-v4-flash"}}}}
                          .dump());
    session_id = session["id"].get<std::string>();
    set_model("mock");
  }
  std::filesystem::path root() const { return dir.path() / "proj"; }
  void set_model(const std::string& model) {
    sql("UPDATE sessions SET model = '" + model + "' WHERE id = '" + session_id + "'");
  }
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
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& e : events()) {
      std::string k = e["kind"];
      if (out.empty() || out.back() != k || (k != "reasoning_token" && k != "content_token")) out.push_back(k);
    }
    return out;
  }
  json messages() { return ok("list_messages", json{{"sessionId", session_id}}.dump()); }

  agent::EngineSettings engine;
  std::string session_id;
};

TEST_F(TurnTest, MockHiStreamsStoresAndCompletes) {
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
    if (e["kind"] != "context_usage") EXPECT_EQ(e["turn_id"], turn_id) << e.dump();
  }
  auto list = messages()["messages"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["role"], "user");
  EXPECT_EQ(list[0]["content"], "hi");
  EXPECT_EQ(list[1]["role"], "assistant");
  EXPECT_EQ(all[all.size() - 2]["message"]["id"], list[1]["id"]);
  // The turn is over: its slot and registration are free again.
  EXPECT_EQ(err("cancel_turn", json{{"req", {{"session_id", session_id}}}}.dump()), "当前没有进行中的任务。");
  EXPECT_TRUE(send("again"));
}

TEST_F(TurnTest, RefusalsStoreNothingAndSendNothing) {
  auto img = [](std::string path, std::string mime) { return json{{"path", path}, {"mime", mime}}; };
  json five = json::array();
  for (int i = 0; i < 5; ++i) five.push_back(img(".cache/attachments/a.png", "image/png"));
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
       "当前模型不支持图片输入，请选用 Kimi K2.6 或 MiMo v2.5"},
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
    auto db = state->store->lock();
    ASSERT_TRUE(core::insert_clarify_pending(**db, session_id, "t0", "call_0", "{}"));
  }
  EXPECT_EQ(send(" ").error(), "消息不能为空");  // emptiness is checked before the waiting question
  EXPECT_EQ(send("hi").error(), "请先回答当前澄清问题，再发送新消息。");
  EXPECT_EQ(call_json("send_message", json{{"req", {{"session_id", "nope"}, {"content", "hi"}, {"attachments", json::array()}}}})
                .error(),
            "session not found");
  EXPECT_TRUE(messages()["messages"].empty());
  EXPECT_TRUE(handle.events().empty());
}

TEST_F(TurnTest, AttachmentsOnlyMessageIsAcceptedUntrimmed) {
  std::filesystem::create_directories(root() / ".cache/attachments");
  std::ofstream(root() / ".cache/attachments/a.png") << "\x89PNG";
  set_model("kimi-k2.6");
  // No key is stored: the turn starts, stores the message and fails at the call.
  auto r = send("  ", json::array({{{"path", "./.cache/attachments/a.png"}, {"mime", "image/png"}}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "missing api key");
  auto list = messages()["messages"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["content"], "  ");
  EXPECT_EQ(list[0]["attachments_json"], R"([{"path":"./.cache/attachments/a.png","mime":"image/png"}])");
}

TEST_F(TurnTest, ToolStepsRunThroughTheRegistryUntilTheStepLimit) {
  auto r = send("列出");
  ASSERT_TRUE(r) << r.error();
  auto all = events();
  std::set<std::string> ids;
  std::size_t tool_results = 0;
  for (const auto& e : all) {
    if (e["kind"] == "tool_result") {
      ++tool_results;
      EXPECT_TRUE(ids.insert(e["id"].get<std::string>()).second) << "call ids must be unique";
    }
  }
  EXPECT_EQ(tool_results, 64u);
  auto first = std::find_if(all.begin(), all.end(), [](const json& e) { return e["kind"] == "tool_result"; });
  EXPECT_EQ(json::parse((*first)["summary"].get<std::string>()),
            json::parse(R"({"entries":[{"is_dir":false,"name":"notes.txt"}]})"));
  EXPECT_EQ((*first)["ok"], true);
  EXPECT_FALSE(first->contains("changed_paths"));
  auto stored = messages();
  EXPECT_EQ(stored["tool_calls"].size(), 64u);
  EXPECT_EQ(stored["tool_calls"][0]["status"], "done");
  EXPECT_EQ(all.back()["kind"], "error");
  EXPECT_EQ(all.back()["message"], "Reached maximum tool steps");
  EXPECT_EQ(all.back().size(), 4u);
}

class FakeServiceTurnTest : public TurnTest {
 protected:
  void SetUp() override {
    TurnTest::SetUp();
    agent::ProviderEndpoints endpoints;
    endpoints.deepseek = fake.url("");
    engine.provider_for = [endpoints](agent::ModelId m) { return agent::provider_for_model(m, endpoints); };
    engine.retry_policy = agent::RetryPolicy{};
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
  static pennorak::testing::FakeReply answer(std::string text) {
    std::string chunk = json{{"choices", {{{"index", 0}, {"delta", {{"content", text}}}}}}}.dump();
    std::string done = json{{"choices", {{{"index", 0}, {"delta", json::object()}, {"finish_reason", "stop"}}}}}.dump();
    return {200, {}, "text/event-stream", {}, {{{}, pennorak::testing::sse(chunk) + pennorak::testing::sse(done) + "data: [DONE]\n\n"}}};
  }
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
  fake.script(rate_limited());
  fake.script(rate_limited());
  fake.script(answer("好的"));
  auto r = send("hi");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(waits, (std::vector<std::uint64_t>{1000, 3000}));
  auto retries = of_kind("provider_retry");
  ASSERT_EQ(retries.size(), 2u);
  EXPECT_EQ(retries[0]["attempt"], 1);
  EXPECT_EQ(retries[1]["attempt"], 2);
  EXPECT_EQ(retries[1]["max"], 2);
  EXPECT_EQ(retries[1]["code"], "rate_limit");
  EXPECT_EQ(retries[1]["delay_ms"], 3000);
  EXPECT_EQ(events().back()["kind"], "turn_complete");
}

TEST_F(FakeServiceTurnTest, FailureForGoodIsReportedAndLogged) {
  fake.script(rate_limited());
  auto r = send("hi");
  ASSERT_TRUE(r) << r.error();  // reported to the page, not to the caller
  auto errors = of_kind("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["code"], "rate_limit");
  EXPECT_EQ(errors[0]["retryable"], true);
  EXPECT_EQ(errors[0]["hint"], "已自动重试仍失败，请稍后再试或切换模型");
  EXPECT_TRUE(errors[0]["message"].get<std::string>().starts_with("模型服务限流\xEF\xBC\x9A")) << errors[0];
  std::ifstream log(state->data_dir / "logs/provider-errors.jsonl");
  std::string line;
  ASSERT_TRUE(std::getline(log, line));
  auto record = json::parse(line);
  EXPECT_EQ(record["attempts"], 2);
  EXPECT_EQ(record["model"], "deepseek-flash");
  EXPECT_EQ(record["session_id"], session_id);
}

TEST_F(FakeServiceTurnTest, FailureAfterStreamedOutputIsNotRetried) {
  std::string chunk = json{{"choices", {{{"index", 0}, {"delta", {{"content", "半"}}}}}}}.dump();
  fake.script({200, {}, "text/event-stream", {}, {{{}, pennorak::testing::sse(chunk)}}, true});
  auto r = send("hi");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(waits.empty());
  EXPECT_TRUE(of_kind("provider_retry").empty());
  EXPECT_EQ(of_kind("content_token").size(), 1u);
  EXPECT_EQ(of_kind("error").size(), 1u);
  EXPECT_EQ(fake.requests().size(), 1u);
}

TEST_F(FakeServiceTurnTest, CancelDuringBackoffEndsTheTurnQuietly) {
  engine.backoff_wait = [this](const util::CancelFlag& cancel, std::uint64_t) {
    EXPECT_TRUE(call("cancel_turn", json{{"req", {{"session_id", session_id}}}}.dump()));
    return cancel->wait_for(std::chrono::seconds(5));
  };
  fake.script(rate_limited());
  auto r = send("hi");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(events().back()["kind"], "turn_cancelled");
  EXPECT_TRUE(of_kind("error").empty());
}

}  // namespace
