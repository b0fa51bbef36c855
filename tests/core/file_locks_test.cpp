/*
 * Pins down the rules of the file lock registry: which pairs of accesses clash, whom a refusal
 * names as the blocker, and when entries leave the registry. The tests turn path and access pairs
 * into planned paths, then acquire guards for a given session and turn. A guard owns its entries,
 * and they go when it is released or destroyed, so a test keeps the guard in a named variable for
 * as long as the lock must hold. Counting the registry's entries after each step shows that
 * refusals add nothing and that releases remove just what the guard held.
 */
#include "core/file_locks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/json_write.h"

using namespace pennorak::core;
using pennorak::util::to_json_text;

namespace {

constexpr const char* kProject = "p1";

// The owner goes into each planned path and defaults to the test project. A test that acquires for
// another project must pass that project here too, as the "p2" case does.
std::vector<PlannedPath> plan(std::initializer_list<std::pair<std::string, IoAccess>> paths,
                              const std::string& owner = kProject) {
  std::vector<PlannedPath> out;
  for (const auto& [path, access] : paths) out.push_back({owner, path, access});
  return out;
}

// The lock taken here is a temporary, so it is given up when the count is returned. The outer
// dereference assumes that locking succeeded, so call this only while the registry is not
// poisoned.
std::size_t held_count(FileLockRegistry& registry) { return (*registry.entries().lock())->size(); }

}  // namespace

TEST(FileLocks, SecondSessionGetsFileBusyUntilFirstTurnEnds) {
  auto registry = new_file_lock_registry();
  auto read = plan({{"docs/a.docx", IoAccess::Read}});
  auto write = plan({{"docs/a.docx", IoAccess::Write}});

  auto first = acquire_file_locks(registry, kProject, "sess-one-1234", "turn-1", "周报", read);
  ASSERT_TRUE(first.has_value());
  // Reads share a path, but each turn still gets its own entry. That is why the count below is 2
  // and one reader can leave without freeing the other.
  auto second_read = acquire_file_locks(registry, kProject, "sess-two-5678", "turn-2", "其他", read);
  ASSERT_TRUE(second_read.has_value());
  EXPECT_EQ(held_count(*registry), 2u);

  // The second session also holds a Read on this path, but that is its own turn's entry and does
  // not count against it. The blocker is the first session's Read, so the error carries that
  // session's id and label.
  auto busy = acquire_file_locks(registry, kProject, "sess-two-5678", "turn-2", "其他", write);
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(to_json_text(file_busy_error(busy.error())),
            "{\"blocking_session_id\":\"sess-one-1234\",\"error\":\"file_busy\","
            "\"message\":\"当前 docs/a.docx 已被会话「周报」占用，请稍后重试。\",\"path\":\"docs/a.docx\"}");
  EXPECT_EQ(held_count(*registry), 2u);  // a clash adds nothing

  { auto done = std::move(*first); }  // the first turn ends
  // The guard was moved into a local that died at the closing brace, so only the second session's
  // Read remains: 2 - 1 = 1. The variable first is still in scope but no longer holds anything.
  EXPECT_EQ(held_count(*registry), 1u);
  // The same request now passes although the turn's own Read is still held. Write is stored beside
  // Read rather than replacing it, giving 1 + 1 = 2 entries.
  auto retry = acquire_file_locks(registry, kProject, "sess-two-5678", "turn-2", "其他", write);
  ASSERT_TRUE(retry.has_value());
  EXPECT_EQ(held_count(*registry), 2u);
}

