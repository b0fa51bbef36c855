// Session titles after completed turns and generate_suggestions, on a real
// store with scripted model calls.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <mutex>

#include "agent/engine_settings.h"
#include "agent/provider/mock.h"
#include "agent/suggest.h"
#include "agent/title_gen.h"
#include "core/store/sessions.h"
#include "support/command_fixture.h"
#include "support/scripted_provider.h"

using namespace pennorak;
using nlohmann::json;

namespace {

// Scripts the title and suggestion calls; every other call goes to the mock.
struct Script : pennorak::testing::ProviderScript {
  Script() {
    // Calls are told apart by turn_id alone. Ordinary turns therefore never show up in
    // script->requests, and a test can count title and suggestion calls without subtracting the
    // conversation itself.
    takes = [](const agent::ChatRequest& r) { return r.turn_id == "autotitle" || r.turn_id.starts_with("suggest-"); };
  }
};
using pennorak::testing::ScriptedProvider;

// The defaults describe a complete answer. Passing "length" as finish, or some tool calls, turns
// the same text into one that the title code must reject.
agent::ChatResult reply(std::string content, std::string finish = "stop", std::vector<agent::ToolCall> calls = {}) {
  agent::ChatResponse r;
  r.content = std::move(content);
  r.finish_reason = std::move(finish);
  r.tool_calls = std::move(calls);
  return r;
}

// Holds the call until the limit cancels it.
agent::ChatResult wait_for_cancel(const agent::ChatRequest& request) {
  // Without a cancel flag there is nothing to wait on, so the call fails at once with the same
  // error.
  if (!request.cancel) return std::unexpected(agent::ProviderError::cancelled());
  // The thirty seconds are just an upper bound that keeps a test from hanging. The engine limits
  // of 100 ms in SetUp should set the flag long before that.
  request.cancel->wait_for(std::chrono::seconds(30));
  return std::unexpected(agent::ProviderError::cancelled());
}

class TitleSuggestionTest : public pennorak::testing::CommandFixture {
 protected:
  // The base fixture goes first because it provides the store and context used below. The engine
  // is attached before the first command, and since ctx keeps a pointer, a test may still change
  // engine later.
  void SetUp() override {
    CommandFixture::SetUp();
    std::filesystem::create_directories(root());
    // The lambda holds its own share of the script, and each new provider works on that same
    // object. A test can therefore replace script->answer between calls and read requests
    // afterwards.
    engine.provider_for = [s = script](core::ModelId) { return std::make_unique<ScriptedProvider>(s); };
    engine.title_timeout = std::chrono::milliseconds(100);
    engine.suggestion_timeout = std::chrono::milliseconds(100);
    ctx.engine = &engine;
    project_id = ok("create_project", json{{"req", {{"name", "P"}, {"root_path", root().string()}}}}.dump())["id"];
    session_id = new_session("新会话");
  }
  std::filesystem::path root() const { return dir.path() / "proj"; }
  // Creates the session through the real command, then switches its model with SQL so that its
  // turns run on the mock and need no key.
  std::string new_session(const std::string& title) {
    auto s = ok("create_session", json{{"req", {{"project_id", project_id}, {"title", title}}}}.dump());
    std::string id = s["id"];
    sql("UPDATE sessions SET model = 'mock' WHERE id = '" + id + "'");
    return id;
  }
  // The store lock lives in db and is given back on return, so a command issued afterwards can
  // take it.
  void sql(const std::string& statement) {
    auto db = state->store->lock();
    ASSERT_TRUE(db);
    ASSERT_TRUE((**db).execute(statement));
  }
  // Both the query result and the optional row inside it are unwrapped without a check, so id must
  // name an existing session.
  core::Session session(const std::string& id) {
    auto db = state->store->lock();
    return **core::get_session(**db, id);
  }
  ipc::CommandResult send(const std::string& id, const std::string& content) {
    return call_json("send_message", json{{"req", {{"session_id", id}, {"content", content}, {"attachments", json::array()}}}});
  }
  // Keeps the order in which the events were recorded and covers everything since the last
  // clear_events.
  std::vector<json> title_events() const {
    std::vector<json> out;
    for (const auto& e : handle.events()) {
      auto j = json::parse(e);
      if (j["kind"] == "session_title_updated") out.push_back(j);
    }
    return out;
  }
  ipc::CommandResult suggest(const std::string& id, const std::string& kind) {
    return call_json("generate_suggestions", json{{"req", {{"session_id", id}, {"kind", kind}}}});
  }
  // Suggestions need this key even though the sessions here run on the mock.
  void set_deepseek_key() { ok("set_api_key", json{{"provider", "deepseek"}, {"apiKey", "sk-test"}}.dump()); }

