/*
 * Checks how turns claim a session's running entry and one of the limited task slots, and how they
 * give both back, on a real application state in a temporary folder with an in-memory keychain.
 * The agent functions make or refuse the claim, and the tests then look at session_tasks and
 * task_slots to see what it left behind. A turn handle owns its claim, which ends at release() or
 * with the handle, so the handles' scopes decide what is free at each step.
 */
#include <gtest/gtest.h>

#include "agent/turn_registration.h"
#include "core/keychain.h"
#include "core/store/sessions.h"
#include "support/temp_dir.h"

using namespace pennorak;

namespace {

class TurnRegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = core::build_app_state(dir.path() / "data", {}, core::new_memory_keychain());
    ASSERT_TRUE(s) << s.error();
    state = *s;
  }
  std::size_t slots() { return (*state->task_slots->slots().lock())->size(); }

  // Declared before state, so it is destroyed after it: the state goes while its data folder still
  // exists.
  pennorak::testing::TempDir dir;
  std::shared_ptr<core::AppState> state;
};

}  // namespace

TEST_F(TurnRegistrationTest, BusySessionAndThreeTasks) {
  auto a = agent::begin_turn(*state, "A", "t", "p");
  auto b = agent::begin_turn(*state, "B", "t", "p");
  // A manual compaction holds a slot and a running entry like a turn.
  auto c = agent::begin_turn(*state, "C", "manual-compact", "p");
  ASSERT_TRUE(a && b && c);
  // All three slots are taken here as well, so this also fixes which refusal wins: a session that
  // has an entry hears that it is busy, and only one without an entry, like D, hears about the
  // limit.
  EXPECT_EQ(agent::begin_turn(*state, "A", "t2", "p").error().text, core::kSessionBusyText);
  EXPECT_EQ(agent::begin_turn(*state, "D", "t", "p").error().text, core::kThreeTasksText);
  EXPECT_EQ(agent::check_turn_can_start(*state, "C").error().text, core::kSessionBusyText);
  EXPECT_EQ(agent::check_turn_can_start(*state, "D").error().text, core::kThreeTasksText);

  // A cancelled turn keeps its slot and entry until its handle goes.
  ASSERT_TRUE(state->session_tasks->cancel_running_turn("A"));
  EXPECT_TRUE(a->cancel()->is_cancelled());
  EXPECT_EQ(agent::check_turn_can_start(*state, "A").error().text, core::kSessionBusyText);
  // B and C still hold two slots, so the check below passes only if this frees A's entry and its
  // slot together.
  a->release();
  EXPECT_FALSE(state->session_tasks->is_session_running("A"));
  EXPECT_TRUE(agent::check_turn_can_start(*state, "A"));
  EXPECT_TRUE(agent::begin_turn(*state, "A", "t3", "p"));
}

TEST_F(TurnRegistrationTest, RefusedRegistrationGivesTheSlotBack) {
  ASSERT_TRUE(state->session_tasks->register_pending_resume("S", "p1"));
  EXPECT_EQ(agent::begin_turn(*state, "S", "t", "p1").error().text, core::kSessionBusyText);
  EXPECT_EQ(slots(), 0u);

  // A pending entry is taken over only for the project it was made with: p2 is refused and leaves
  // the entry in place, p1 turns it into the running one.
  EXPECT_EQ(agent::register_running_turn(*state, "S", "t", "p2").error().text, core::kSessionBusyText);
  EXPECT_TRUE(state->session_tasks->is_session_busy("S"));
  auto flag = agent::register_running_turn(*state, "S", "t", "p1");
  ASSERT_TRUE(flag);
  {
    // The registration ends the entry with its scope, so the session is busy inside the block and
    // free after it.
    auto registration = agent::new_turn_registration(*state, "S");
    EXPECT_TRUE(state->session_tasks->is_session_running("S"));
  }
  EXPECT_FALSE(state->session_tasks->is_session_busy("S"));
}

TEST_F(TurnRegistrationTest, LoadResumeState) {
  EXPECT_EQ(agent::load_resume_state(*state, "nope").error(), "session not found");
  std::string id;
  {
    auto db = state->store->lock();
    auto s = core::insert_session(**db, "proj-1", "t", "mock", false, "high");
    ASSERT_TRUE(s);
    id = s->id;
  }
  EXPECT_EQ(agent::load_resume_state(*state, id).value(), "proj-1");
}

TEST_F(TurnRegistrationTest, ResumedTurnsTellBusyFromFailed) {
  auto missing = agent::take_resumed_turn(*state, "nope", "t");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().busy());
  EXPECT_EQ(missing.error().text, "session not found");

  std::string id;
  {
    auto db = state->store->lock();
    auto s = core::insert_session(**db, "proj-1", "t", "mock", false, "high");
    ASSERT_TRUE(s);
    id = s->id;
  }
  {
    // This handle must end with the block: if it kept its slot, the three turns begun below would
    // need four slots, and the last would be refused.
    auto running = agent::begin_turn(*state, id, "t1", "proj-1");
    ASSERT_TRUE(running);
    auto refused = agent::take_resumed_turn(*state, id, "t");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().busy());
    EXPECT_EQ(refused.error().text, core::kSessionBusyText);
  }
  std::vector<agent::TurnHandle> others;
  for (const char* other : {"A", "B", "C"}) others.push_back(*agent::begin_turn(*state, other, "t", "p"));
  auto full = agent::claim_deferred_turn(*state, id, "t");
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().busy());
  EXPECT_EQ(full.error().text, core::kThreeTasksText);
  // Destroying the three handles frees their slots, so the count of 1 at the end is the claimed
  // turn's alone.
  others.clear();

  // The background resume takes over the session's pending entry; a
  // direct resume is refused by it.
  ASSERT_TRUE(state->session_tasks->register_pending_resume(id, "proj-1"));
  EXPECT_TRUE(agent::take_resumed_turn(*state, id, "t").error().busy());
  auto claimed = agent::claim_deferred_turn(*state, id, "t");
  ASSERT_TRUE(claimed);
  EXPECT_TRUE(state->session_tasks->is_session_running(id));
  EXPECT_EQ(slots(), 1u);
}
