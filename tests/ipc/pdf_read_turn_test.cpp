// The mock model's "read two PDFs, then ask" turn on real PDFs: both reads
// run together, answer the files' text, and the question follows.
#include <gtest/gtest.h>

#include "agent/engine_settings.h"
#include "support/command_fixture.h"
#include "tools_pdf/read_fixtures.h"

using namespace pennorak;
using nlohmann::json;

namespace {

class PdfReadTurn : public pennorak::testing::CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    std::filesystem::create_directories(root());
    // The turn uses this member's settings through a plain pointer, so they must outlive the call.
    ctx.engine = &engine;
    auto project = ok("create_project", json{{"req", {{"name", "P"}, {"root_path", root().string()}}}}.dump());
    auto session = ok("create_session", json{{"req", {{"project_id", project["id"]}, {"title", "T"}}}}.dump());
    session_id = session["id"].get<std::string>();
    auto db = state->store->lock();
    ASSERT_TRUE(db);
    // Writes the model straight into the session's row, so the coming turn runs on the mock
    // instead of a model service.
    ASSERT_TRUE((**db).execute("UPDATE sessions SET model = 'mock' WHERE id = '" + session_id + "'"));
  }
  std::filesystem::path root() const { return dir.path() / "proj"; }

  agent::EngineSettings engine;
  std::string session_id;
};

TEST_F(PdfReadTurn, ReadsBothFixturePdfsThenAsks) {
  pennorak::testing::write_reading_pdf(root() / "a.pdf", 2, pennorak::testing::PdfKind::Text);
  pennorak::testing::write_reading_pdf(root() / "b.pdf", 7, pennorak::testing::PdfKind::Text, 1);
  auto sent = call_json("send_message",
                        json{{"req", {{"session_id", session_id}, {"content", "读取PDF并澄清"}, {"attachments", json::array()}}}});
  ASSERT_TRUE(sent) << sent.error();

  // The list is read without waiting, so the test relies on send_message answering only after the
  // turn has got this far.
  json list = ok("list_messages", json{{"sessionId", session_id}}.dump());
  std::map<std::string, json> results;
  for (const auto& m : list["messages"]) {
    // Results are filed by call id, so it does not matter which read finished first. The content
    // is JSON inside a string and needs a second parse.
    if (m["role"] == "tool" && m.contains("tool_call_id") && m["tool_call_id"].is_string())
      results[m["tool_call_id"]] = json::parse(m["content"].get<std::string>());
  }
  ASSERT_EQ(results.count("call_mock_pdf_1"), 1u) << list.dump();
  ASSERT_EQ(results.count("call_mock_pdf_2"), 1u);
  const json& a = results["call_mock_pdf_1"];
  EXPECT_EQ(a["resolved"], "text");
  EXPECT_EQ(a["page_count"], 2);
  EXPECT_FALSE(a.contains("judge"));  // the mock model sees no images
  // Only the start is compared, because the second page's text follows.
  EXPECT_EQ(a["markdown"].get<std::string>().substr(0, pennorak::testing::text_page_line(1, 1).size()),
            pennorak::testing::text_page_line(1, 1));
  // The page counts differ, 2 and 7, so swapped results would show.
  EXPECT_EQ(results["call_mock_pdf_2"]["page_count"], 7);

  bool asked = false;
  // Looks through all events, wherever the question falls among them.
  for (const auto& e : handle.events()) asked = asked || json::parse(e)["kind"] == "clarify_question";
  EXPECT_TRUE(asked);
}

}  // namespace
