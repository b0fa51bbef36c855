// Compaction through the commands: inside a mock-model turn near its
// window, and on request through compact_session, with a scripted model.
#include "agent/compaction.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "agent/compaction_boundary.h"
#include "agent/engine_settings.h"
#include "core/store/store.h"
#include "support/command_fixture.h"
#include "support/scripted_provider.h"

using namespace pennorak;
using nlohmann::json;

namespace {

// Answers summary requests with `summary` and turn requests with a plain
// final answer; keeps every request it saw.
struct Script : pennorak::testing::ProviderScript {
  // The reply is padded with blanks and a newline so that the stored summary shows whether it was
  // trimmed. Tests replace this function to script other outcomes.
  std::function<agent::ChatResult(const agent::ChatRequest&)> summary = [](const agent::ChatRequest&) {
    agent::ChatResponse r;
    r.content = "  the summary \n";
    r.finish_reason = "stop";
    return agent::ChatResult(r);
  };
  Script() {
    // The lambda holds this object's address, so a Script must not be copied or moved once built;
    // the fixture shares one through a pointer. It looks up summary at call time, so a replacement
    // set later takes effect.
    answer = [this](const agent::ChatRequest& request) {
      // The two kinds of request are told apart by their first message alone, which must be
      // exactly the summary system text.
      bool is_summary = !request.messages.empty() && request.messages[0].content == agent::kSummarySystemText;
      if (is_summary) return summary(request);
      agent::ChatResponse r;
      r.content = "done";
      r.finish_reason = "stop";
      return agent::ChatResult(r);
    };
  }
};
using pennorak::testing::ScriptedProvider;

// Gives each test a project and a session on the mock model, with the engine wired to the script,
// so a command runs its full path without a network.
class CompactionCommandTest : public pennorak::testing::CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    std::filesystem::create_directories(dir.path() / "proj");
    // A new provider is made per call, but all share the one script, so seen() gathers the
    // requests of every provider in order.
    engine.provider_for = [s = script](core::ModelId) { return std::make_unique<ScriptedProvider>(s); };
    ctx.engine = &engine;
    auto project =
        ok("create_project", json{{"req", {{"name", "P"}, {"root_path", (dir.path() / "proj").string()}}}}.dump());
    auto session = ok("create_session", json{{"req", {{"project_id", project["id"]}, {"title", "T"}}}}.dump());
    session_id = session["id"].get<std::string>();
    // Set in the table directly because create_session refuses the mock model.
    sql("UPDATE sessions SET model = 'mock' WHERE id = '" + session_id + "'");
  }
  void sql(const std::string& statement) {
    auto db = state->store->lock();
    ASSERT_TRUE(db);
    ASSERT_TRUE((**db).execute(statement)) << statement;
  }
  void seed(std::initializer_list<const char*> contents) {
    auto db = state->store->lock();
    ASSERT_TRUE(db);
    // Starts from a user message on every call, so roles keep alternating across two seeds only if
    // the first had an even count.
    bool user = true;
    for (const char* c : contents) {
      ASSERT_TRUE(core::append_message(**db, session_id, user ? "user" : "assistant", std::string(c), {}, {}, {}, {}));
      user = !user;
    }
  }
  // content, seq, archived of every stored message.
  std::vector<std::tuple<std::string, std::int64_t, bool>> rows() {
    auto db = state->store->lock();
    auto st = (**db).prepare("SELECT content, seq, archived FROM messages WHERE session_id = ?1 ORDER BY seq");
    st->bind(1, session_id);
    std::vector<std::tuple<std::string, std::int64_t, bool>> out;
    while (*st->step()) out.emplace_back(*st->text(0), *st->int64(1), *st->flag(2));
    // Returned by value, so a test can keep a snapshot and compare it with the table later.
    return out;
  }
  // Keeps the order in which events were sent, whatever the order of kinds, so checks by index
  // also check the sequence.
  std::vector<json> events_of(std::initializer_list<std::string> kinds) const {
    std::vector<json> out;
    for (const auto& e : handle.events()) {
      json v = json::parse(e);
      for (const auto& k : kinds)
        if (v["kind"] == k) out.push_back(v);
    }
    return out;
  }
  // Hands back the raw result, since tests look at refusals as well as answers.
  ipc::CommandResult compact() { return call_json("compact_session", json{{"sessionId", session_id}}); }

  std::shared_ptr<Script> script = std::make_shared<Script>();
  agent::EngineSettings engine;
  std::string session_id;
};

