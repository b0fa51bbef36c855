// The prompt copy of AGENTS.md and the /init approval test.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent/agents_md.h"
#include "support/temp_dir.h"
#include "tools/clarify_question.h"
#include "util/json_write.h"
#include "util/unicode.h"

using namespace pennorak;
using namespace pennorak::agent;
namespace fs = std::filesystem;

namespace {

// Repeats ch n times, so the result has n characters only when ch is a single character. The
// default takes three UTF-8 bytes, so a limit counted in bytes gives a different result from one
// counted in characters.
std::string chars(std::size_t n, const char* ch = "文") {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += ch;
  return s;
}

// "## heading\n" + body, with the body padded so the block has n characters.
std::string block(const std::string& heading, std::size_t n) {
  // The head, with its newline, counts towards n: "## PDF\n" is 7 characters, so a block of 3500
  // gets 3493 letters of body. n must not be smaller than the head, since the unsigned subtraction
  // would wrap.
  std::string head = "## " + heading + "\n";
  return head + chars(n - util::char_count(head), "b");
}

TEST(AgentsMdSection, CondensesWholeSectionsByKeywordClass) {
  std::string exact = chars(3000);
  // 3000 characters here are 9000 bytes: the limit counts characters, and a text exactly at it
  // comes back unchanged.
  EXPECT_EQ(format_agents_md_section(exact), exact);

  // Word first; Excel would pass 3000 and is skipped; the preamble still fits.
  std::string preamble = chars(1200, "p");
  std::string word = block("Word 规范", 1000);
  std::string excel = block("Excel 规则", 2500);
  // Word and preamble take 1000 + 2 + 1200 = 2202 characters. The blocks come out in order of
  // rank, not of the input, joined by a blank line.
  EXPECT_EQ(format_agents_md_section(preamble + "\n" + word + "\n" + excel), word + "\n\n" + preamble);

  // "pptx" names PPT (class 0); "PowerPoint" names nothing (class 6).
  std::string other = block("PowerPoint", 1600);
  std::string ppt = block("pptx 模板", 1500);
  // Together the two blocks pass 3000, so only one fits; the one kept shows which ranks first,
  // although the other stands first in the input.
  EXPECT_EQ(format_agents_md_section(other + "\n" + ppt), ppt);

  // A first block too long on its own is cut, heading line included.
  std::string huge = block("PDF", 3500);
  // substr counts bytes, which equal characters here because the block is all ASCII. After a cut
  // the short second block is not added.
  EXPECT_EQ(format_agents_md_section(huge + "\n" + block("概述", 10)), huge.substr(0, 3000));
  EXPECT_EQ(util::char_count(format_agents_md_section(huge)), 3000u);

  // No "## " heading: the first 3000 characters, CRLF read as LF.
  std::string lines;
  // Each line shrinks from 8 to 7 characters once CRLF is read as LF, so the 500 lines make 3500,
  // still over the limit.
  for (int i = 0; i < 500; ++i) lines += "# line\r\n";
  std::string lf;
  for (int i = 0; i < 500; ++i) lf += "# line\n";
  EXPECT_EQ(format_agents_md_section(lines), lf.substr(0, 3000));
}

TEST(AgentsMdSection, ReadsOnlyTheRootFileInsideTheProject) {
  pennorak::testing::TempDir dir;
  fs::path root = dir.path() / "proj";
  fs::create_directories(root);
  EXPECT_EQ(load_agents_md_section(root), std::nullopt);  // missing

  // The temporary stream closes at the end of the statement, so the file is complete before the
  // load reads it.
  std::ofstream(root / "AGENTS.md") << "  \r\n# Rules\r\nbe brief\r\n\n";
  EXPECT_EQ(load_agents_md_section(root), "# Rules\r\nbe brief");  // uncondensed copy keeps CRLF

  std::ofstream(root / "AGENTS.md", std::ios::trunc) << " \n\t";
  EXPECT_EQ(load_agents_md_section(root), std::nullopt);  // blank
  // The byte 0xFF cannot occur in valid UTF-8; the whole file is refused, not just that byte.
  std::ofstream(root / "AGENTS.md", std::ios::trunc) << "bad \xff utf-8";
  EXPECT_EQ(load_agents_md_section(root), std::nullopt);

  // A link that leads out of the project is never read.
  fs::remove(root / "AGENTS.md");
  // The target exists and holds plain text, so only its place outside the root can explain the
  // empty result.
  std::ofstream(dir.path() / "secret.md") << "outside";
  fs::create_symlink(dir.path() / "secret.md", root / "AGENTS.md");
  EXPECT_EQ(load_agents_md_section(root), std::nullopt);

  // A link to a file inside the project is read; a folder of that name is not.
  fs::remove(root / "AGENTS.md");
  std::ofstream(root / "real.md") << "inside";
  fs::create_symlink(root / "real.md", root / "AGENTS.md");
  EXPECT_EQ(load_agents_md_section(root), "inside");
  // This removes the link and not its target; the name has to be free before a folder can take it.
  fs::remove(root / "AGENTS.md");
  fs::create_directories(root / "AGENTS.md");
  EXPECT_EQ(load_agents_md_section(root), std::nullopt);
}

struct Conversation {
  std::vector<core::Message> messages;
  std::vector<core::ToolCallRecord> calls;

