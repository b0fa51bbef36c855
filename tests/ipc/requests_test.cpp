/*
 * Checks how command arguments in JSON become typed request records, and which exact error text
 * comes back when they cannot. A table runs many request readers through one common function type
 * and compares the outcome with "ok" or the wrapped reason. Further tests look at the values that
 * were read, at arguments that are no JSON object, and at the single string and boolean arguments
 * that stand outside a "req" record.
 */
#include <gtest/gtest.h>

#include <functional>

#include "ipc/requests.h"

using namespace pennorak::ipc;
using nlohmann::json;

namespace {

// Every reader reduced to "ok" or its error text, so one table covers all.
using Reader = std::function<std::string(std::string_view, const json&)>;

// The readers return different record types, so they cannot share a table as they are. Taking the
// function as a template parameter gives each its own small lambda with nothing to capture, and
// all of them fit the one Reader type. The record that was read is dropped; only success or the
// error text remains.
template <auto F>
Reader reader() {
  return [](std::string_view command, const json& args) -> std::string {
    auto r = F(command, args);
    return r ? "ok" : r.error();
  };
}

// Adds the outer text that is the same for every reader, so the table rows hold just the inner
// reason. The argument is always named `req` here, even when the fault lies in a field inside the
// record.
std::string wrapped(std::string_view command, std::string_view reason) {
  return "invalid args `req` for command `" + std::string(command) + "`: " + std::string(reason);
}

}  // namespace

