/*
 * Builds result records by hand and compares the text their JSON writers return with complete or
 * partial expected strings. Since most checks work on text and not on parsed values, key order,
 * spacing, escaping, number form and the choice between a null and a left-out key all count as
 * behaviour here. Messages first pass through to_message_record and then through the writer, while
 * attachment lists are written and parsed back. The tests share nothing but one small message
 * builder, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <limits>

#include "ipc/results.h"

using namespace pennorak;
using namespace pennorak::ipc;

namespace {

// Leaves reasoning_content, tool_call_id and attachments_json unset, so a test sees how absent
// values are written before it fills them in.
core::Message user_message() {
  core::Message m;
  m.id = "m1";
  m.session_id = "s1";
  m.role = "user";
  m.content = "hi";
  m.seq = 3;
  m.created_at = "2026-01-02T03:04:05+00:00";
  // Set on purpose: the record texts below are compared whole, so this value would break the
  // comparison if it ever reached the output.
  m.provider_state_json = R"({"secret":"state"})";
  return m;
}

}  // namespace

TEST(ResultRecords, ProjectAndSession) {
  core::Project p{"p1", "报告", "/home/u/报告", "2026-01-02T03:04:05+00:00"};
  EXPECT_EQ(project_json(p),
            R"({"id":"p1","name":"报告","root_path":"/home/u/报告","created_at":"2026-01-02T03:04:05+00:00"})");
  std::vector<core::Project> two{p, p};
  // Building the expected list from the single-object text means that the list may add only
  // brackets and a comma, with no spaces.
  EXPECT_EQ(project_list_json(two), "[" + project_json(p) + "," + project_json(p) + "]");
  EXPECT_EQ(project_list_json({}), "[]");

  // The last two flags differ, so the expected text also catches a swap of autotitle_llm_done and
  // title_user_edited.
  core::Session s{"s1", "p1", "T", "deepseek-flash", true, "high", "c", "u", false, true};
  EXPECT_EQ(session_json(s),
            R"({"id":"s1","project_id":"p1","title":"T","model":"deepseek-flash","thinking_enabled":true,)"
            R"("thinking_effort":"high","created_at":"c","updated_at":"u","autotitle_llm_done":false,)"
            R"("title_user_edited":true})");
}

// Two kinds of absence are kept apart: an unset reasoning_content or tool_call_id is written as
// null, but an unset attachments_json has no key at all.
TEST(ResultRecords, MessageRecordNullsOmissionsAndNoProviderState) {
  auto user = user_message();
  EXPECT_EQ(message_record_json(to_message_record(user)),
            R"({"id":"m1","session_id":"s1","role":"user","content":"hi","reasoning_content":null,)"
            R"("tool_call_id":null,"seq":3,"created_at":"2026-01-02T03:04:05+00:00","archived":false})");

  // The copy still carries the provider state, so the second comparison checks for it in an
  // assistant message too.
  core::Message assistant = user;
  assistant.role = "assistant";
  assistant.content.reset();
  assistant.reasoning_content = "think";
  // A negative seq has to survive as a signed number.
  assistant.seq = -1;
  assistant.archived = true;
  // The stored list goes out as one string with its quotes escaped, not as a nested array, so a
  // reader must decode it a second time.
  assistant.attachments_json = R"([{"path":"a","mime":"image/png"}])";
  EXPECT_EQ(message_record_json(to_message_record(assistant)),
            R"({"id":"m1","session_id":"s1","role":"assistant","content":null,"reasoning_content":"think",)"
            R"("tool_call_id":null,"seq":-1,"created_at":"2026-01-02T03:04:05+00:00","archived":true,)"
            R"("attachments_json":"[{\"path\":\"a\",\"mime\":\"image/png\"}]"})");
}

TEST(ResultRecords, ToolCallStoredJsonPassesThroughAsText) {
  // The stored arguments are already JSON with escapes of their own. Writing them as a string
  // escapes them again: the two backslashes in the path become four, and each \" inside q becomes
  // \\\".
  core::ToolCallRecord running{"call_1", "m1", "file_write", R"({"path":"a\\b","q":"\"x\""})", std::nullopt,
                               "running", 0, "c"};
  std::string text = tool_call_record_json(running);
  EXPECT_EQ(text,
            R"({"id":"call_1","message_id":"m1","name":"file_write","args_json":"{\"path\":\"a\\\\b\",\"q\":\"\\\"x\\\"\"}",)"
            R"("result_json":null,"status":"running","duration_ms":0,"created_at":"c"})");
  // One JSON decoding gives back the stored text exactly.
  EXPECT_EQ(nlohmann::json::parse(text)["args_json"].get<std::string>(), running.args_json);

  core::ToolCallRecord done = running;
  done.result_json = R"({"ok":true})";
  done.status = "ok";
  done.duration_ms = 42;
  // Searching for a run of neighbouring fields checks the filled result_json together with the
  // order of what follows it.
  EXPECT_NE(tool_call_record_json(done).find(R"("result_json":"{\"ok\":true}","status":"ok","duration_ms":42,)"),
            std::string::npos);
}

TEST(ResultRecords, MessageList) {
  MessageList empty;
  // Both arrays and the null clarify_pending are present even when there is nothing to report, so
  // a reader can rely on the three keys.
  EXPECT_EQ(message_list_json(empty), R"({"messages":[],"tool_calls":[],"clarify_pending":null})");

  MessageList full;
  full.messages.push_back(to_message_record(user_message()));
  full.tool_calls.push_back({"c1", "m1", "clarify_ask", "{}", std::nullopt, "awaiting_user", 0, "t"});
  full.clarify_pending = core::ClarifyPendingRecord{"s1", "turn1", "c1", R"({"id":"q"})", "t2"};
  // The inner records reuse their own writers, which leaves only the wrapper and the pending
  // question spelled out here. question_json stays a string, like the other stored JSON.
  EXPECT_EQ(message_list_json(full),
            R"({"messages":[)" + message_record_json(full.messages[0]) + R"(],"tool_calls":[)" +
                tool_call_record_json(full.tool_calls[0]) +
                R"(],"clarify_pending":{"session_id":"s1","turn_id":"turn1","tool_call_id":"c1",)"
                R"("question_json":"{\"id\":\"q\"}","created_at":"t2"}})");
}

TEST(ResultRecords, ModelList) {
  std::string text = model_list_json();
  auto v = nlohmann::json::parse(text);
  // This has to be an ASSERT, because v[8] is read further down and would be out of range in a
  // shorter list.
  ASSERT_EQ(v.size(), 9u);
  // The mock model can be used by sessions in tests but must not be offered in this list.
  EXPECT_EQ(text.find("\"mock\""), std::string::npos);
  const char* first =
      R"({"id":"deepseek-flash","label":"DeepSeek Flash","provider":"deepseek","api_model":"deepseek-flash",)"
      R"("supports_vision":true,"supports_effort":true,"selectable":true,"availability":"available",)"
      R"("supports_thinking_toggle":true,"thinking_efforts":["low","high","max"],"default_thinking_enabled":true,)"
      R"("default_thinking_effort":"high","max_context":1000000,"max_output_tokens":393216})";
  // The one extra character is the opening bracket, so this pins both the first entry's text and
  // its place at the head of the list.
  EXPECT_EQ(text.substr(0, 1 + std::string(first).size()), std::string("[") + first);
  // This entry ends after max_context: max_output_tokens is left out and not null. An empty
  // thinking_efforts stays as [] and default_thinking_effort is still written.
  const char* kimi =
      R"({"id":"kimi-k2.6","label":"Kimi K2.6","provider":"kimi","api_model":"kimi-k2.6",)"
      R"("supports_vision":true,"supports_effort":false,"selectable":false,"availability":"available",)"
      R"("supports_thinking_toggle":true,"thinking_efforts":[],"default_thinking_enabled":true,)"
      R"("default_thinking_effort":"high","max_context":256000})";
  EXPECT_NE(text.find(kimi), std::string::npos);
  EXPECT_EQ(v[8]["id"], "mimo-v2.5-pro-ultraspeed");
  EXPECT_EQ(v[8]["availability"], "retired");
  for (const auto& m : v) EXPECT_EQ(m["api_model"], m["id"]);
}

TEST(ResultRecords, SmallAnswers) {
  EXPECT_EQ(context_usage_json({1000, 4000, 0.25}), R"({"used_tokens":1000,"max_tokens":4000,"ratio":0.25})");
  // JSON has no form for NaN, so the ratio becomes null and the text stays valid.
  EXPECT_EQ(context_usage_json({0, 0, std::numeric_limits<double>::quiet_NaN()}),
            R"({"used_tokens":0,"max_tokens":0,"ratio":null})");
  // A whole ratio keeps its decimal point: 1.0 and not 1.
  EXPECT_EQ(context_usage_json({5, 5, 1.0}), R"({"used_tokens":5,"max_tokens":5,"ratio":1.0})");

  // The first time is far beyond 32 bits, so it would change if the value were narrowed on the
  // way. A time of 0 is written as 0, not dropped.
  ProjectFileIndex index{{{"a.docx", false, 1700000000123}, {"sub", true, 0}}, true};
  EXPECT_EQ(project_file_index_json(index),
            R"({"entries":[{"path":"a.docx","is_dir":false,"modified_ms":1700000000123},)"
            R"({"path":"sub","is_dir":true,"modified_ms":0}],"truncated":true})");
  EXPECT_EQ(project_dir_listing_json({"sub", {{"x.pdf", false}, {"y", true}}}),
            R"({"path":"sub","entries":[{"name":"x.pdf","is_dir":false},{"name":"y","is_dir":true}]})");
  EXPECT_EQ(import_result_json({"a (1).docx", true}), R"({"path":"a (1).docx","renamed":true})");
  EXPECT_EQ(save_upload_result_json({".cache/attachments/u.png", "image/png"}),
            R"({"path":".cache/attachments/u.png","mime":"image/png"})");
  // Without a reason the key is omitted, unlike the nullable fields of a message record.
  EXPECT_EQ(compact_result_json({true, 9000, 1200, std::nullopt}),
            R"({"compacted":true,"before_tokens":9000,"after_tokens":1200})");
  EXPECT_EQ(compact_result_json({false, 10, 10, "nothing to compact"}),
            R"({"compacted":false,"before_tokens":10,"after_tokens":10,"reason":"nothing to compact"})");
  std::vector<ProviderBalance> balances{{"deepseek", "¥12.50"}, {"kimi", "—"}};
  EXPECT_EQ(provider_balance_list_json(balances),
            R"([{"provider":"deepseek","display":"¥12.50"},{"provider":"kimi","display":"—"}])");
  std::vector<std::string> texts{"a\"b", "c"};
  EXPECT_EQ(string_list_json(texts), R"(["a\"b","c"])");
}

TEST(AttachmentList, WritesAndReadsBack) {
  std::vector<MessageAttachment> two{{".cache/attachments/a.png", "image/png"},
                                     {".cache/attachments/b.webp", "image/webp"}};
  std::string text = serialize_attachment_list(two);
  EXPECT_EQ(text, R"([{"path":".cache/attachments/a.png","mime":"image/png"},)"
                  R"({"path":".cache/attachments/b.webp","mime":"image/webp"}])");
  auto back = parse_attachments_json(text);
  // The error text after << is only evaluated when the check fails, so error() is not read from a
  // successful result. Stopping here also guards the dereference below.
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, two);

  // The parser accepts free whitespace, either key order and unknown keys such as x.
  auto spaced = parse_attachments_json(" [ {\"mime\":\"image/gif\",\"x\":1,\"path\":\"p\"} ] \n");
  ASSERT_TRUE(spaced) << spaced.error();
  EXPECT_EQ(*spaced, (std::vector<MessageAttachment>{{"p", "image/gif"}}));
}

TEST(AttachmentList, Refusals) {
  // The column counts characters from 1 and points at where the problem became certain. In the
  // first text that is the closing brace, character 13; in the second it is the closing quote of
  // the repeated key, character 19; in the third it is the 5 itself, character 2.
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {R"([{"path":"p"}])", "missing field `mime` at line 1 column 13"},
      {R"([{"path":"p","path":"q","mime":"m"}])", "duplicate field `path` at line 1 column 19"},
      {R"([5])", "invalid type: integer `5`, expected struct MessageAttachment at line 1 column 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_attachments_json(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
  }
  // Not an array, trailing content: refused with a position.
  for (const char* bad : {R"({"path":"p","mime":"m"})", R"([] x)", ""}) {
    SCOPED_TRACE(bad);
    auto r = parse_attachments_json(bad);
    ASSERT_FALSE(r);
    // Only the presence of a position is required for these texts; the wording before it is left
    // open.
    EXPECT_NE(r.error().find(" at line "), std::string::npos) << r.error();
  }
}
