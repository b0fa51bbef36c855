// The turn's compaction cache: each check reads only the new rows, keeps the
// running estimate equal to a whole read, and decides as a whole read would.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <variant>

#include "agent/compaction.h"
#include "agent/compaction_boundary.h"
#include "core/app_state.h"
#include "core/store/store.h"
#include "support/temp_dir.h"

using namespace pennorak;
using namespace pennorak::agent;

namespace {

class CompactionCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir.path() / "proj");
    auto s = core::build_app_state(dir.path() / "data");
    ASSERT_TRUE(s) << s.error();
    state = *s;
    auto db = state->store->lock();
    ASSERT_TRUE(db);
    auto project = core::upsert_project(**db, "P", (dir.path() / "proj").string()).value();
    session = core::insert_session(**db, project.id, "t", "mock", false, "high").value().id;
  }
  void append(const std::string& role, const std::string& content, bool provider_state = false,
              const std::string& call = {}) {
    auto db = state->store->lock();
    ASSERT_TRUE(db);
    std::optional<std::string> state_json = provider_state ? std::optional<std::string>("{}") : std::nullopt;
    std::optional<std::string> call_id = role == "tool" ? std::optional<std::string>(call) : std::nullopt;
    auto m = core::append_message(**db, session, role, content, {}, call_id, {}, state_json);
    ASSERT_TRUE(m);
    if (role == "assistant" && !call.empty()) {
      ASSERT_TRUE(core::insert_tool_call(**db, m->id, call, "fs_list", "{\"path\":\".\"}"));
      ASSERT_TRUE(core::set_tool_call_result(**db, call, "{}", "done", 1));
    }
  }
  // What a check reading the whole history would decide: nothing to do?
  bool whole_read_finds_nothing(std::uint32_t* estimate) {
    auto db = state->store->lock();
    auto messages = core::list_active_messages(**db, session).value();
    auto calls = core::list_session_tool_calls(**db, session).value();
    *estimate = estimate_history_tokens(messages, calls);
    if (find_preserve_boundary(messages, calls, 2)) return false;
    auto selection = select_oldest_messages(messages, calls, trim_limit(messages, calls), 100'000,
                                            compaction_reserve(100'000));
    return selection.positions.empty();
  }
  // The cache holds exactly the rows and the figure of a whole read: the
  // active messages and the calls they made.
  void expect_cache_is_whole_read(int step) {
    ASSERT_TRUE(cache.valid) << step;
    auto db = state->store->lock();
    auto messages = core::list_active_messages(**db, session).value();
    auto calls = core::list_session_tool_calls(**db, session).value();
    std::erase_if(calls, [&](const core::ToolCallRecord& c) {
      return std::none_of(messages.begin(), messages.end(), [&](const core::Message& m) { return m.id == c.message_id; });
    });
    EXPECT_EQ(cache.messages, messages) << step;
    EXPECT_EQ(cache.tool_calls, calls) << step;
    EXPECT_EQ(cache.estimate, estimate_history_tokens(messages, calls)) << step;
  }
  CompactionOutcome check() {
    Turn in;
    in.state = state;
    in.session_id = session;
    in.turn_id = "turn";
    in.tokens.baseline = 90'000;  // over 85 % of the mock's window at every step
    in.compaction_cache = std::move(cache);
    auto outcome = compact_if_needed(in, CompactionMode{});
    cache = std::move(in.compaction_cache);
    return outcome.value();
  }

  pennorak::testing::TempDir dir;
  std::shared_ptr<core::AppState> state;
  std::string session;
  CompactionCache cache;
};

TEST_F(CompactionCacheTest, StepsThatCannotBeSplitOrTrimmedDecideAsAWholeRead) {
  // One question, then steps whose replies carry provider state: the split
  // and the trim both fall back to the question, so every check finds nothing.
  append("user", "list the folder");
  const std::string big(40'000, 'x');  // 10,000 tokens a result
  for (int step = 1; step <= 8; ++step) {
    std::uint32_t whole = 0;
    EXPECT_TRUE(whole_read_finds_nothing(&whole)) << step;
    EXPECT_TRUE(std::holds_alternative<CompactionNotNeeded>(check())) << step;
    ASSERT_TRUE(cache.valid);
    EXPECT_EQ(cache.estimate, whole) << step;
    append("assistant", "", true, "c" + std::to_string(step));
    append("tool", big, false, "c" + std::to_string(step));
  }
  EXPECT_EQ(cache.messages.size(), 15u);
  EXPECT_EQ(cache.tool_calls.size(), 7u);
}

TEST_F(CompactionCacheTest, RowsStoredAfterACheckReachTheNextOne) {
  append("user", "question");
  EXPECT_TRUE(std::holds_alternative<CompactionNotNeeded>(check()));
  ASSERT_TRUE(cache.valid);
  // One step whose result alone is over the window's target: the trim now
  // archives the question, exactly as a whole read decides.
  append("assistant", "", false, "c1");
  append("tool", std::string(240'000, 'x'), false, "c1");
  std::uint32_t whole = 0;
  ASSERT_FALSE(whole_read_finds_nothing(&whole));
  auto outcome = check();
  ASSERT_TRUE(std::holds_alternative<Compacted>(outcome));
  // The trim's reload refills the cache.
  expect_cache_is_whole_read(0);
  ASSERT_EQ(cache.messages.size(), 2u);
  EXPECT_EQ(cache.messages[0].role, "assistant");
  append("assistant", "done");
  EXPECT_TRUE(std::holds_alternative<CompactionNotNeeded>(check()));
  expect_cache_is_whole_read(1);
}

TEST_F(CompactionCacheTest, CacheStaysAWholeReadAcrossSummaries) {
  append("user", "整理这些表格");
  const std::string big(10'000, 'x');
  const std::string wide = "数据" + std::string(3'000, 'y') + "表格";
  int compactions = 0;
  for (int step = 1; step <= 10; ++step) {
    // The first steps carry provider state, so nothing splits and the checks
    // only add rows; later ones split, and each check writes a summary.
    append("assistant", "", step <= 3, "c" + std::to_string(step));
    append("tool", step % 2 ? big : wide, false, "c" + std::to_string(step));
    auto outcome = check();
    if (std::holds_alternative<Compacted>(outcome)) ++compactions;
    expect_cache_is_whole_read(step);
  }
  EXPECT_GE(compactions, 5);
  auto db = state->store->lock();
  auto active = core::list_active_messages(**db, session).value();
  ASSERT_FALSE(active.empty());
  EXPECT_TRUE(is_summary_message(active.front()));
}

}  // namespace