TEST(FileLocks, AccessClashTable) {
  struct Case {
    IoAccess held;
    const char* held_path;
    IoAccess planned;
    const char* planned_path;
    bool clash;
  };
  using enum IoAccess;
  // Read and Write cover only the exact path, so a Read of "out" does not stop a Write to
  // "out/a.csv". WriteTree covers the path and what lies below it, whichever side holds it, and
  // "." covers the whole project. The match goes by whole path parts: "out" covers "out/sub/a.csv"
  // but not "output.csv", and "doc" does not cover "docs/a.txt".
  const std::vector<Case> cases = {
      {Read, "a.txt", Read, "a.txt", false},
      {Read, "a.txt", Write, "a.txt", true},
      {Read, "a.txt", Write, "b.txt", false},
      {Read, "out/a.csv", WriteTree, "out", true},
      {Read, "out/a.csv", WriteTree, ".", true},
      {Read, "out/a.csv", Write, "out/b.csv", false},
      {Read, "out", Write, "out/a.csv", false},
      {Write, "a.txt", Read, "a.txt", true},
      {Write, "a.txt", Write, "a.txt", true},
      {Write, "out/a.csv", Read, "out", false},
      {Write, "out/a.csv", WriteTree, "out", true},
      {WriteTree, "out", Read, "out/a.csv", true},
      {WriteTree, "out", Write, "out/sub/a.csv", true},
      {WriteTree, "out", Read, "output.csv", false},
      {WriteTree, "doc", Read, "docs/a.txt", false},
      {WriteTree, ".", Read, "anything", true},
      {WriteTree, "out/sub", WriteTree, "out", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(access_clashes(c.held, c.held_path, c.planned, c.planned_path), c.clash)
        << static_cast<int>(c.held) << " " << c.held_path << " / " << static_cast<int>(c.planned) << " "
        << c.planned_path;
    // The same through the registry, between two sessions.
    auto registry = new_file_lock_registry();
    auto held = acquire_file_locks(registry, kProject, "s1", "t1", "one", plan({{c.held_path, c.held}}));
    ASSERT_TRUE(held.has_value());
    // The two requests must come from different sessions, because a turn never clashes with its
    // own entries and each clashing row would otherwise pass.
    auto asked = acquire_file_locks(registry, kProject, "s2", "t2", "two", plan({{c.planned_path, c.planned}}));
    EXPECT_EQ(!asked.has_value(), c.clash) << c.held_path << " / " << c.planned_path;
  }
}

TEST(FileLocks, HoldersOwnersAndLabels) {
  auto registry = new_file_lock_registry();
  // The label mixes ASCII spaces with U+3000, the wide space, so the blank check has to know more
  // than ASCII. It is stored with this entry and matters only later, when another turn is refused
  // and the message needs a name.
  auto mine = acquire_file_locks(registry, kProject, "0123456789abcdef", "t1", "  \u3000",
                                 plan({{"a.txt", IoAccess::Write}}));
  ASSERT_TRUE(mine.has_value());

  // The same turn never clashes with itself and adds no second entry.
  auto again = acquire_file_locks(registry, kProject, "0123456789abcdef", "t1", "x",
                                  plan({{"a.txt", IoAccess::Write}, {"a.txt", IoAccess::Read}}));
  ASSERT_TRUE(again.has_value());
  // The plan has two accesses, but this turn's Write is already held by the first guard. The new
  // guard therefore owns just the Read, and dropping it would leave the Write in place.
  EXPECT_EQ(again->entries().size(), 1u);
  EXPECT_EQ(again->entries()[0].access, IoAccess::Read);

  // Another turn of the same session clashes; a blank label names the
  // session id's first eight characters.
  auto other_turn = acquire_file_locks(registry, kProject, "0123456789abcdef", "t2", "x",
                                       plan({{"a.txt", IoAccess::Read}}));
  ASSERT_FALSE(other_turn.has_value());
  EXPECT_EQ(other_turn.error().message, "当前 a.txt 已被会话「01234567…」占用，请稍后重试。");
  EXPECT_EQ(other_turn.error().path, "a.txt");

  // The same key in another project never clashes.
  EXPECT_TRUE(acquire_file_locks(registry, "p2", "s9", "t9", "x", plan({{"a.txt", IoAccess::WriteTree}}, "p2")));
  // The script runtime's writes lock one path for Write.
  auto script = acquire_script_file_locks(registry, kProject, "s3", "t3", "脚本", "b.txt");
  ASSERT_TRUE(script.has_value());
  ASSERT_EQ(script->entries().size(), 1u);
  EXPECT_EQ(script->entries()[0].access, IoAccess::Write);
  EXPECT_EQ(script->entries()[0].owner_id, kProject);
}

TEST(FileLocks, PlanDuplicatesCollapse) {
  auto registry = new_file_lock_registry();
  // Entries are told apart by path and access together: the repeated Read collapses, while Write
  // on the same path stays separate, so three planned items give two entries.
  auto same = acquire_file_locks(registry, kProject, "s", "t", "l",
                                 plan({{"a", IoAccess::Read}, {"a", IoAccess::Read}, {"a", IoAccess::Write}}));
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->entries().size(), 2u);
  EXPECT_EQ(held_count(*registry), 2u);
  // An explicit release empties the registry while the guard object is still alive. Its destructor
  // runs later on a guard that has nothing left to remove.
  same->release();
  EXPECT_EQ(held_count(*registry), 0u);
}

