// Request messages from the stored history, the system prompt and image
// attachments as data URLs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent/request_history.h"

namespace pennorak::agent {
namespace {

namespace fs = std::filesystem;

// Gives each test its own project folder with an attachments directory inside, and removes the
// whole tree afterwards.
class ProjectDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep tests that run in parallel processes from
    // sharing or deleting each other's folder.
    root_ = fs::temp_directory_path() / ("pnk-msgs-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(root_ / ".cache/attachments");
  }
  void TearDown() override { fs::remove_all(root_); }
  // The temporary stream is closed at the end of the statement, so the bytes are on file before
  // the next line runs. Binary mode keeps them unaltered; the parent directory must already exist,
  // since a stream does not create it.
  void write(const std::string& rel, const std::string& bytes) {
    std::ofstream(root_ / rel, std::ios::binary) << bytes;
  }
  fs::path root_;
};

core::Message row(std::string id, std::string role, std::optional<std::string> content) {
  core::Message m;
  m.id = std::move(id);
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

// The message_id ties the call to the assistant message that made it; that link is how the history
// builder hands calls back to their message.
core::ToolCallRecord call_row(std::string id, std::string message_id, std::string name, std::string args_json) {
  core::ToolCallRecord r;
  r.id = std::move(id);
  r.message_id = std::move(message_id);
  r.name = std::move(name);
  r.args_json = std::move(args_json);
  return r;
}

TEST(SystemText, SectionsInOrder) {
  SystemPromptInputs inputs{{{"docx", "Word"}, {"pdf", "PDF"}}, std::string("规范")};
  // With all three flags off, the guidance text from the inputs is left out even though it is
  // supplied.
  std::string plain = build_system_text(inputs, false, false, false);
  EXPECT_TRUE(plain.starts_with("You are pennorak, an office document assistant.\n用户消息中 `@路径` 指代项目内文件，可直接用 fs / "
                                "office 工具读取。\n需求不明确时"));
  EXPECT_TRUE(plain.ends_with("临时路径。\n可用 Document Skills（处理复杂文档前先 skill_read 获取全文）：\n- **docx**: Word\n- "
                              "**pdf**: PDF\n"));

  std::string full = build_system_text(inputs, true, true, true);
  // The web sentence goes between the file-reading line and the clarification line, with a blank
  // line after it that the plain text does not have.
  EXPECT_NE(full.find("工具读取。\nWeb 搜索已启用：需要项目外实时信息时用 web_search(query)；已知 URL 需读正文时用 "
                      "web_extract(urls)。\n\n需求不明确时"),
            std::string::npos);
  // The project section comes after the last skill, and the supplied guidance is followed directly
  // by the note about initialization.
  EXPECT_NE(full.find("- **pdf**: PDF\n\n## 项目配置（AGENTS.md）\n规范\n用户通过 /init 初始化"), std::string::npos);
  EXPECT_TRUE(full.ends_with("禁止非 init 流程写 AGENTS.md。\n"));
  // No project folder: no AGENTS.md section.
  EXPECT_EQ(build_system_text(inputs, false, false, false).find("AGENTS.md）\n规范"), std::string::npos);
}

// Covers one full exchange: a user message with images, an assistant step that only calls tools,
// the tool's reply, a final answer and then the new user text.
TEST_F(ProjectDir, BuildsHistoryAndTheNewMessage) {
  write(".cache/attachments/a.png", "abc");
  std::vector<core::Message> history = {row("m1", "user", "看图"), row("m2", "assistant", std::nullopt),
                                         row("m3", "tool", "[]"), row("m4", "assistant", "done")};
  history[0].attachments_json = R"([{"path":".cache/attachments/a.png","mime":"image/png"},)"
                                R"({"path":".cache/attachments/gone.png","mime":"image/png"},)"
                                R"({"path":"outside.png","mime":"image/png"}])";
  history[1].reasoning_content = "r";
  history[1].provider_state_json = "{}";
  history[2].tool_call_id = "c1";
  // Both calls belong to m2, but only c1 has a reply in the history; c2 is expected in the request
  // all the same.
  std::vector<core::ToolCallRecord> calls = {call_row("c1", "m2", "fs_list", "{\"path\":\".\"}"),
                                             call_row("c2", "m2", "fs_read", "{}")};

  auto built = build_request_messages(history, calls, std::string("next"), {}, false, root_, false, {});
  ASSERT_TRUE(built);
  const auto& ms = *built;
  // One system prompt, four history rows and the new message make six, so history row i sits at
  // index i + 1.
  ASSERT_EQ(ms.size(), 6u);
  EXPECT_EQ(ms[0].role, "system");
  ASSERT_EQ(ms[1].images.size(), 1u);  // the deleted file and the non-attachment path drop out
  // YWJj is the base64 form of the three bytes abc written above; the mime type in the prefix is
  // the one stored with the attachment.
  EXPECT_EQ(*ms[1].images[0], "data:image/png;base64,YWJj");
  ASSERT_TRUE(ms[2].tool_calls);
  // Calls appear in the order of their rows, with the argument text passed through as stored and
  // not parsed and rewritten.
  EXPECT_EQ(*ms[2].tool_calls, (std::vector<ToolCall>{{"c1", "function", "fs_list", "{\"path\":\".\"}"},
                                                      {"c2", "function", "fs_read", "{}"}}));
  EXPECT_EQ(ms[2].provider_state, "{}");
  EXPECT_EQ(ms[3].tool_call_id, "c1");
  EXPECT_FALSE(ms[4].tool_calls);  // no rows: no list at all
  EXPECT_EQ(ms[5].content, "next");

  // Without a project folder no attachment is read.
  auto text_only = history_to_chat_messages(history, calls, std::nullopt);
  // This function adds no system prompt, so index 0 is the user message whose stored list names
  // the image.
  EXPECT_TRUE(text_only[0].images.empty());
}

// A new message counts as already present when the last user row has both the same text and the
// same attachments. Changing either one adds a message, as the two counts of 3 show.
TEST_F(ProjectDir, NewMessageIsNotAddedTwice) {
  write(".cache/attachments/a.png", "abc");
  std::vector<AttachmentRef> atts = {{".cache/attachments/a.png", "image/png"}};
  std::vector<core::Message> history = {row("m0", "system", "custom"), row("m1", "user", "hi")};
  history[1].attachments_json = R"([{"path":".cache/attachments/a.png","mime":"image/png"}])";

  auto same = build_request_messages(history, {}, std::string("hi"), atts, true, root_, true, {});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->size(), 2u);  // an existing system message gets no prompt
  EXPECT_EQ(same->front().content, "custom");

  auto other_text = build_request_messages(history, {}, std::string("hi!"), atts, false, root_, false, {});
  EXPECT_EQ(other_text->size(), 3u);
  auto no_images = build_request_messages(history, {}, std::string("hi"), {}, false, root_, false, {});
  EXPECT_EQ(no_images->size(), 3u);
  // No new text means continuing from the history alone, so the two stored rows are all that is
  // sent.
  auto resume = build_request_messages(history, {}, std::nullopt, {}, false, root_, false, {});
  EXPECT_EQ(resume->size(), 2u);
}

// A damaged stored list costs the images but never the message. The image file does exist, so the
// list itself is the reason for the empty result: an empty array, blank text, no JSON, an object
// in place of an array, and an entry without a mime type.
TEST_F(ProjectDir, UnreadableAttachmentListsCarryNoImages) {
  write(".cache/attachments/a.png", "abc");
  for (std::string list : {"[]", "  ", "not json", R"({"path":".cache/attachments/a.png"})",
                           R"([{"path":".cache/attachments/a.png"}])"}) {
    core::Message m = row("m1", "user", "x");
    m.attachments_json = list;
    EXPECT_TRUE(history_to_chat_messages({m}, {}, root_)[0].images.empty()) << list;
  }
}

// New attachments are treated more strictly than stored ones: a bad one stops the build with an
// error, where a bad entry in the history is simply dropped.
TEST_F(ProjectDir, FailingNewAttachmentEndsTheBuild) {
  write(".cache/attachments/exact.png", "x");
  // The file exists and its name ends in png, so the refusal can only come from the declared mime
  // type.
  const AttachmentRef svg{".cache/attachments/exact.png", "image/svg+xml"};
  auto failed = build_request_messages({}, {}, std::string("x"), {svg}, false, root_, false, {});
  EXPECT_EQ(failed.error(), "unsupported image mime: image/svg+xml");
  // The same unsupported reference now reports the missing folder, which shows that the folder is
  // checked before the mime type.
  auto no_root = build_request_messages({}, {}, std::string("x"), {svg}, false, std::nullopt, false, {});
  EXPECT_EQ(no_root.error(), "attachments require project sandbox");
}
}  // namespace
}  // namespace pennorak::agent
