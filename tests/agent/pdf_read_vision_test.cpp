// pdf_read run as a turn's tool step runs it, on a model that sees images:
// the pages reach the session's provider (scripted here) as image parts of
// one user message, on the turn's cancel flag.
#include <gtest/gtest.h>

#include <thread>

#include "agent/loop_tool_batch.h"
#include "core/app_state.h"
#include "core/keychain.h"
#include "core/secrets.h"
#include "support/scripted_provider.h"
#include "support/temp_dir.h"
#include "tools/catalog.h"
#include "tools_pdf/read_fixtures.h"
#include "util/base64.h"

using namespace pennorak;
using nlohmann::json;

namespace {

// Swallows every event, since these tests judge only the tool's outcome and the requests the
// provider receives.
struct NoEvents : core::AppHandle {
  void emit(std::string_view, const std::string&) override {}
};

// Builds a real app state over a temporary folder and replaces only the model service. Tests set
// script->answer, call run, then inspect what the script recorded.
class PdfReadVisionStep : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = core::build_app_state(dir.path() / "data", tools::build_tool_registry, core::new_memory_keychain());
    ASSERT_TRUE(s) << s.error();
    state = *s;
    root = dir.path() / "proj";
    std::filesystem::create_directories(root);
    // The folder has to exist before this call, because canonical throws on a missing path.
    // Resolving links gives the tool a root without symbolic links, even where the temporary
    // folder is reached through one.
    root = std::filesystem::canonical(root);
    // The key is stored under the provider that belongs to kModel, so the lookup for this model
    // finds it; the scan test later expects the same text to arrive at the provider.
    ASSERT_TRUE(core::save_api_key(state->secrets, std::string(core::provider_key_of_model(kModel)), "sk-test"));
    // The lambda holds its own shared pointer to the script. Each provider it makes is a new
    // object over that one script, so requests are recorded together however many providers the
    // tool asks for.
    settings.provider_for = [s = script](core::ModelId) { return std::make_unique<pennorak::testing::ScriptedProvider>(s); };
  }
  // Fills in a turn by hand and sends one pdf_read call through run_tool_call. The turn points at
  // the fixture's handle and settings, which outlive the call, and shares its cancel flag so a
  // test can stop the run from another thread.
  agent::ToolOutcome run(json args) {
    agent::PreparedToolCall call;
    call.id = "c" + std::to_string(++calls);
    call.name = "pdf_read";
    call.args = std::move(args);
    agent::Turn turn;
    turn.app = &handle;
    turn.state = state;
    turn.settings = &settings;
    turn.project_id = "p1";
    turn.session_id = "s1";
    turn.turn_id = "t1";
    turn.session_title = "title";
    turn.held_file_locks = held_file_locks;
    turn.project_root = root;
    turn.model = kModel;
    turn.cancel = cancel;
    return agent::run_tool_call(turn, call);
  }

  static constexpr core::ModelId kModel = core::ModelId::KimiK26;
  // Declared ahead of state, so it is destroyed after it: the fixture lets go of the app state
  // before the folder holding its data goes away.
  pennorak::testing::TempDir dir;
  std::shared_ptr<core::AppState> state;
  std::filesystem::path root;
  std::shared_ptr<pennorak::testing::ProviderScript> script = std::make_shared<pennorak::testing::ProviderScript>();
  agent::EngineSettings settings;
  core::HeldFileLocks held_file_locks = core::new_held_file_locks();
  NoEvents handle;
  util::CancelFlag cancel = util::new_cancel_flag();
  int calls = 0;
};