TEST(RequestRecords, ReadingErrorsAndAcceptance) {
  struct Case {
    // Passed to the reader only to appear in the error text. The record type is decided by the
    // reader in the next field, so the two must be paired by hand in each row.
    const char* command;
    Reader read;
    const char* req;  // the value under `req`; nullptr: no `req` key at all
    // Written without the wrapper, which the loop below adds to everything except "ok".
    const char* want;  // the reason inside the wrapper, or "ok"
  };
  // Its record has a single required field, so these rows show the outer shape of a value. Numbers
  // are reported by kind, as integer or floating point, and a string is quoted again with its
  // quotes and backslashes escaped.
  const auto cancel_turn = reader<deserialize_cancel_turn_request>();
  // In the object form an unknown key is ignored, so "Session_id" leaves the real field missing.
  // In the array form there are no names to ignore, and a surplus element is an error.
  const auto cancel_clarify = reader<deserialize_cancel_clarify_request>();
  // Two orders meet here. The JSON object keeps its keys sorted, so with both fields of the wrong
  // type `content` is reported before `session_id`, however the request was written. Missing
  // fields are judged afterwards and in the record's order, so an empty object reports
  // `session_id` first.
  const auto send = reader<deserialize_send_message_request>();
  const auto create_project = reader<deserialize_create_project_request>();
  const auto create_session = reader<deserialize_create_session_request>();
  // Only `session_id` is required. A wrong type in `title` is still reported ahead of the missing
  // `session_id`, because the types are checked while the keys are read and absence only at the
  // end.
  const auto update_session = reader<deserialize_update_session_request>();
  // Array elements are matched by position. For ["s","q"] the third field, `selected`, falls back
  // to an empty list, but the fourth, `custom`, has no such fallback, so the error names length 3
  // although two elements were sent. An explicit null in fourth place is accepted. In the object
  // form `custom` may simply be left out.
  const auto submit = reader<deserialize_submit_clarify_answer_request>();
  const auto suggest = reader<deserialize_generate_suggestions_request>();
  const auto save_upload = reader<deserialize_save_upload_request>();
  // The reader checks only that `on_conflict` is a string, so "skip" passes here and has to be
  // refused by the command. Empty data passes in the same way.
  const auto import_file = reader<deserialize_import_project_file_request>();
  const auto preview = reader<deserialize_read_attachment_preview_request>();

  // clang-format off
  const Case cases[] = {
    // No record at all, or not a record.
    {"cancel_turn", cancel_turn, nullptr, "command cancel_turn missing required key req"},
    {"cancel_turn", cancel_turn, "null", "invalid type: null, expected struct CancelTurnRequest"},
    {"cancel_turn", cancel_turn, "7", "invalid type: integer `7`, expected struct CancelTurnRequest"},
    {"cancel_turn", cancel_turn, "-3", "invalid type: integer `-3`, expected struct CancelTurnRequest"},
    {"cancel_turn", cancel_turn, "1.5", "invalid type: floating point `1.5`, expected struct CancelTurnRequest"},
    {"cancel_turn", cancel_turn, "true", "invalid type: boolean `true`, expected struct CancelTurnRequest"},
    {"cancel_turn", cancel_turn, R"("a\"b\\c")", R"(invalid type: string "a\"b\\c", expected struct CancelTurnRequest)"},
    // Missing fields, in field order.
    {"send_message", send, "{}", "missing field `session_id`"},
    {"send_message", send, R"({"session_id":"s"})", "missing field `content`"},
    {"send_message", send, R"({"session_id":"s","content":""})", "ok"},
    {"create_session", create_session, R"({"project_id":"p"})", "missing field `title`"},
    {"update_session", update_session, R"({"session_id":"s"})", "ok"},
    {"create_project", create_project, R"({"root_path":"/r"})", "missing field `name`"},
    {"save_upload", save_upload, R"({"project_id":"p","filename":"f","mime":"m"})", "missing field `data_base64`"},
    {"import_project_file_cmd", import_file, R"({"project_id":"p","filename":"f","data_base64":""})", "missing field `on_conflict`"},
    {"read_attachment_preview", preview, R"({"project_id":"p","mime":"m"})", "missing field `path`"},
    {"generate_suggestions", suggest, R"({"kind":"starter"})", "missing field `session_id`"},
    // A case variant is an unknown key: ignored, so the field is missing.
    {"cancel_clarify", cancel_clarify, R"({"Session_id":"s"})", "missing field `session_id`"},
    // Wrong types: the smallest key wins, and before any missing field.
    {"send_message", send, R"({"session_id":1,"content":2})", "invalid type: integer `2`, expected a string"},
    {"create_session", create_session, R"({"title":1,"project_id":2})", "invalid type: integer `2`, expected a string"},
    {"update_session", update_session, R"({"title":5})", "invalid type: integer `5`, expected a string"},
    {"update_session", update_session, R"({"session_id":"s","thinking_enabled":1})", "invalid type: integer `1`, expected a boolean"},
    {"update_session", update_session, R"({"session_id":"s","thinking_enabled":"true"})", R"(invalid type: string "true", expected a boolean)"},
    {"create_project", create_project, R"({"name":null,"root_path":"/r"})", "invalid type: null, expected a string"},
    // Optional fields: null is none.
    {"create_session", create_session, R"({"project_id":"p","title":"t","model":null,"thinking_enabled":null,"thinking_effort":null})", "ok"},
    // Defaulted lists: missing is empty, null is a type error.
    {"send_message", send, R"({"session_id":"s","content":"c","attachments":null})", "invalid type: null, expected a sequence"},
    {"send_message", send, R"({"session_id":"s","content":"c","attachments":[5]})", "invalid type: integer `5`, expected struct MessageAttachmentInput"},
    {"send_message", send, R"({"session_id":"s","content":"c","attachments":[{"path":"p"}]})", "missing field `mime`"},
    {"send_message", send, R"({"session_id":"s","content":"c","attachments":[{"path":"p","mime":"m"},{"mime":1}]})", "invalid type: integer `1`, expected a string"},
    {"submit_clarify_answer", submit, R"({"session_id":"s","question_id":"q","selected":[1]})", "invalid type: integer `1`, expected a string"},
    {"submit_clarify_answer", submit, R"({"session_id":"s","question_id":"q","selected":"a"})", R"(invalid type: string "a", expected a sequence)"},
    {"submit_clarify_answer", submit, R"({"session_id":"s","question_id":"q","selected":null})", "invalid type: null, expected a sequence"},
    // Closed value sets are the commands' business, not the reader's.
    {"generate_suggestions", suggest, R"({"session_id":"s","kind":"anything"})", "ok"},
    {"import_project_file_cmd", import_file, R"({"project_id":"p","filename":"f","data_base64":"","on_conflict":"skip"})", "ok"},
    // Array form.
    {"cancel_turn", cancel_turn, R"(["s"])", "ok"},
    {"cancel_turn", cancel_turn, "[]", "invalid length 0, expected struct CancelTurnRequest with 1 element"},
    {"cancel_clarify", cancel_clarify, "[]", "invalid length 0, expected struct CancelClarifyRequest with 1 element"},
    {"cancel_turn", cancel_turn, R"(["a","b"])", "invalid length 2, expected fewer elements in array"},
    {"create_project", create_project, R"(["n"])", "invalid length 1, expected struct CreateProjectRequest with 2 elements"},
    {"submit_clarify_answer", submit, R"(["s","q"])", "invalid length 3, expected struct SubmitClarifyAnswerRequest with 4 elements"},
    {"submit_clarify_answer", submit, R"(["s","q",[],null])", "ok"},
    {"send_message", send, R"(["s","c"])", "ok"},
    {"cancel_turn", cancel_turn, "[7]", "invalid type: integer `7`, expected a string"},
  };
  // clang-format on
  for (const auto& c : cases) {
    // The missing record needs its own label, because a string cannot be built from a null
    // pointer.
    SCOPED_TRACE(std::string(c.command) + " " + (c.req ? c.req : "<no req>"));
    json args = json::object();
    // A null pointer leaves the key out, while the text "null" stores the key with a null value.
    // The two give different errors: a missing key in the first case, a wrong type in the second.
    if (c.req) args["req"] = json::parse(c.req);
    // The view makes this a comparison of characters; comparing two plain char pointers would
    // compare their addresses.
    std::string want = std::string_view(c.want) == "ok" ? "ok" : wrapped(c.command, c.want);
    EXPECT_EQ(c.read(c.command, args), want);
  }
}

