// `pennorak invoke` of a turn that fails: a non-zero exit and the failure on
// standard error in the page's words, with a missing key naming its service
// and config.toml.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "agent/provider/provider_factory.h"
#include "provider/fake_service.h"
#include "shell/invoke_carrier.h"
#include "support/temp_dir.h"
#include "util/json_read.h"

namespace pennorak::testing {
namespace {

namespace fs = std::filesystem;

struct Ran {
  int status;
  std::string out;
  std::string err;
};

class InvokeTurnTest : public ::testing::Test {
 protected:
  // Leaves a project and a session in the data folder for each test. The order matters:
  // create_session needs the project's id and send() needs the session's, both parsed from the
  // JSON a command prints on standard output.
  void SetUp() override {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");  // no keychain: keys come from config.toml
    fs::create_directories(project());
    endpoints.deepseek = fake.url("");
    engine.provider_for = [this](core::ModelId m) { return agent::provider_for_model(m, endpoints); };
    engine.retry_policy = agent::RetryPolicy{0, 0, 0};
    auto p = run("create_project", nlohmann::json{{"req", {{"name", "P"}, {"root_path", project().string()}}}});
    ASSERT_EQ(p.status, 0) << p.err;
    auto s = run("create_session", nlohmann::json{{"req",
                                                   {{"project_id", nlohmann::json::parse(p.out)["id"]},
                                                    {"title", "T"},
                                                    {"model", "deepseek-flash"},
                                                    {"thinking_enabled", false},
                                                    {"thinking_effort", "high"}}}});
    ASSERT_EQ(s.status, 0) << s.err;
    session = nlohmann::json::parse(s.out)["id"].get<std::string>();
  }

  fs::path data() const { return dir.path() / "data"; }
  fs::path project() const { return dir.path() / "project"; }

  // Each call uses the same data folder, so a later command finds what an earlier one stored. The
  // shared engine is what leads a turn to the fake service.
  Ran run(std::string_view name, const nlohmann::json& args) {
    std::ostringstream out, err;
    int status = shell::run_invoke(data(), name, args.dump(), out, err, &engine);
    return {status, out.str(), err.str()};
  }
  Ran send() {
    return run("send_message",
               nlohmann::json{{"req", {{"session_id", session}, {"content", "hi"}, {"attachments", nlohmann::json::array()}}}});
  }
  // The lines of standard error that are not event lines.
  static std::string plain_lines(const std::string& err) {
    std::istringstream in(err);
    std::string line, kept;
    while (std::getline(in, line))
      if (!line.starts_with("{")) kept += line + "\n";
    return kept;
  }

  TempDir dir;
  FakeService fake;
  agent::ProviderEndpoints endpoints;
  agent::EngineSettings engine;
  std::string session;
};

TEST_F(InvokeTurnTest, AMissingKeyNamesTheServiceAndWhereTheKeyGoes) {
  auto r = send();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  const auto text = plain_lines(r.err);
  EXPECT_TRUE(text.starts_with("没有找到 DeepSeek 的 API Key。")) << r.err;
  EXPECT_NE(text.find("deepseek = \"sk-...\""), std::string::npos) << text;
  EXPECT_NE(text.find((data() / "config.toml").string()), std::string::npos) << text;
  // The endpoint does point at the fake, so an empty list shows that the turn ended before a
  // request went out.
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(InvokeTurnTest, AServiceThatFailsEndsTheCommandWithItsTextOnStandardError) {
  {
    // The unnamed stream is closed at the semicolon, so the file is complete before send() runs.
    // An ofstream creates no folders: data() must already exist from the commands in SetUp.
    std::ofstream(data() / "config.toml") << "[api_keys]\ndeepseek = \"sk-test\"\n";
  }
  fake.script({500, {}, "application/json", {}, {{{}, R"({"error":{"message":"upstream broke"}})"}}});
  auto r = send();
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_FALSE(fake.requests().empty());
  const auto text = plain_lines(r.err);
  // The command still has a value to print here, null; the exit status and standard error carry
  // the failure. With a missing key standard output stays empty.
  EXPECT_EQ(r.out, "null\n");
  EXPECT_TRUE(text.starts_with("本轮对话失败：")) << r.err;
  EXPECT_EQ(text.find("config.toml"), std::string::npos) << text;
}

// What the service sent, and what the user reads of it (a cut stream ends
// the turn with an event, which keeps the engine's own message; bad data
// ends the command).
TEST_F(InvokeTurnTest, AnAnswerThatCannotBeReadIsSaidOnceInChinese) {
  {
    std::ofstream(data() / "config.toml") << "[api_keys]\ndeepseek = \"sk-test\"\n";
  }
  // One well-formed event with part of an answer. The first case stops after it; the second goes
  // on with a data line that is not JSON.
  const std::string delta = sse(R"({"choices":[{"index":0,"delta":{"content":"部分"}}]})");
  struct Case {
    std::string name, body, shown, event_message;
  };
  const Case cases[] = {
      {"cut stream", delta, "本轮对话失败：模型响应未正常结束\n", "模型响应未正常结束：模型响应未正常结束"},
      {"not JSON", delta + "data: {oops\n\n",
       "模型服务返回了无法识别的内容，回复没有完成。\n详情：parse error: invalid SSE JSON\n",
       ""},
  };
  // Both replies are queued before the first turn, in the order of the loop below, so a turn that
  // sent a second request would take the reply meant for the next case.
  for (const auto& c : cases) fake.script({200, {}, "text/event-stream", {}, {{{}, c.body}}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = send();
    EXPECT_EQ(r.status, 1) << r.err;
    // Comparing the whole text, not a part of it, is what shows the failure is said once.
    EXPECT_EQ(plain_lines(r.err), c.shown) << r.err;
    // An empty event_message means no event is looked for. dump() adds the quotes and escapes that
    // the message has inside an event line.
    if (!c.event_message.empty()) {
      EXPECT_NE(r.err.find(nlohmann::json(c.event_message).dump()), std::string::npos) << r.err;
    }
  }
}

TEST_F(InvokeTurnTest, ARefusedCommandPrintsItsTextOnStandardError) {
  // SetUp reads a session id as a string, so the number 7 has the wrong type.
  auto r = run("list_messages", nlohmann::json{{"sessionId", 7}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(r.err.empty());
  auto unknown = run("no_such_command", nlohmann::json::object());
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.out, "");
  EXPECT_NE(unknown.err.find("no_such_command"), std::string::npos);
}

}  // namespace
}  // namespace pennorak::testing