TEST_F(PdfReadVisionStep, AScanIsReadThroughTheSessionModel) {
  // Checked first because the rest of the test means nothing if the model takes no images.
  ASSERT_TRUE(core::model_supports_vision(kModel));
  pennorak::testing::write_reading_pdf(root / "scan.pdf", 2, pennorak::testing::PdfKind::Scanned);
  script->answer = [](const agent::ChatRequest&) {
    agent::ChatResponse r;
    r.content = "# Scanned page 1\n\n# Scanned page 2";
    r.finish_reason = "stop";
    return agent::ChatResult(r);
  };
  auto out = run({{"path", "scan.pdf"}, {"dpi", 72}});
  ASSERT_TRUE(out.ok) << out.result_json;
  json r = json::parse(out.result_json);
  EXPECT_EQ(r["resolved"], "vision");
  // The heading covers the page range of the batch, and the scripted answer follows it unchanged.
  EXPECT_EQ(r["markdown"], "## Pages 1-2\n\n# Scanned page 1\n\n# Scanned page 2");
  EXPECT_EQ(r["judge"]["method"], "page_count_short");
  EXPECT_FALSE(r.contains("text_layer"));

  auto seen = script->seen();
  ASSERT_EQ(seen.size(), 1u);
  const agent::ChatRequest& req = seen[0];
  EXPECT_EQ(req.session_id, "vision-subcall");
  EXPECT_EQ(req.cancel, cancel);  // the turn's own flag
  EXPECT_TRUE(req.tools.empty());
  ASSERT_EQ(req.messages.size(), 1u);
  EXPECT_EQ(req.messages[0].role, "user");
  // Tells the model to transcribe the pages in image order; the last line gives the page range and
  // image count, here pages 1-2 and 2 images.
  EXPECT_EQ(req.messages[0].content, "按图片顺序逐页提取全部可见文字、公式与题号，保留数学符号，用 Markdown 输出。\n本批为第 1-2 页，共 2 张图。");
  ASSERT_EQ(req.messages[0].images.size(), 2u);
  for (const auto& image : req.messages[0].images) {
    const std::string prefix = "data:image/png;base64,";
    ASSERT_TRUE(image->starts_with(prefix));
    auto bytes = util::base64_decode(image->substr(prefix.size()));
    ASSERT_TRUE(bytes);
    ASSERT_GT(bytes->size(), 8u);
    // A PNG file opens with an 8-byte signature whose second to fourth bytes spell PNG, so this
    // shows that the payload really is an image of the type the prefix names.
    EXPECT_EQ(std::string(bytes->begin() + 1, bytes->begin() + 4), "PNG");
  }
  EXPECT_EQ(script->keys[0], "sk-test");
}

TEST_F(PdfReadVisionStep, StoppingTheTurnStopsTheReading) {
  pennorak::testing::write_reading_pdf(root / "scan.pdf", 12, pennorak::testing::PdfKind::Scanned);
  // The service answers only when the call is cancelled, as a stream cut by a stop.
  script->answer = [](const agent::ChatRequest& req) -> agent::ChatResult {
    // The wait ends early when the flag is raised. A missing flag or a five-minute timeout yields
    // an ordinary answer instead, which keeps a lost cancel from passing as a cancelled call.
    if (!req.cancel || !req.cancel->wait_for(std::chrono::minutes(5))) {
      agent::ChatResponse r;
      r.content = "too late";
      r.finish_reason = "stop";
      return r;
    }
    return std::unexpected(agent::ProviderError::cancelled());
  };
  std::jthread stopper([&] {
    // Polls until the first request has arrived, so the stop lands during a model call and not
    // before it. The bound is 24000 waits of 5 ms, about two minutes, after which the flag is
    // raised anyway and the test can end.
    for (int i = 0; i < 24000 && script->seen().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel->cancel();
  });
  auto out = run({{"path", "scan.pdf"}, {"dpi", 72}});
  EXPECT_FALSE(out.ok);
  // The cancellation comes back as an ordinary failed tool result, with the reason as JSON text.
  EXPECT_EQ(json::parse(out.result_json), (json{{"error", "execution error: cancelled"}}));
  EXPECT_EQ(script->seen().size(), 1u);  // no batch after the stop
}

}  // namespace