// An array or a null in place of the arguments object is treated like an object without the key,
// and neither may throw. A binary payload gets a reason of its own, so the caller can tell a wrong
// kind of call from a forgotten key.
TEST(RequestRecords, ArgumentsThatAreNoObjectOrBytes) {
  EXPECT_EQ(deserialize_cancel_turn_request("cancel_turn", json::array()).error(),
            "invalid args `req` for command `cancel_turn`: command cancel_turn missing required key req");
  EXPECT_EQ(deserialize_cancel_turn_request("cancel_turn", json()).error(),
            "invalid args `req` for command `cancel_turn`: command cancel_turn missing required key req");
  EXPECT_EQ(deserialize_save_upload_request("save_upload", json::binary({1, 2, 3})).error(),
            "invalid args `req` for command `save_upload`: command save_upload expected a value for key req but the "
            "IPC call used a bytes payload");
}

TEST(RequestRecords, ValuesAreRead) {
  // Unknown keys are skipped whatever they hold, both in the record and inside an attachment. The
  // two attachments use the object and the array form side by side, and both must give the same
  // kind of entry in the order sent.
  auto send = deserialize_send_message_request(
      "send_message", json::parse(R"({"req":{"session_id":"s","content":"hi","extra":[1,{}],
        "attachments":[{"path":".cache/attachments/a.png","mime":"image/png","x":null},
                       [".cache/attachments/b.gif","image/gif"]]}})"));
  ASSERT_TRUE(send) << send.error();
  EXPECT_EQ(send->session_id, "s");
  EXPECT_EQ(send->content, "hi");
  EXPECT_EQ(send->attachments, (std::vector<MessageAttachmentInput>{{".cache/attachments/a.png", "image/png"},
                                                                    {".cache/attachments/b.gif", "image/gif"}}));

  // Empty content counts as present, and leaving out the attachments gives an empty list and not
  // an error.
  auto no_attachments = deserialize_send_message_request("send_message",
                                                         json::parse(R"({"req":{"session_id":"s","content":""}})"));
  ASSERT_TRUE(no_attachments);
  EXPECT_TRUE(no_attachments->attachments.empty());

  auto update =
      deserialize_update_session_request("update_session", json::parse(R"({"req":{"session_id":"s"}})"));
  ASSERT_TRUE(update);
  // Tests whether the optionals hold anything, not what they hold: a `thinking_enabled` set to
  // false would count as present and fail here. This lets an update tell "leave it alone" from
  // "switch it off".
  EXPECT_FALSE(update->title || update->model || update->thinking_enabled || update->thinking_effort);

  auto create = deserialize_create_session_request(
      "create_session", json::parse(R"({"req":{"project_id":"p","title":" t ","model":"kimi-k3",
        "thinking_enabled":false,"thinking_effort":"max"}})"));
  ASSERT_TRUE(create);
  EXPECT_EQ(create->title, " t ");  // taken as it comes
  EXPECT_EQ(create->model, "kimi-k3");
  // Compared with false on purpose. An empty optional does not equal false, so this passes only if
  // the value was sent and kept, which EXPECT_FALSE on the optional would not show.
  EXPECT_EQ(create->thinking_enabled, false);
  EXPECT_EQ(create->thinking_effort, "max");

  auto submit = deserialize_submit_clarify_answer_request(
      "submit_clarify_answer", json::parse(R"({"req":{"session_id":"s","question_id":"q"}})"));
  ASSERT_TRUE(submit);
  // Neither field was sent: the list becomes empty and the optional stays unset.
  EXPECT_TRUE(submit->selected.empty());
  EXPECT_FALSE(submit->custom);

  auto submit2 = deserialize_submit_clarify_answer_request(
      "submit_clarify_answer",
      json::parse(R"({"req":{"session_id":"s","question_id":"q","selected":["b","a"],"custom":"mine"}})"));
  ASSERT_TRUE(submit2);
  // The choices keep the order in which they were sent and are not sorted.
  EXPECT_EQ(submit2->selected, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(submit2->custom, "mine");

  // Reads the array form by position: project, file name, data, conflict mode. Changing the order
  // of the record's fields would change the meaning of such requests.
  auto import = deserialize_import_project_file_request(
      "import_project_file_cmd",
      json::parse(R"({"req":["p","a.docx","AAAA","rename"]})"));
  ASSERT_TRUE(import);
  EXPECT_EQ(import->filename, "a.docx");
  EXPECT_EQ(import->on_conflict, "rename");
}