// The form in which a summary is stored: the prefix, then the reply with its outer blanks removed.
const std::string kSummary = std::string(agent::kSummaryPrefix) + "the summary";

TEST_F(CompactionCommandTest, TurnNearTheWindowCompactsBeforeItsModelCall) {
  seed({"q1", "a1", "q2", "a2"});
  sql("UPDATE sessions SET last_token_count = 60000 WHERE id = '" + session_id + "'");  // mock window 100,000
  auto r = call_json("send_message",
                     json{{"req", {{"session_id", session_id}, {"content", "q3"}, {"attachments", json::array()}}}});
  ASSERT_TRUE(r) << r.error();

  auto compaction = events_of({"compaction_started", "context_compacted", "context_usage"});
  // The turn may report its usage again after the model call, so only the first three events are
  // fixed.
  ASSERT_GE(compaction.size(), 3u);
  EXPECT_EQ(compaction[0], (json{{"kind", "compaction_started"}, {"session_id", session_id}, {"trigger", "auto"}}));
  EXPECT_EQ(compaction[1]["kind"], "context_compacted");
  // This is the stored count, not an estimate; the five short texts alone would come nowhere near
  // it.
  EXPECT_EQ(compaction[1]["before_tokens"], 60000);
  EXPECT_EQ(compaction[1]["trigger"], "auto");
  EXPECT_EQ(compaction[2]["kind"], "context_usage");
  EXPECT_EQ(compaction[2]["used_tokens"], compaction[1]["after_tokens"]);
  EXPECT_EQ(compaction[2]["max_tokens"], 100000);

  // The head is archived; the summary takes the first kept message's seq.
  using Row = std::tuple<std::string, std::int64_t, bool>;
  // Before compaction the rows were q1 to q3 at 1 to 5. The summary takes 4, so a2 moves from 4 to
  // 5 and q3 from 5 to 6, and the answer is added at 7.
  EXPECT_EQ(rows(), (std::vector<Row>{{"q1", 1, true},
                                      {"a1", 2, true},
                                      {"q2", 3, true},
                                      {kSummary, 4, false},
                                      {"a2", 5, false},
                                      {"q3", 6, false},
                                      {"done", 7, false}}));
  // The model call after it got the rebuilt history.
  auto seen = script->seen();
  // The first request asks for the summary and the second is the turn itself.
  ASSERT_EQ(seen.size(), 2u);
  const auto& turn = seen[1].messages;
  ASSERT_EQ(turn.size(), 4u);
  EXPECT_EQ(turn[0].role, "system");
  EXPECT_EQ(turn[1].content, kSummary);
  EXPECT_EQ(turn[2].content, "a2");
  EXPECT_EQ(turn[3].content, "q3");
  // A summary made inside a turn goes out under that turn's id; a manual one uses
  // "manual-compact".
  EXPECT_EQ(seen[0].turn_id, seen[1].turn_id);
}

