/*
 * Checks the limits on turns that run at once, first in the slot table shared by sessions, then in
 * the registry that records a session's running turn or pending resume. A slot is held through a
 * guard, so the tests keep guards alive while they probe refusals and drop one to see room return.
 * The registry tests take one session through run, cancel, finish, pending and claim, where later
 * steps rely on the state earlier ones left.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

#include "core/session_tasks.h"
#include "core/task_slots.h"

using namespace pennorak::core;

TEST(TaskSlots, FourThreadsRaceThreeWin) {
  auto table = new_task_slots();
  // Holds the threads until all four have arrived, so their acquire calls overlap instead of
  // running one after another.
  std::barrier start(4);
  // Guards outlive the threads that won them. If they died inside the lambda, a freed slot could
  // let the fourth thread win too. Each thread writes only its own index, so no lock is needed.
  std::vector<std::optional<TaskSlotGuard>> won(4);
  std::vector<std::string> errors(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      auto r = acquire_task_slot(table, "s" + std::to_string(i), "t", "p");
      if (r) won[i].emplace(std::move(*r));
      else errors[i] = r.error();
    });
  }
  for (auto& t : threads) t.join();
  int wins = 0;
  for (int i = 0; i < 4; ++i) {
    if (won[i]) ++wins;
    else EXPECT_EQ(errors[i], "当前已有 3 个任务正在执行，请稍后重试。");
  }
  EXPECT_EQ(wins, 3);
}

TEST(TaskSlots, BusySessionAndReleaseOnDrop) {
  auto table = new_task_slots();
  auto a = acquire_task_slot(table, "A", "t", "p");
  auto b = acquire_task_slot(table, "B", "t", "p");
  auto c = acquire_task_slot(table, "C", "manual-compact", "p");
  ASSERT_TRUE(a && b && c);
  // The table is full here too, so this also fixes which refusal wins: a session that already
  // holds a slot gets the busy text, not the three-task one.
  EXPECT_EQ(acquire_task_slot(table, "A", "t2", "p").error().text, kSessionBusyText);
  EXPECT_EQ(acquire_task_slot(table, "D", "t", "p").error().text, kThreeTasksText);
  EXPECT_EQ(check_session_idle(table, "A").error().text, kSessionBusyText);
  EXPECT_EQ(check_session_idle(table, "D").error().text, kThreeTasksText);
  EXPECT_TRUE(acquire_task_slot(table, "A", "t2", "p").error().busy());
  EXPECT_TRUE(check_session_idle(table, "D").error().busy());
  { auto drop = std::move(*a); }
  EXPECT_TRUE(check_session_idle(table, "A"));
  // Dropping A's guard left two slots taken, so D now fits as the third.
  EXPECT_TRUE(acquire_task_slot(table, "D", "t", "p"));
}

TEST(SessionTasks, RunningPendingAndCancel) {
  SessionTaskRegistry reg;
  auto flag = reg.insert_running_turn("s", "t1", "p");
  ASSERT_TRUE(flag);
  EXPECT_EQ(reg.insert_running_turn("s", "t2", "p").error().text, kSessionBusyText);
  EXPECT_EQ(reg.register_pending_resume("s", "p").error().text, kSessionBusyText);
  ASSERT_TRUE(reg.cancel_running_turn("s"));
  EXPECT_TRUE((*flag)->is_cancelled());
  reg.finish_running_turn("s");
  EXPECT_EQ(reg.cancel_running_turn("s").error(), kSessionIdleText);

  ASSERT_TRUE(reg.register_pending_resume("s", "p1"));
  ASSERT_TRUE(reg.register_pending_resume("s", "p2"));  // replaces p1
  EXPECT_TRUE(reg.is_session_busy("s"));
  EXPECT_FALSE(reg.is_session_running("s"));
  EXPECT_EQ(reg.ensure_session_idle("s").error().text, kSessionBusyText);
  EXPECT_EQ(reg.cancel_running_turn("s").error(), kSessionIdleText);
  // The second registration replaced the first, so only a claim that carries p2 matches.
  EXPECT_EQ(reg.claim_resumed_turn("s", "t", "p1").error().text, kSessionBusyText);
  EXPECT_TRUE(reg.claim_resumed_turn("s", "t", "p2"));
  EXPECT_TRUE(reg.is_session_running("s"));
  {
    RunningTurnGuard guard("s", std::make_shared<SessionTaskRegistry>());  // another registry: no effect here
  }
  EXPECT_TRUE(reg.is_session_running("s"));
}

TEST(SessionTasks, PoisonedRegistry) {
  SessionTaskRegistry reg;
  {
    auto g = reg.maps().lock();
    g->poison();
  }
  EXPECT_EQ(reg.insert_running_turn("s", "t", "p").error().text, "poisoned lock: another task failed inside");
  EXPECT_EQ(reg.ensure_session_idle("s").error().text, "poisoned lock: another task failed inside");
  EXPECT_FALSE(reg.ensure_session_idle("s").error().busy());
  // A plain bool cannot carry the lock error, so the answer is false.
  EXPECT_FALSE(reg.is_session_busy("s"));
  reg.finish_running_turn("s");  // does nothing, never fails
}
