// What a turn's tool step hands a tool: its ids, the turn's cancel flag,
// an event sink to the page and the session's model.
#include <gtest/gtest.h>

#include <thread>

#include "agent/loop_tool_batch.h"
#include "core/app_state.h"
#include "support/temp_dir.h"
#include "tools/registry.h"

using namespace pennorak;
using nlohmann::json;

namespace {

// Keeps each payload in order of arrival, so the test can compare exactly what reached the page.
struct RecordingHandle : core::AppHandle {
  std::vector<std::string> events;
  void emit(std::string_view, const std::string& payload) override { events.push_back(payload); }
};

// One tool that reports what its context carried and waits for a cancel.
std::shared_ptr<const tools::ToolRegistry> probe_registry() {
  auto r = std::make_shared<tools::ToolRegistry>();
  // The handler blocks the calling thread until the cancel or five minutes, whichever comes first.
  // It reads ctx.cancelled() only after the wait, so the reported value reflects the flag as the
  // tool itself saw it.
  r->specs.push_back({.name = "probe", .handler = [](const tools::ToolContext& ctx, json) -> tools::ToolResult {
                        ctx.emit({{"kind", "probe_progress"}});
                        if (ctx.cancel) ctx.cancel->wait_for(std::chrono::minutes(5));
                        // The context is turned into JSON while the handler still runs, so nothing
                        // of it needs to outlive the call.
                        return json{{"project", ctx.project_id},   {"session", ctx.session_id},
                                    {"turn", ctx.turn_id},         {"cancelled", ctx.cancelled()},
                                    {"vision", ctx.vision != nullptr}, {"model", core::model_id_text(ctx.model)}};
                      }});
  return r;
}

// The probe is run twice with the same turn, changing only the model in between, so a difference
// in the vision field can come only from the model.
TEST(ToolStep, ContextCarriesTheTurnItsCancelAndEvents) {
  pennorak::testing::TempDir dir;
  auto state = core::build_app_state(dir.path() / "data", probe_registry);
  ASSERT_TRUE(state) << state.error();
  RecordingHandle handle;
  agent::EngineSettings settings;
  auto cancel = util::new_cancel_flag();
  agent::Turn in;
  in.app = &handle;
  in.state = *state;
  in.settings = &settings;
  in.project_id = "p1";
  in.session_id = "s1";
  in.turn_id = "t1";
  in.session_title = "title";
  in.held_file_locks = core::new_held_file_locks();
  in.project_root = dir.path();
  in.model = core::ModelId::KimiK26;
  in.cancel = cancel;
  agent::PreparedToolCall call;
  call.id = "c1";
  call.name = "probe";

  // run_tool_call blocks the test's thread, so the cancel has to come from another one; the 50 ms
  // give the probe time to start waiting. The thread is joined at the end of the test, before the
  // flag it refers to is destroyed.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel->cancel();
  });
  auto outcome = agent::run_tool_call(in, call);
  ASSERT_TRUE(outcome.ok) << outcome.result_json;
  // An ok outcome with cancelled set to true shows that a raised flag does not by itself turn a
  // finished tool result into a failure.
  EXPECT_EQ(json::parse(outcome.result_json),
            (json{{"project", "p1"}, {"session", "s1"}, {"turn", "t1"}, {"cancelled", true}, {"vision", true},
                  {"model", "kimi-k2.6"}}));
  ASSERT_EQ(handle.events.size(), 1u);
  EXPECT_EQ(handle.events[0], R"({"kind":"probe_progress"})");

  // A model that sees no images lends no vision.
  in.model = core::ModelId::Mock;
  // The flag is still raised from the first run, so the probe has nothing to wait for this time.
  auto plain = agent::run_tool_call(in, call);
  EXPECT_EQ(json::parse(plain.result_json)["vision"], false);
}

}  // namespace