TEST_F(CompactionCommandTest, TurnWithoutSplitTrimsOldestWithoutSummary) {
  std::string long_question(200'100, 'x');  // about 50,025 tokens: over the mock's 50,000 target alone
  seed({long_question.c_str()});
  auto r = call_json("send_message",
                     json{{"req", {{"session_id", session_id}, {"content", "q2"}, {"attachments", json::array()}}}});
  ASSERT_TRUE(r) << r.error();
  // Trimming asks the model for nothing, so no start is announced, but the result is still
  // reported.
  EXPECT_TRUE(events_of({"compaction_started"}).empty());
  auto events = events_of({"context_compacted", "context_usage"});
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0]["kind"], "context_compacted");
  EXPECT_GT(events[0]["before_tokens"].get<std::uint32_t>(), 50'000u);
  EXPECT_EQ(events[1]["used_tokens"], events[0]["after_tokens"]);

  using Row = std::tuple<std::string, std::int64_t, bool>;
  // No summary row is inserted, so q2 keeps seq 2. The long question is archived, not deleted.
  EXPECT_EQ(rows(), (std::vector<Row>{{long_question, 1, true}, {"q2", 2, false}, {"done", 3, false}}));
  // No summary request; the turn's call (the one offering tools) got the trimmed history.
  std::vector<agent::ChatRequest> turn_calls;
  // Requests without tools may also be seen; they must not be summary requests and are left out of
  // the count.
  for (const auto& req : script->seen()) {
    EXPECT_NE(req.messages[0].content, agent::kSummarySystemText);
    if (!req.tools.empty()) turn_calls.push_back(req);
  }
  ASSERT_EQ(turn_calls.size(), 1u);
  // The system message and q2 are all that is left.
  ASSERT_EQ(turn_calls[0].messages.size(), 2u);
  EXPECT_EQ(turn_calls[0].messages[1].content, "q2");
}

TEST_F(CompactionCommandTest, CompactSessionSummarisesAndAnswersItsResult) {
  seed({"q1", "a1", "q2", "a2"});
  std::uint32_t before = 0;
  {
    auto db = state->store->lock();
    // Estimated before the command runs, because compaction changes which messages are active. The
    // scope then frees the store for the command.
    auto messages = core::list_active_messages(**db, session_id).value();
    before = agent::estimate_history_tokens(messages, {});
  }
  auto r = compact();
  ASSERT_TRUE(r) << r.error();
  auto answer = json::parse(*r);
  EXPECT_EQ(answer["compacted"], true);
  EXPECT_EQ(answer["before_tokens"], before);
  EXPECT_FALSE(answer.contains("reason"));
  // Parsing loses the order of keys, so the raw text is checked too: a match at position 0 means
  // that the answer starts this way.
  EXPECT_EQ(r->rfind("{\"compacted\":true,\"before_tokens\":", 0), 0u);

  auto events = events_of({"compaction_started", "context_compacted", "context_usage"});
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["trigger"], "manual");
  EXPECT_EQ(events[1], (json{{"kind", "context_compacted"},
                             {"session_id", session_id},
                             {"before_tokens", before},
                             {"after_tokens", answer["after_tokens"]},
                             {"trigger", "manual"}}));
  EXPECT_EQ(events[2]["used_tokens"], answer["after_tokens"]);
  auto usage = ok("get_session_context_usage", json{{"sessionId", session_id}}.dump());
  // The new count was stored as well as announced, so a later query agrees with the event.
  EXPECT_EQ(usage["used_tokens"], answer["after_tokens"]);

  auto seen = script->seen();
  ASSERT_EQ(seen.size(), 1u);
  const auto& req = seen[0];
  EXPECT_EQ(req.turn_id, "manual-compact");
  EXPECT_EQ(req.max_output_tokens, 8192u);
  // With no tools on offer, the model is left to answer in text, the only kind of reply accepted
  // as a summary.
  EXPECT_TRUE(req.tools.empty());
  EXPECT_TRUE(req.thinking_enabled);  // the mock has no thinking toggle
  EXPECT_EQ(req.thinking_effort, core::ThinkingEffort::Low);
  ASSERT_EQ(req.messages.size(), 2u);
  EXPECT_EQ(req.messages[1].role, "user");
  // The history goes out as one numbered transcript in a single user message. The head here is q1
  // and a1, so numbering stops at 2 before the closing instructions.
  EXPECT_EQ(req.messages[1].content->rfind("## Message 1\nRole: user\nContent:\nq1\n## Message 2\n", 0), 0u);
  EXPECT_TRUE(req.messages[1].content->ends_with("</important_context>\r\n"));
  EXPECT_EQ(req.messages[1].content->find("a2"), std::string::npos);  // the tail is not summarised

  using Row = std::tuple<std::string, std::int64_t, bool>;
  // The split falls before q2: the summary takes its seq 3, q2 moves from 3 to 4 and a2 from 4 to
  // 5.
  EXPECT_EQ(rows(), (std::vector<Row>{
                        {"q1", 1, true}, {"a1", 2, true}, {kSummary, 3, false}, {"q2", 4, false}, {"a2", 5, false}}));
  // Slot and registration are gone; a second compaction summarises the first summary.
  EXPECT_EQ(err("cancel_turn", json{{"req", {{"session_id", session_id}}}}.dump()), "当前没有进行中的任务。");
  // Adds a further exchange after the kept tail, so there is again a head to summarise.
  seed({"q3", "a3"});
  ASSERT_TRUE(compact());
  // The earlier summary is sent as an ordinary user message, so what it holds can carry over into
  // the next one.
  EXPECT_NE(script->seen()[1].messages[1].content->find("Role: user\nContent:\n" + kSummary), std::string::npos);
  // Index 2 is the first summary, still at seq 3; it is now archived like the messages it
  // replaced.
  EXPECT_EQ(std::get<2>(rows()[2]), true);
}