  std::shared_ptr<Script> script = std::make_shared<Script>();
  agent::EngineSettings engine;
  std::string project_id;
  std::string session_id;
};

TEST_F(TitleSuggestionTest, FirstTurnTakesTheHeuristicTitleSecondAsksTheModel) {
  // The model's answer comes wrapped in quotes and ends with a full stop; the stored title below
  // has lost both.
  script->answer = [](const agent::ChatRequest&) { return reply("\"季度报告分析。\""); };
  // The heuristic skips the blank first line, takes only the next one and strips the heading
  // marks, the bold marks and the link target, which gives "Quarterly report for Q3".
  ASSERT_TRUE(send(session_id, "\n## **Quarterly** report for [Q3](x)\nmore lines"));
  EXPECT_EQ(session(session_id).title, "Quarterly report for Q3");
  EXPECT_TRUE(script->requests.empty());

  ASSERT_TRUE(send(session_id, "second"));
  // The title call runs in the background, so the row, the events and the script may be read only
  // after this wait.
  runner.join_all();
  auto s = session(session_id);
  EXPECT_EQ(s.title, "季度报告分析");
  EXPECT_TRUE(s.autotitle_llm_done);
  auto events = title_events();
  // Nothing was cleared since the first turn, so a count of one also shows that the heuristic
  // title sent no event of this kind.
  ASSERT_EQ(events.size(), 1u);
  // Both sides are dumped from objects with sorted keys, so this compares names and values and
  // allows no extra field, but says nothing about the order sent.
  EXPECT_EQ(events[0].dump(), json({{"kind", "session_title_updated"}, {"session_id", session_id}, {"title", "季度报告分析"}}).dump());

  ASSERT_EQ(script->requests.size(), 1u);
  const auto& r = script->requests[0];
  EXPECT_EQ(r.session_id, session_id);
  EXPECT_EQ(r.messages.size(), 2u);
  EXPECT_EQ(r.messages[0].content, "你是会话标题生成器。根据对话摘要输出一行简短中文标题。");
  const std::string prompt = *r.messages[1].content;
  EXPECT_TRUE(prompt.starts_with("根据以下两轮对话，生成一个简短的会话标题（单行，不超过 40 个字符）。")) << prompt;
  // The prompt quotes the user's message raw, with its leading newline and Markdown, unlike the
  // cleaned heuristic title.
  EXPECT_NE(prompt.find("对话：\n\n[用户] \n## **Quarterly** report for [Q3](x)\nmore lines\n\n[助手] Mock"), std::string::npos)
      << prompt;
  EXPECT_EQ(r.max_output_tokens, 1024u);
  EXPECT_TRUE(r.tools.empty());
  EXPECT_EQ(script->keys[0], std::nullopt);  // the mock needs no key

  // Later turns never ask again.
  ASSERT_TRUE(send(session_id, "third"));
  runner.join_all();
  EXPECT_EQ(script->requests.size(), 1u);
}

// Whatever goes wrong, autotitle_llm_done ends up true. The flag records that the one attempt was
// used, not that it succeeded, which is why no retry follows.
TEST_F(TitleSuggestionTest, UnusableTitleCallsLeaveTheTitleAndAreNeverRetried) {
  struct Case {
    const char* name;
    std::function<agent::ChatResult(const agent::ChatRequest&)> answer;
  } cases[] = {
      {"cut off", [](const agent::ChatRequest&) { return reply("标题", "length"); }},
      {"tool calls", [](const agent::ChatRequest&) { return reply("标题", "stop", {{"c1", "function", "fs_list", "{}"}}); }},
      {"failed", [](const agent::ChatRequest&) -> agent::ChatResult { return std::unexpected(agent::ProviderError::missing_api_key()); }},
      {"too slow", wait_for_cancel},
      {"renamed meanwhile",
       [this](const agent::ChatRequest& r) {
         // The rename happens while the title call is still open, so the task has to notice it
         // when the answer arrives and let the user's title win.
         ok("update_session", json{{"req", {{"session_id", r.session_id}, {"title", "Mine"}}}}.dump());
         return reply("模型标题");
       }},
  };
  for (const auto& c : cases) {
    script->answer = c.answer;
    // Each case needs its own session, because the done flag belongs to the session and would
    // block the next attempt.
    std::string id = new_session("My notes");  // not a default title: the heuristic leaves it
    handle.clear_events();
    ASSERT_TRUE(send(id, "one"));
    ASSERT_TRUE(send(id, "two"));
    runner.join_all();
    auto s = session(id);
    EXPECT_TRUE(s.autotitle_llm_done) << c.name;
    EXPECT_EQ(s.title, std::string(c.name) == "renamed meanwhile" ? "Mine" : "My notes") << c.name;
    // This holds for the rename too: update_session itself sends no such event.
    EXPECT_TRUE(title_events().empty()) << c.name;
  }
}

TEST_F(TitleSuggestionTest, TitleTaskNeedsTheClaimAndAKey) {
  script->answer = [](const agent::ChatRequest&) { return reply("标题"); };
  // A user-edited title is never claimed; a keyless real model claims and stops.
  std::string edited = new_session("x");
  sql("UPDATE sessions SET title_user_edited = 1 WHERE id = '" + edited + "'");
  std::string keyless = new_session("y");
  sql("UPDATE sessions SET model = 'kimi-k2.6' WHERE id = '" + keyless + "'");
  // The task is called directly here, not after two turns, and its effects are read right after it
  // returns. The scripted provider would answer for either session, so an empty request list shows
  // that both stopped before reaching it.
  for (const auto& id : {edited, keyless}) agent::generate_session_title(&handle, state, engine, id);
  EXPECT_FALSE(session(edited).autotitle_llm_done);
  EXPECT_TRUE(session(keyless).autotitle_llm_done);
  EXPECT_TRUE(script->requests.empty());
}

// The refusals come in a fixed order: key, session, kind, project. The same unknown session first
// reports the missing key and, once the key is stored, "session not found".
TEST_F(TitleSuggestionTest, SuggestionRefusals) {
  EXPECT_EQ(suggest("nope", "starter").error(), "suggestions disabled: DeepSeek API key not configured");
  set_deepseek_key();
  EXPECT_EQ(suggest("nope", "starter").error(), "session not found");
  // Kinds are matched with their case, so the capital S is enough to be refused.
  EXPECT_EQ(suggest(session_id, "Starter").error(), "unknown suggestion kind: Starter");
  // The session row outlives its project here, which is what makes the last check reachable.
  sql("DELETE FROM projects");
  EXPECT_EQ(suggest(session_id, "followup").error(), "project not found");
  EXPECT_TRUE(script->requests.empty());
}

TEST_F(TitleSuggestionTest, FollowupAsksDeepseekAndKeepsThreeCleanTexts) {
  set_deepseek_key();
  // One finished turn gives the follow-up something to quote. It is also too early for a title
  // call, so the request count below is exactly one.
  ASSERT_TRUE(send(session_id, "hi"));
  script->answer = [](const agent::ChatRequest&) {
    return reply(R"({"suggestions":["  padded  ","", "b", "c", "d"]})");
  };
  auto r = suggest(session_id, "followup");
  ASSERT_TRUE(r) << r.error();
  // "padded" loses its spaces, and "d" falls away because the list stops at three.
  EXPECT_EQ(*r, R"(["padded","b","c"])");

  ASSERT_EQ(script->requests.size(), 1u);
  const auto& req = script->requests[0];
  EXPECT_EQ(req.turn_id, "suggest-followup");
  // The request goes to this model with the stored key, although the session itself runs on the
  // mock.
  EXPECT_EQ(req.model, core::ModelId::DeepseekFlash);
  EXPECT_EQ(req.max_output_tokens, 512u);
  EXPECT_EQ(req.response_format, json({{"type", "json_object"}}));
  EXPECT_FALSE(req.thinking_enabled);
  EXPECT_EQ(script->keys[0], "sk-test");
  ASSERT_EQ(req.messages.size(), 2u);
  EXPECT_EQ(req.messages[0].role, "system");
  // size() counts UTF-8 bytes and not characters, so editing the system text means working this
  // number out again in bytes.
  EXPECT_EQ(req.messages[0].content->size(), 236u);
  const std::string prompt = *req.messages[1].content;
  EXPECT_NE(prompt.find("\n\n对话：\n[user] hi\n[assistant] Mock"), std::string::npos) << prompt;
  EXPECT_TRUE(prompt.ends_with("\n\n工具：[]")) << prompt;
}

TEST_F(TitleSuggestionTest, StarterCutsLongTextsAndReadsDocumentsWithoutTheStore) {
  set_deepseek_key();
  std::ofstream(root() / "report.md") << "季度数据";
  // Starting at false makes the test fail as well if the reader is never called.
  bool store_free = false;
  engine.read_document_markdown = [&](const std::filesystem::path& p) -> std::expected<std::string, std::string> {
    // Another store user must get through while documents are read.
    auto other = std::async(std::launch::async, [&] { return state->store->lock().has_value(); });
    // The wait ends as soon as the other thread has taken the lock; the two minutes are only a
    // ceiling. A store held across the read would leave the future unready.
    store_free = other.wait_for(std::chrono::minutes(2)) == std::future_status::ready;
    return agent::read_plain_document(p);
  };
  std::string long_text(81, 'x');
  script->answer = [&](const agent::ChatRequest&) {
    // This answer is a bare array, while the follow-up test wraps its list in an object, so both
    // shapes are accepted.
    return reply(json({long_text, "b", "c", "d", "e"}).dump());
  };
  auto r = suggest(session_id, "starter");
  ASSERT_TRUE(r) << r.error();
  // A text of 81 characters is cut to 80 and gets an ellipsis. The fifth suggestion is dropped, so
  // starters stop at four where follow-ups stop at three.
  EXPECT_EQ(*r, json({std::string(80, 'x') + "…", "b", "c", "d"}).dump());
  EXPECT_TRUE(store_free);
  EXPECT_EQ(script->requests[0].turn_id, "suggest-starter");
  EXPECT_NE(script->requests[0].messages[1].content->find("\n\n### report.md\n季度数据"), std::string::npos);
}

TEST_F(TitleSuggestionTest, FailedOrLateSuggestionCallsGiveAnEmptyList) {
  set_deepseek_key();
  // std::function as the element type lets the plain function and the lambdas share one list. They
  // cover a call past its limit, a failed call and an answer that holds no list.
  for (auto answer : std::vector<std::function<agent::ChatResult(const agent::ChatRequest&)>>{
           wait_for_cancel,
           [](const agent::ChatRequest&) -> agent::ChatResult { return std::unexpected(agent::ProviderError::cancelled()); },
           [](const agent::ChatRequest&) { return reply("sorry, no ideas"); }}) {
    script->answer = answer;
    auto r = suggest(session_id, "followup");
    // A failed model call is not an error to the caller: the command succeeds and returns an empty
    // list.
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "[]");
  }
}

}  // namespace