// These arguments lie directly in the arguments object, so the error names the argument itself
// where the records say `req`. Values are not converted: the string "true" is no boolean, and the
// number 7 is no string.
TEST(TopLevelArguments, StringsAndBooleans) {
  const json args = json::parse(R"({"provider":"tavily","enabled":"true","projectId":null,"sessionId":"s"})");
  EXPECT_EQ(read_string_arg(args, "provider", "set_api_key").value(), "tavily");
  // An absent key and a key holding null are kept apart here too: this one is reported as missing,
  // the null below as a wrong type.
  EXPECT_EQ(read_string_arg(args, "apiKey", "set_api_key").error(),
            "invalid args `apiKey` for command `set_api_key`: command set_api_key missing required key apiKey");
  EXPECT_EQ(read_string_arg(args, "projectId", "list_sessions").error(),
            "invalid args `projectId` for command `list_sessions`: invalid type: null, expected a string");
  EXPECT_EQ(read_bool_arg(args, "enabled", "set_web_search_enabled").error(),
            "invalid args `enabled` for command `set_web_search_enabled`: invalid type: string \"true\", expected a "
            "boolean");
  // The value is false, so the check on the type must not be confused with a check on truth.
  // Calling value() on an error would throw and fail the test.
  EXPECT_EQ(read_bool_arg(json::parse(R"({"enabled":false})"), "enabled", "set_web_search_enabled").value(), false);
  EXPECT_EQ(read_string_arg(json::parse(R"({"sessionId":7})"), "sessionId", "compact_session").error(),
            "invalid args `sessionId` for command `compact_session`: invalid type: integer `7`, expected a string");
  // A binary payload has no keys, so the error says what kind of call was made and which key was
  // wanted, as it does for the records.
  EXPECT_EQ(read_string_arg(json::binary({1}), "projectId", "hide_project").error(),
            "invalid args `projectId` for command `hide_project`: command hide_project expected a value for key "
            "projectId but the IPC call used a bytes payload");
}