TEST_F(CompactionCommandTest, NothingToCompactSendsNothing) {
  seed({"q1", "a1"});
  // With the stored count at 0, the answer falls back on the estimate, the sum over both texts.
  sql("UPDATE sessions SET last_token_count = 0 WHERE id = '" + session_id + "'");
  auto r = compact();
  ASSERT_TRUE(r) << r.error();
  std::uint32_t n = agent::estimate_tokens("q1") + agent::estimate_tokens("a1");
  // Compared as text to fix the order of the fields. Both counts are equal because nothing was
  // changed.
  EXPECT_EQ(*r, "{\"compacted\":false,\"before_tokens\":" + std::to_string(n) +
                    ",\"after_tokens\":" + std::to_string(n) + ",\"reason\":\"nothing_to_compact\"}");
  // Not even a start is announced, unlike a compaction that begins and then fails.
  EXPECT_TRUE(handle.events().empty());
  EXPECT_TRUE(script->seen().empty());
}

TEST_F(CompactionCommandTest, RejectedSummariesLeaveTheHistoryAlone) {
  seed({"q1", "a1", "q2", "a2"});
  const auto untouched = rows();
  auto reply = [](std::string content, std::optional<std::string> finish, bool with_call) {
    // Captures by copy, since the parameters of reply are gone by the time the script calls this.
    return [=](const agent::ChatRequest&) {
      agent::ChatResponse r;
      r.content = content;
      r.finish_reason = finish;
      if (with_call) r.tool_calls.push_back({"c1", "function", "fs_read", "{}"});
      return agent::ChatResult(r);
    };
  };
  const std::string incomplete = "compaction did not produce a complete text response";
  // A summary needs a "stop" finish, no tool call and text that is not blank, where the wide space
  // U+3000 counts as blank. The first four cases each break one of these; the last two are
  // provider errors, which come through with their own text.
  struct Case {
    std::function<agent::ChatResult(const agent::ChatRequest&)> answer;
    std::string text;
  } cases[] = {
      {reply("text", "incomplete", false), incomplete},
      {reply("text", std::nullopt, false), incomplete},
      {reply("text", "stop", true), incomplete},
      {reply(" \n\u3000", "stop", false), incomplete},
      {[](const agent::ChatRequest&) {
         return agent::ChatResult(std::unexpected(agent::ProviderError::missing_api_key()));
       },
       "missing api key"},
      {[](const agent::ChatRequest&) { return agent::ChatResult(std::unexpected(agent::ProviderError::cancelled())); },
       "turn cancelled"},
  };
  for (const auto& c : cases) {
    script->summary = c.answer;
    // Without this, the count of events below would include those of earlier cases.
    handle.clear_events();
    auto r = compact();
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.text);
    EXPECT_EQ(rows(), untouched) << c.text;
    auto events = events_of({"compaction_started", "context_compacted", "context_usage"});
    // The start was announced, but no result follows it, and the rows match the snapshot: the
    // history is rewritten only after a reply is accepted.
    ASSERT_EQ(events.size(), 1u) << c.text;
    EXPECT_EQ(events[0]["kind"], "compaction_started");
  }
  // Failures release the slot as well.
  EXPECT_EQ(err("cancel_turn", json{{"req", {{"session_id", session_id}}}}.dump()), "当前没有进行中的任务。");
}

