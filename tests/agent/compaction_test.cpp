// Where compaction splits a history, what the trim may archive, when it
// triggers, the transcript it sends, and its store writes being all or nothing.
#include "agent/compaction.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent/compaction_boundary.h"
#include "agent/compaction_transcript.h"
#include "core/store/store.h"
#include "support/temp_dir.h"

using namespace pennorak;
using namespace pennorak::agent;

namespace {

// A history written as a list of short specs: "u", "a", "S" (summary),
// "a:c1,c2" (assistant with calls), "t:c1" (tool result), "a*" / "a*:c1"
// (assistant with provider state).
struct History {
  std::vector<core::Message> messages;
  std::vector<core::ToolCallRecord> calls;
};

// Builds the rows in order: position i gets id "m" plus i and seq i + 1, and the numbers in the
// contents follow seq. So {"u", "a"} gives "question 1" and "answer 2".
History history(std::initializer_list<std::string> specs) {
  History h;
  int n = 0;
  for (const std::string& spec : specs) {
    core::Message m;
    m.id = "m" + std::to_string(n);
    m.seq = ++n;
    // Without a colon find gives npos, and substr then takes the whole spec as the kind.
    std::string kind = spec.substr(0, spec.find(':'));
    std::string ids = spec.find(':') == std::string::npos ? "" : spec.substr(spec.find(':') + 1);
    if (kind == "u") {
      m.role = "user";
      m.content = "question " + std::to_string(n);
    } else if (kind == "S") {
      m.role = "user";
      // A summary has the user role like a question; only the prefix tells them apart.
      m.content = std::string(kSummaryPrefix) + "old summary";
    } else if (kind == "t") {
      m.role = "tool";
      m.tool_call_id = ids;
      m.content = "{\"ok\":true}";
    } else {
      m.role = "assistant";
      m.content = "answer " + std::to_string(n);
      // An empty object is enough: the cases depend on provider state being present, not on what
      // it holds.
      if (kind == "a*") m.provider_state_json = "{}";
      // For "c1,c2" the first pass takes c1 and moves start to 3; the second finds no comma, takes
      // c2 and stops. With no ids the loop is not entered, so a plain "a" makes no calls.
      for (std::size_t start = 0; !ids.empty() && start <= ids.size();) {
        std::size_t comma = ids.find(',', start);
        std::string id = ids.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // The record points at its assistant by m.id, so it has to be made before m is moved into
        // the list.
        h.calls.push_back({id, m.id, "fs_read", "{\"path\":\"a.txt\"}", std::nullopt, "ok", 0, ""});
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    }
    h.messages.push_back(std::move(m));
  }
  return h;
}

// The boundary is the index of the first message kept: 2 in the plain case sends messages 0 and 1
// to the head. The two six-message cases of a single question differ only in provider state, which
// pulls the split back to the question at 0; with no head left, there is no split.
TEST(CompactionBoundary, KeepsTheLastTwoTurnsAndTheirCalls) {
  struct Case {
    const char* name;
    History h;
    std::optional<std::size_t> boundary;
  } cases[] = {
      {"too short", history({"u", "a"}), std::nullopt},
      {"plain", history({"u", "a", "u", "a"}), 2},
      {"tool results stay with their call", history({"u", "a:c1,c2", "t:c1", "t:c2", "u", "a"}), 1},
      {"old summary alone in the head", history({"S", "u", "a"}), 1},
      {"summaries are not counted", history({"S", "u"}), std::nullopt},
      {"provider-state turn stays whole", history({"u", "a*:c1", "t:c1", "a*:c2", "t:c2", "a*"}), std::nullopt},
      {"same turn without provider state", history({"u", "a:c1", "t:c1", "a:c2", "t:c2", "a"}), 1},
      {"empty", history({}), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_preserve_boundary(c.h.messages, c.h.calls, 2), c.boundary) << c.name;
  }
  auto plain = history({"u", "a", "u", "a"});
  // Asking to keep nothing gives no split, not a split at the end that would put the whole history
  // in the head.
  EXPECT_EQ(find_preserve_boundary(plain.messages, plain.calls, 0), std::nullopt);
}

TEST(CompactionBoundary, AlignMovesBackToTheOpeningUserOnly) {
  // The first provider-state reply of the tail opened at 2, before the split.
  auto h = history({"u", "a", "u", "a*:c1", "t:c1", "a*"});
  // Index 4 is the tool result, so a split there would part it from its call at 3; moving to 2
  // keeps the question, call, result and reply together.
  EXPECT_EQ(align_boundary_to_user(h.messages, 4), 2u);
  // Here the question of the provider-state turn stands at 2, after the split, so the turn is
  // already whole in the tail.
  EXPECT_EQ(align_boundary_to_user(h.messages, 1), 1u);  // never moves forward
  auto none = history({"u", "a", "u", "a"});
  // No reply carries provider state, so the split stays even though it falls between a question
  // and its answer.
  EXPECT_EQ(align_boundary_to_user(none.messages, 3), 3u);
  // The summary has the user role but does not count as the user message that opens a turn, so
  // there is nothing to move back to.
  auto no_user = history({"S", "a*"});
  EXPECT_EQ(align_boundary_to_user(no_user.messages, 1), 1u);
}

// The limit is the first index the trim may not archive. With a summary at 2, messages 0 and 1 may
// go and the summary stays; a limit of 0 means nothing may go.
TEST(CompactionTrim, LimitStopsAtTheNewestSummaryAndTheLastTurn) {
  struct Case {
    const char* name;
    History h;
    std::size_t limit;
  } cases[] = {
      {"empty", history({}), 0},
      {"calls pull the limit to their assistant", history({"u", "a:c1,c2", "t:c1", "t:c2"}), 1},
      {"provider state keeps the whole turn", history({"u", "a*:c1,c2", "t:c1", "t:c2"}), 0},
      {"newest summary", history({"u", "a", "S", "u", "a"}), 2},
      {"no summary keeps the last message", history({"u", "a", "u"}), 2},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_limit(c.h.messages, c.h.calls), c.limit) << c.name;
}

TEST(CompactionTrim, SelectsOldestWhileAboveTargetWithTheirToolResults) {
  auto h = history({"u", "a:c1", "t:c1", "u", "a"});
  std::uint32_t total = estimate_history_tokens(h.messages, h.calls);
  // At or below the target: nothing.
  auto none = select_oldest_messages(h.messages, h.calls, 4, total + 10, 10);
  EXPECT_TRUE(none.positions.empty());
  // The target is window less reserve, (total + 10) - 10 = total. Being exactly at the target is
  // not above it, so nothing is selected.
  EXPECT_EQ(none.target, total);
  // One token over: the first message goes; the assistant stays.
  auto one = select_oldest_messages(h.messages, h.calls, 4, total + 9, 10);
  EXPECT_EQ(one.positions, std::vector<std::size_t>{0});
  // Results past the limit stay, even those of a selected assistant.
  auto two = select_oldest_messages(h.messages, h.calls, 2, 0, 0);
  // With a target of 0 the estimate alone would not stop the walk here; the limit of 2 does, and
  // the tool result at index 2 stays behind.
  EXPECT_EQ(two.positions, (std::vector<std::size_t>{0, 1}));
  // The walk stops after the assistant; its tool result goes along without
  // counting against the estimate.
  std::uint32_t first_two =
      estimate_history_tokens({h.messages[0]}, h.calls) + estimate_history_tokens({h.messages[1]}, h.calls);
  // Window less the reserve of 50 is exactly the total without the first two messages, so the walk
  // reaches its target right after the assistant.
  auto with_result = select_oldest_messages(h.messages, h.calls, 4, total - first_two + 50, 50);
  EXPECT_EQ(with_result.positions, (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_EQ(with_result.remaining, total - first_two);
  // Windows: reserve and target.
  EXPECT_EQ(select_oldest_messages({}, {}, 0, 1'000'000, compaction_reserve(1'000'000)).target, 900'000u);
  EXPECT_EQ(select_oldest_messages({}, {}, 0, 100'000, compaction_reserve(100'000)).target, 50'000u);
}

TEST(CompactionTrigger, ThresholdsOfTheCatalogueWindows) {
  struct Case {
    // The rows fit a reserve of a tenth of the window, but at least 50,000, and a trigger at the
    // lower of 85 % and window less reserve. For 256,000 that is 206,000, below 217,600; for
    // 1,048,576 it is 85 %, 891,289.6, rounded up to 891,290.
    std::uint32_t window, reserve, from;
  } cases[] = {
      {1'000'000, 100'000, 850'000},
      {1'048'576, 104'857, 891'290},
      {256'000, 50'000, 206'000},
      {100'000, 50'000, 50'000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compaction_reserve(c.window), c.reserve) << c.window;
    EXPECT_TRUE(should_compact(c.from, c.window)) << c.window;
    EXPECT_FALSE(should_compact(c.from - 1, c.window)) << c.window;
  }
  EXPECT_FALSE(should_compact(0, 100'000));
  // A window of 0 gives no threshold to compare with, so even a huge count does not trigger.
  EXPECT_FALSE(should_compact(4'000'000'000u, 0));
  // The count is close to the top of 32 bits, so multiplying it by a percentage in that width
  // would wrap and could miss the trigger.
  EXPECT_TRUE(should_compact(4'000'000'000u, 1'000'000));
}

TEST(CompactionTranscript, WritesEachMessageThenThePrompt) {
  auto h = history({"u", "a:c1", "t:c1"});
  h.messages[1].reasoning_content = "thinking";
  // The expected text has no trace of the attachment: the transcript leaves attachments out, while
  // reasoning follows the content.
  h.messages[0].attachments_json = R"([{"path":".cache/attachments/a.png","mime":"image/png"}])";
  std::string text = build_compaction_transcript(h.messages, h.calls);
  std::string expected =
      "## Message 1\nRole: user\nContent:\nquestion 1\n"
      "## Message 2\nRole: assistant\nContent:\nanswer 2\nReasoning:\nthinking\n"
      "ToolCall c1(fs_read): {\"path\":\"a.txt\"}\n"
      "## Message 3\nRole: tool\nContent:\n{\"ok\":true}\n";
  EXPECT_EQ(text, expected + std::string(kCompactionPrompt));
}

TEST(CompactionTranscript, PromptShapeAndCutThreshold) {
  std::string_view p = kCompactionPrompt;
  EXPECT_EQ(p.size(), 1931u);
  EXPECT_TRUE(p.starts_with("\r\n---\r\n\r\nThe above is a list of messages"));
  EXPECT_TRUE(p.ends_with("- ...more...\r\n</important_context>\r\n"));
  std::size_t crlf = 0, lf = 0, non_ascii_starts = 0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    // Both counts come out equal, so each LF has a CR before it; an editor or checkout that
    // changes line endings would break this.
    if (p[i] == '\n') ++lf;
    if (p[i] == '\n' && i > 0 && p[i - 1] == '\r') ++crlf;
    // Only the first byte of a multi-byte UTF-8 character has both top bits set. The arrow's later
    // bytes start with the bits 10, so its three bytes count once.
    if ((static_cast<unsigned char>(p[i]) & 0xC0) == 0xC0) ++non_ascii_starts;
  }
  EXPECT_EQ(crlf, 73u);
  EXPECT_EQ(lf, 73u);
  EXPECT_EQ(non_ascii_starts, 1u);  // the arrow
  EXPECT_NE(p.find("→"), std::string_view::npos);
  EXPECT_EQ(transcript_cut_threshold(), 198'070u);
}

TEST(CompactionTranscript, LongTextKeepsItsEndsOnCharacterBoundaries) {
  std::string small(150'000, 'x');
  EXPECT_EQ(shorten_transcript(small), small);
  // The full size proves that nothing was cut: with the head and tail sizes used below, a cut
  // would give 100,000 + 30 + 99,936 = 199,966 bytes.
  EXPECT_EQ(shorten_transcript(std::string(200'000, 'x')).size(), 200'000u);

  std::string big = std::string(150'000, 'a') + std::string(150'000, 'b');
  std::string cut = shorten_transcript(big);
  // The figure is 300,000 - 100,000 - 99,936 = 100,064. The tail is 64 bytes shorter than the
  // head, which leaves room for this 34-byte marker within 200,000.
  std::string marker = "\n\n[... omitted 100064 chars ...]\n\n";
  EXPECT_EQ(cut, std::string(100'000, 'a') + marker + std::string(99'936, 'b'));

  // Three-byte characters: both cuts move back to the start of a character.
  std::string cjk;
  while (cjk.size() < 300'000) cjk += "字";
  cut = shorten_transcript(cjk);
  // 99,999 is 3 times 33,333, while 100,000 would fall one byte into the next character.
  std::size_t head = 99'999;  // the last start of a character at or before 100,000
  // This is 300,000 - 99,936 = 200,064, a multiple of 3 and so already the start of a character;
  // the marker then says 100,065, a count of bytes.
  std::size_t tail_start = cjk.size() - 99'936;
  while ((static_cast<unsigned char>(cjk[tail_start]) & 0xC0) == 0x80) --tail_start;
  std::string expected = cjk.substr(0, head) + "\n\n[... omitted " + std::to_string(tail_start - head) +
                         " chars ...]\n\n" + cjk.substr(tail_start);
  EXPECT_EQ(cut, expected);
}

class CompactionStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = core::open_database(dir.path() / "pennorak.db");
    ASSERT_TRUE(opened) << opened.error();
    db = std::move(*opened);
    session = core::insert_session(db, "p1", "t", "mock", false, "high").value();
    for (const char* role : {"user", "assistant", "user", "assistant"}) {
      // The content repeats the role, and ids follows the order of insertion, so ids[0] is the
      // message with the lowest seq.
      ids.push_back(core::append_message(db, session.id, role, std::string(role), {}, {}, {}, {}).value().id);
    }
  }
  // Reads the table directly because archived rows must show too, and list_active_messages leaves
  // them out. Comparing two results reveals a shifted seq as well as a changed flag.
  std::vector<std::pair<std::int64_t, bool>> seqs_and_flags() {
    auto st = db.prepare("SELECT seq, archived FROM messages WHERE session_id = ?1 ORDER BY seq");
    st->bind(1, session.id);
    std::vector<std::pair<std::int64_t, bool>> out;
    while (*st->step()) out.emplace_back(*st->int64(0), *st->flag(1));
    return out;
  }
  // ASSERT_TRUE needs a void function, and a failure in here ends only this helper, not the test
  // that called it.
  void exec(const char* sql) { ASSERT_TRUE(db.execute(sql)) << sql; }

  // Declared before db, so it is destroyed after it: the database closes before its folder goes.
  pennorak::testing::TempDir dir;
  core::Db db;
  core::Session session;
  std::vector<std::string> ids;
};

TEST_F(CompactionStoreTest, SummaryLandsAtTheFirstKeptSeq) {
  // The summary takes seq 3, which the first kept message held, so the kept messages move from 3
  // and 4 to 4 and 5.
  auto summary = core::archive_messages_and_insert_summary(db, session.id, {ids[0], ids[1]}, "sum", 3);
  ASSERT_TRUE(summary) << summary.error().text();
  EXPECT_EQ(summary->seq, 3);
  auto active = core::list_active_messages(db, session.id).value();
  ASSERT_EQ(active.size(), 3u);
  EXPECT_EQ(*active[0].content, "sum");
  EXPECT_EQ(active[1].id, ids[2]);
  EXPECT_EQ(active[1].seq, 4);
  EXPECT_EQ(active[2].seq, 5);
}

TEST_F(CompactionStoreTest, FailedWritesLeaveNothingHalfDone) {
  const auto untouched = seqs_and_flags();
  // The trigger refuses only the row with the content "sum", so anything the call wrote before
  // that insert has to be rolled back.
  exec(
      "CREATE TRIGGER refuse_summary BEFORE INSERT ON messages WHEN NEW.content = 'sum' "
      "BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  auto summary = core::archive_messages_and_insert_summary(db, session.id, {ids[0], ids[1]}, "sum", 3);
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error().text(), "disk says no");
  EXPECT_EQ(seqs_and_flags(), untouched);

  // The trim: the token figure fails after the archive flags were set.
  auto trimmed = core::archive_messages_with_token_count(db, "no-such-session", {ids[0]}, 5);
  ASSERT_FALSE(trimmed);
  EXPECT_EQ(trimmed.error().text(), "session not found");
  EXPECT_EQ(seqs_and_flags(), untouched);

  // The same message with a real session succeeds, and both the figure and the flag are stored.
  ASSERT_TRUE(core::archive_messages_with_token_count(db, session.id, {ids[0]}, 5));
  EXPECT_EQ(core::get_last_token_count(db, session.id).value(), 5u);
  EXPECT_TRUE(seqs_and_flags()[0].second);
}

}  // namespace