TEST(FileLocks, TurnKeepsGuardsUntilItEnds) {
  auto registry = new_file_lock_registry();
  auto held = new_held_file_locks();
  for (const char* path : {"a.txt", "b.txt"}) {
    auto guard = acquire_file_locks(registry, kProject, "s1", "t1", "one", plan({{path, IoAccess::Write}}));
    ASSERT_TRUE(guard.has_value());
    // Each guard is local to one pass of the loop. Moving it into the turn's list is what keeps
    // its entry past the closing brace; without this step both locks would be gone before the
    // count.
    ASSERT_TRUE(keep_turn_file_locks(*held, std::move(*guard)).has_value());
  }
  EXPECT_EQ(held_count(*registry), 2u);
  EXPECT_FALSE(acquire_file_locks(registry, kProject, "s2", "t2", "two", plan({{"b.txt", IoAccess::Read}})));
  held.reset();  // the turn ends
  EXPECT_EQ(held_count(*registry), 0u);
  EXPECT_TRUE(acquire_file_locks(registry, kProject, "s2", "t2", "two", plan({{"b.txt", IoAccess::Read}})));
}

TEST(FileLocks, PoisonedListsAndRegistry) {
  auto registry = new_file_lock_registry();
  auto held = new_held_file_locks();
  (*held->lock()).poison();
  auto guard = acquire_file_locks(registry, kProject, "s1", "t1", "one", plan({{"a.txt", IoAccess::Write}}));
  ASSERT_TRUE(guard.has_value());
  // A poisoned list cannot store the guard, so the call must also release it. The registry is
  // empty while the variable guard is still in scope, so the release comes from the call and not
  // from the end of the test.
  auto kept = keep_turn_file_locks(*held, std::move(*guard));
  ASSERT_FALSE(kept.has_value());
  EXPECT_EQ(kept.error(), "poisoned lock: another task failed inside");
  EXPECT_EQ(held_count(*registry), 0u);  // released at once

  // Taken before the registry is poisoned, so that a live guard exists whose release then has to
  // cope with the poisoned state.
  auto still = acquire_file_locks(registry, kProject, "s1", "t1", "one", plan({{"b.txt", IoAccess::Write}}));
  ASSERT_TRUE(still.has_value());
  (*registry->entries().lock()).poison();
  // Nothing held touches c.txt, so the refusal comes from the poisoning alone. With no holder to
  // name, path and session id stay empty.
  auto refused = acquire_file_locks(registry, kProject, "s2", "t2", "two", plan({{"c.txt", IoAccess::Read}}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "file lock registry poisoned");
  EXPECT_EQ(refused.error().path, "");
  EXPECT_EQ(refused.error().blocking_session_id, "");
  still->release();  // a poisoned registry keeps its entries; must not crash
}