TEST_F(CompactionCommandTest, CancelTurnStopsTheSummaryRequest) {
  seed({"q1", "a1", "q2", "a2"});
  script->summary = [](const agent::ChatRequest& req) {
    // The wait ends as soon as the turn is cancelled; five minutes is only the upper bound. If it
    // runs out, the empty reply leads to a different error text and the test fails.
    bool cancelled = req.cancel && req.cancel->wait_for(std::chrono::minutes(5));
    if (cancelled) return agent::ChatResult(std::unexpected(agent::ProviderError::cancelled()));
    return agent::ChatResult(agent::ChatResponse{});
  };
  std::optional<ipc::CommandResult> answer;
  // The command blocks until the summary request ends, so it needs its own thread. The answer is
  // read only after the join.
  std::thread worker([&] { answer = compact(); });
  // While it runs the session is busy for turns and further compactions.
  bool busy = false;
  for (int i = 0; i < 500 && !busy; ++i) {
    // Waits at most 500 times 10 ms, about 5 seconds. The registration alone is not enough: a seen
    // request shows that the model call has begun, so the cancel lands during it.
    busy = state->session_tasks->is_session_running(session_id) && !script->seen().empty();
    if (!busy) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(busy);
  // The second call is refused at once and leaves the first one running.
  EXPECT_EQ(compact().error(), "当前会话正在执行任务，请等待完成或先停止。");
  EXPECT_TRUE(call_json("cancel_turn", json{{"req", {{"session_id", session_id}}}}));
  worker.join();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->error(), "turn cancelled");
  // The cancelled command removes its own registration before it answers, so the session is free
  // again.
  EXPECT_FALSE(state->session_tasks->is_session_busy(session_id));
}

TEST_F(CompactionCommandTest, RefusalsBeforeAnythingIsTaken) {
  seed({"q1", "a1", "q2", "a2"});
  EXPECT_EQ(call_json("compact_session", json{{"sessionId", "nope"}}).error(), "session not found");
  {
    auto db = state->store->lock();
    ASSERT_TRUE(core::insert_clarify_pending(**db, session_id, "t0", "call_0", "{}"));
  }
  EXPECT_EQ(compact().error(), "请先回答当前澄清问题，再发送新消息。");
  // Each obstacle is removed before the next is set up, so a refusal can have only one cause.
  sql("DELETE FROM clarify_pending");
  sql("UPDATE sessions SET model = 'mimo-v2.5-pro-ultraspeed' WHERE id = '" + session_id + "'");
  EXPECT_EQ(compact().error(), "该模型已不可调用。请新建会话选择 MiMo v2.5 Pro。");
  sql("UPDATE sessions SET model = 'mock' WHERE id = '" + session_id + "'");
  // A pending resume is enough for a refusal, even though no turn is running.
  ASSERT_TRUE(state->session_tasks->register_pending_resume(session_id, "p"));
  EXPECT_EQ(compact().error(), "当前会话正在执行任务，请等待完成或先停止。");
  // None of the four refusals reached the model or sent an event.
  EXPECT_TRUE(script->seen().empty());
  EXPECT_TRUE(handle.events().empty());
}

}  // namespace