  void say(const std::string& role, const std::string& text) {
    core::Message m;
    m.role = role;
    m.content = text;
    messages.push_back(m);
  }
  void ask(const std::string& call_id, const std::string& kind, std::optional<std::string> answer_preview,
           bool answered = true) {
    tools::ClarifyQuestion q;
    q.id = "q_" + call_id;
    q.kind = kind;
    q.prompt = "确认？";
    q.preview_markdown = "# AGENTS";
    core::Message a;
    a.role = "assistant";
    messages.push_back(a);
    // The question travels as the call's argument text, and the answer below as a tool message;
    // call_id ties the two together.
    calls.push_back({call_id, "m", "clarify_ask", util::to_json_text(tools::clarify_question_to_value(q)), {}, "ok", 0, ""});
    // The record still says "ok", so only the absent tool message shows that nobody answered.
    if (!answered) return;
    // Every answer chooses "confirm"; the preview alone tells an approval from a request for
    // changes.
    tools::ClarifyAnswer ans{q.id, {"confirm"}, std::nullopt, "确认", std::nullopt, std::move(answer_preview)};
    core::Message t;
    t.role = "tool";
    t.tool_call_id = call_id;
    t.content = tools::serialize_clarify_answer(ans);
    messages.push_back(t);
  }
};

TEST(AgentsMdApproval, TheLastAnswerAfterTheLastUserMessageDecides) {
  struct Case {
    const char* name;
    std::function<void(Conversation&)> build;
    bool approved;
  } cases[] = {
      {"confirmed", [](Conversation& c) { c.say("user", "/init"); c.ask("c1", "confirm_agents_md", "# AGENTS"); }, true},
      {"confirmed then changes asked",
       [](Conversation& c) {
         c.say("user", "/init");
         c.ask("c1", "confirm_agents_md", "# AGENTS");
         c.ask("c2", "confirm_agents_md", std::nullopt);
       },
       false},
      {"confirmed before the last user message",
       [](Conversation& c) {
         c.say("user", "/init");
         c.ask("c1", "confirm_agents_md", "# AGENTS");
         c.say("user", "/init again");
       },
       false},
      {"another kind", [](Conversation& c) { c.say("user", "/init"); c.ask("c1", "single", "# AGENTS"); }, false},
      {"unanswered", [](Conversation& c) { c.say("user", "/init"); c.ask("c1", "confirm_agents_md", {}, false); }, false},
      {"no user message", [](Conversation& c) { c.ask("c1", "confirm_agents_md", "# AGENTS"); }, false},
  };
  for (const auto& c : cases) {
    Conversation conv;
    c.build(conv);
    EXPECT_EQ(has_agents_md_approval(conv.messages, conv.calls), c.approved) << c.name;
  }
  Conversation confirmed;
  confirmed.say("user", "/init");
  confirmed.ask("c1", "confirm_agents_md", "# AGENTS");
  // The question's kind stands in the call record, so the same messages without their records
  // approve nothing.
  EXPECT_FALSE(has_agents_md_approval(confirmed.messages, {}));
}

}  // namespace
