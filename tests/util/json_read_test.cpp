/*
 * Pins down how JSON becomes plain structs and which error texts come back when it does not. The
 * record specs built in the first half feed the tests by two routes: read() takes an already
 * parsed value and reports no position, while read_text() and read_list_text() take raw text and
 * add the line and column. The last two tests check the general parser underneath, parse_json, and
 * parse_json_text, which hands its error over in parts. Most tests are tables of input and exact
 * expected text, so a change of wording or position in the reader shows up as a failing row.
 */
#include <gtest/gtest.h>

#include <string>

#include "util/json_read.h"

using namespace pennorak::util;
using nlohmann::json;

namespace {

// Test-only records shaped like the command requests and stored records.
struct Cancel {
  std::string session_id;
};
// The string given here is what error texts show after "expected struct"; the C++ name Cancel
// never appears in them. The order of the field calls is also the order of elements when the
// record comes as an array.
const auto kCancel = RecordSpec<Cancel>("CancelTurnRequest").text("session_id", &Cancel::session_id);

struct Attachment {
  std::string path, mime;
};
const auto kAttachment =
    RecordSpec<Attachment>("MessageAttachmentInput").text("path", &Attachment::path).text("mime", &Attachment::mime);

struct Send {
  std::string session_id, content;
  std::vector<Attachment> attachments;
};
// The nested spec reads each element of attachments, so a bad element is reported under the nested
// record's own name, MessageAttachmentInput.
const auto kSend = RecordSpec<Send>("SendMessageRequest")
                       .text("session_id", &Send::session_id)
                       .text("content", &Send::content)
                       .record_list("attachments", &Send::attachments, kAttachment);

struct Submit {
  std::string session_id, question_id;
  std::vector<std::string> selected;
  // Null or a missing key leaves this empty. In array form its place must still be filled, if only
  // with null.
  std::optional<std::string> custom;
};
const auto kSubmit = RecordSpec<Submit>("SubmitClarifyAnswerRequest")
                         .text("session_id", &Submit::session_id)
                         .text("question_id", &Submit::question_id)
                         .text_list("selected", &Submit::selected)
                         .opt_text("custom", &Submit::custom);

struct Update {
  std::string session_id;
  std::optional<std::string> title;
  // Holds three states: no value when the key is missing or null, otherwise true or false. The
  // number 1 and the string "true" are refused, not converted.
  std::optional<bool> thinking_enabled;
};
const auto kUpdate = RecordSpec<Update>("UpdateSessionRequest")
                         .text("session_id", &Update::session_id)
                         .opt_text("title", &Update::title)
                         .opt_bool("thinking_enabled", &Update::thinking_enabled);

struct Counted {
  // Bounded by 32 bits: 4294967296, one past the largest value, is refused as "invalid value",
  // while 1.5 and "5" are refused as "invalid type".
  std::uint32_t n = 0;
};
const auto kCounted = RecordSpec<Counted>("Counted").uint("n", &Counted::n);

struct Option {
  std::string id, label;
  std::optional<std::string> hint;
};
const auto kOption = RecordSpec<Option>("ClarifyOption")
                         .text("id", &Option::id)
                         .text("label", &Option::label)
                         .opt_text("hint", &Option::hint);

struct Question {
  std::string id, kind, prompt;
  std::optional<std::string> description;
  std::vector<Option> options;
  // Starts true, so a reader that left the member alone for a missing key would be caught: without
  // the key the result is expected to be false.
  bool allow_custom = true;
  std::optional<std::uint64_t> min_selections;
  // Holds the JSON value unread, whatever its shape, instead of mapping it to a struct.
  std::optional<json> brief;
};
// Only id, kind and prompt must be present in object form. The eight field calls give the "with 8
// elements" in the array length error.
const auto kQuestion = RecordSpec<Question>("ClarifyQuestion")
                           .text("id", &Question::id)
                           .text("kind", &Question::kind)
                           .text("prompt", &Question::prompt)
                           .opt_text("description", &Question::description)
                           .record_list("options", &Question::options, kOption)
                           .boolean("allow_custom", &Question::allow_custom)
                           .opt_uint("min_selections", &Question::min_selections)
                           .opt_value("brief", &Question::brief);

// Same struct and fields as kAttachment under another record name, so only the name in the error
// texts differs.
const auto kStoredAttachment =
    RecordSpec<Attachment>("MessageAttachment").text("path", &Attachment::path).text("mime", &Attachment::mime);

template <class T>
std::string error_of(const RecordSpec<T>& spec, const std::string& text) {
  // json::parse throws on malformed text, so inputs here must be valid JSON. It also keeps just
  // one of two equal keys, so duplicate fields can be tested only through read_text.
  auto r = spec.read(json::parse(text));
  // Success becomes the word "ok", so an input that is wrongly accepted shows up as a plain text
  // mismatch.
  return r ? "ok" : r.error();
}

template <class T>
std::string text_error_of(const RecordSpec<T>& spec, const std::string& text) {
  auto r = spec.read_text(text);
  return r ? "ok" : r.error();
}

}  // namespace

// Wrong types and missing fields are found in different orders. Values are visited in the sorted
// key order of the parsed object, but absent fields are reported in spec order: {} given to kSend
// names session_id, although content sorts before it.
TEST(JsonReadValue, FailureTexts) {
  struct Case {
    // Picks the spec in the switch below. Each spec has its own type, so the table cannot hold
    // them directly.
    int record;  // 0 cancel, 1 send, 2 submit, 3 update, 4 counted
    const char* input;
    // An array's reported length is the position where a needed element is lacking, not its size.
    // For ["s","q"] the list at position 2 may be left out, but custom at position 3 may not,
    // hence "invalid length 3". Floating point numbers are written out without an exponent and
    // keep a fraction: 2.0 stays 2.0 and 1e-7 becomes 0.0000001.
    const char* want;
  } cases[] = {
      {0, "null", "invalid type: null, expected struct CancelTurnRequest"},
      {0, "7", "invalid type: integer `7`, expected struct CancelTurnRequest"},
      {0, "\"s\"", "invalid type: string \"s\", expected struct CancelTurnRequest"},
      {0, "true", "invalid type: boolean `true`, expected struct CancelTurnRequest"},
      {0, "{\"Session_id\":\"s\"}", "missing field `session_id`"},
      {0, "[]", "invalid length 0, expected struct CancelTurnRequest with 1 element"},
      {0, "[\"a\",\"b\"]", "invalid length 2, expected fewer elements in array"},
      {0, "[5]", "invalid type: integer `5`, expected a string"},
      {0, "{\"session_id\":-3}", "invalid type: integer `-3`, expected a string"},
      {0, "{\"session_id\":1.5}", "invalid type: floating point `1.5`, expected a string"},
      {0, "{\"session_id\":2.0}", "invalid type: floating point `2.0`, expected a string"},
      {0, "{\"session_id\":1e-7}", "invalid type: floating point `0.0000001`, expected a string"},
      {0, "{\"session_id\":1e21}", "invalid type: floating point `1000000000000000000000.0`, expected a string"},
      {0, "{\"session_id\":[]}", "invalid type: sequence, expected a string"},
      {0, "{\"session_id\":{}}", "invalid type: map, expected a string"},
      {1, "{}", "missing field `session_id`"},
      {1, "{\"session_id\":\"s\"}", "missing field `content`"},
      // content sorts before session_id, so it is reported first.
      {1, "{\"session_id\":1,\"content\":2}", "invalid type: integer `2`, expected a string"},
      {1, "{\"session_id\":\"s\",\"content\":\"\",\"attachments\":null}", "invalid type: null, expected a sequence"},
      {1, "{\"session_id\":\"s\",\"content\":\"\",\"attachments\":[{\"path\":\"p\"}]}", "missing field `mime`"},
      {1, "{\"session_id\":\"s\",\"content\":\"\",\"attachments\":[5]}",
       "invalid type: integer `5`, expected struct MessageAttachmentInput"},
      {2, "[\"s\",\"q\"]", "invalid length 3, expected struct SubmitClarifyAnswerRequest with 4 elements"},
      {2, "{\"session_id\":\"s\",\"question_id\":\"q\",\"selected\":[1]}", "invalid type: integer `1`, expected a string"},
      {3, "{\"session_id\":\"s\",\"thinking_enabled\":1}", "invalid type: integer `1`, expected a boolean"},
      {3, "{\"session_id\":\"s\",\"thinking_enabled\":\"true\"}", "invalid type: string \"true\", expected a boolean"},
      {4, "{\"n\":-1}", "invalid value: integer `-1`, expected u32"},
      {4, "{\"n\":1.5}", "invalid type: floating point `1.5`, expected u32"},
      {4, "{\"n\":4294967296}", "invalid value: integer `4294967296`, expected u32"},
      {4, "{\"n\":\"5\"}", "invalid type: string \"5\", expected u32"},
      {4, "{}", "missing field `n`"},
  };
  for (const auto& c : cases) {
    std::string got;
    switch (c.record) {
      case 0: got = error_of(kCancel, c.input); break;
      case 1: got = error_of(kSend, c.input); break;
      case 2: got = error_of(kSubmit, c.input); break;
      case 3: got = error_of(kUpdate, c.input); break;
      default: got = error_of(kCounted, c.input); break;
    }
    EXPECT_EQ(got, c.want) << c.input;
  }
}

TEST(JsonReadValue, ReadsObjectAndArrayForms) {
  // Unknown keys are skipped at both levels, and the list mixes the two forms: its first
  // attachment is an object, its second an array read by position.
  auto send = kSend.read(json::parse(
      R"({"zz":{"x":[1]},"session_id":"s","content":"","attachments":[{"path":"a","mime":"image/png","extra":1},["b","image/gif"]]})"));
  ASSERT_TRUE(send) << send.error();
  EXPECT_EQ(send->session_id, "s");
  EXPECT_EQ(send->content, "");
  // Must stop the test on failure, since the next lines index element 1.
  ASSERT_EQ(send->attachments.size(), 2u);
  EXPECT_EQ(send->attachments[1].path, "b");
  EXPECT_EQ(send->attachments[1].mime, "image/gif");

  // A record list at the end of an array may be left out and comes back empty.
  auto defaults = kSend.read(json::parse(R"(["s","hi"])"));
  ASSERT_TRUE(defaults) << defaults.error();
  EXPECT_TRUE(defaults->attachments.empty());

  auto submit = kSubmit.read(json::parse(R"({"session_id":"s","question_id":"q"})"));
  ASSERT_TRUE(submit);
  EXPECT_TRUE(submit->selected.empty());
  EXPECT_FALSE(submit->custom);
  // The closing null fills the place of custom; without a fourth element the array is refused as
  // too short.
  auto submit4 = kSubmit.read(json::parse(R"(["s","q",["o1","o2"],null])"));
  ASSERT_TRUE(submit4) << submit4.error();
  EXPECT_EQ(submit4->selected, (std::vector<std::string>{"o1", "o2"}));

  auto update = kUpdate.read(json::parse(R"({"session_id":"s","title":null,"thinking_enabled":false})"));
  ASSERT_TRUE(update);
  EXPECT_FALSE(update->title);
  // Compares the optional itself with false, which holds only when a value is present.
  // EXPECT_FALSE on the optional would test for absence instead.
  EXPECT_EQ(update->thinking_enabled, false);

  auto cancel = kCancel.read(json::parse(R"(["s1"])"));
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->session_id, "s1");
}

TEST(JsonReadValue, DescribesUnexpectedValues) {
  struct Case {
    json v;
    const char* want;
  } cases[] = {
      {json(nullptr), "null"},
      {json(false), "boolean `false`"},
      {json(5), "integer `5`"},
      {json(-3), "integer `-3`"},
      {json(18446744073709551615ull), "integer `18446744073709551615`"},
      {json(1.5), "floating point `1.5`"},
      {json(-0.0), "floating point `-0.0`"},
      {json(100.0), "floating point `100.0`"},
      {json(0.001), "floating point `0.001`"},
      {json("a\"b\\c\nd\te\x01"), "string \"a\\\"b\\\\c\\nd\\te\\u{1}\""},
      {json("\xE4\xB8\xAD"), "string \"\xE4\xB8\xAD\""},
      // Characters that show nothing are named, as in every quoted text.
      {json("a\u200Bb\u0301"), "string \"a\\u{200b}b\\u{301}\""},
      {json::array(), "sequence"},
      {json::object(), "map"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_unexpected(c.v), c.want) << c.v.dump();
}

TEST(JsonReadText, RecordFailuresCarryPositions) {
  struct Case {
    std::string input;
    // The column is that of the last character consumed when the fault is noticed. A missing field
    // is noticed at the closing brace: {"id":"q","kind":"single"} is 26 characters long, so column
    // 26. A duplicate is noticed at the end of the second key, before its value. A wrong scalar is
    // reported at its end, but a wrong array before its bracket: {"id":["x"]} gives column 6, the
    // colon.
    std::string want;
  } cases[] = {
      {R"({"id":"q","kind":"single"})", "missing field `prompt` at line 1 column 26"},
      {R"({"id":"q","kind":"a","kind":"b","prompt":"p"})", "duplicate field `kind` at line 1 column 27"},
      {"{\n  \"id\": \"q\",\n  \"kind\": \"a\"\n}", "missing field `prompt` at line 4 column 1"},
      {R"({"id":"q","kind":"a","prompt":"p","options":null})",
       "invalid type: null, expected a sequence at line 1 column 48"},
      {R"({"id":"q","kind":"a","prompt":"p","options":[{"id":"o"}]})", "missing field `label` at line 1 column 55"},
      {R"({"id":"q","kind":"a","prompt":"p","min_selections":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 53"},
      {R"({"id":"q","kind":"a","prompt":"p","min_selections":1.5})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 54"},
      {R"({"id":7})", "invalid type: integer `7`, expected a string at line 1 column 7"},
      {R"({"id":["x"]})", "invalid type: sequence, expected a string at line 1 column 6"},
      {R"({"id":"q","kind":"a","prompt":"p","allow_custom":null})",
       "invalid type: null, expected a boolean at line 1 column 53"},
      {"5", "invalid type: integer `5`, expected struct ClarifyQuestion at line 1 column 1"},
      {" \"x\"", "invalid type: string \"x\", expected struct ClarifyQuestion at line 1 column 4"},
      {R"({"id":"q","kind":"a","prompt":"p"} x)", "trailing characters at line 1 column 36"},
      {R"({"id":"q","kind":"a","prompt":"p")", "EOF while parsing an object at line 1 column 33"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"(["q","a"])", "invalid length 2, expected struct ClarifyQuestion with 8 elements at line 1 column 9"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error_of(kQuestion, c.input), c.want) << c.input;
}

TEST(JsonReadText, ReadsRecordsInAnyKeyOrder) {
  auto q = kQuestion.read_text(
      R"( {"prompt":"p","extra":{"deep":[1,{"x":null},"s"]},"kind":"single","id":"q",
          "options":[{"id":"a","label":"A","hint":null},{"label":"B","id":"b","hint":"h"}],
          "brief":{"b":1,"a":[true]},"min_selections":2,"description":null} )");
  ASSERT_TRUE(q) << q.error();
  EXPECT_EQ(q->id, "q");
  EXPECT_EQ(q->kind, "single");
  ASSERT_EQ(q->options.size(), 2u);
  EXPECT_FALSE(q->options[0].hint);
  EXPECT_EQ(q->options[1].hint, "h");
  EXPECT_FALSE(q->allow_custom);  // the default for a missing key
  EXPECT_EQ(q->min_selections, 2u);
  EXPECT_FALSE(q->description);
  ASSERT_TRUE(q->brief);
  // The keys come out sorted, a before b, because nlohmann's default object type does not keep the
  // order of the input.
  EXPECT_EQ(q->brief->dump(), R"({"a":[true],"b":1})");

  // Skipped values are walked without recursion and without a depth limit.
  std::string deep = R"({"id":"q","kind":"k","prompt":"p","x":[1e400,)" + std::string(5000, '[') +
                     std::string(5000, ']') + "]}";
  // The skipped list also holds 1e400, which parse_json refuses as out of range, so numbers under
  // unknown keys must not be converted.
  EXPECT_TRUE(kQuestion.read_text(deep));
  // Skipped values still have their syntax checked. The text differs from that of parse_json,
  // which calls the same slip a trailing comma.
  EXPECT_EQ(text_error_of(kQuestion, R"({"id":"q","x":[1,],"kind":"k","prompt":"p"})"),
            "expected value at line 1 column 18");

  auto minimal = kQuestion.read_text(R"({"id":"q","kind":"text","prompt":"p"})");
  ASSERT_TRUE(minimal);
  EXPECT_TRUE(minimal->options.empty());
  EXPECT_FALSE(minimal->min_selections);
  EXPECT_FALSE(minimal->brief);
}

TEST(JsonReadText, RecordLists) {
  // Whitespace after the closing bracket is accepted, and the second record has its keys the other
  // way round.
  auto two = kStoredAttachment.read_list_text(
      R"([{"path":".cache/attachments/a.png","mime":"image/png"},{"mime":"image/gif","path":"b.gif"}] )");
  ASSERT_TRUE(two) << two.error();
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[1].path, "b.gif");

  struct Case {
    const char* input;
    // Positions count from the start of the whole text, not of the record. An object in place of
    // the list is refused before its brace is consumed, hence column 0.
    const char* want;
  } cases[] = {
      {R"([{"path":"a"}])", "missing field `mime` at line 1 column 13"},
      {R"([{"path":"a","path":"b","mime":"m"}])", "duplicate field `path` at line 1 column 19"},
      {"[5]", "invalid type: integer `5`, expected struct MessageAttachment at line 1 column 2"},
      {"{}", "invalid type: map, expected a sequence at line 1 column 0"},
      {"[] []", "trailing characters at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto r = kStoredAttachment.read_list_text(c.input);
    EXPECT_EQ(r ? "ok" : r.error(), c.want) << c.input;
  }
}

TEST(JsonParseText, SyntaxErrors) {
  struct Case {
    // A std::string rather than a literal pointer, because the nesting row is built at run time.
    std::string input;
    std::string want;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"{\"a\":1} x", "trailing characters at line 1 column 9"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"[\n1,\n]", "trailing comma at line 3 column 1"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 3"},
      {std::string(128, '[') + std::string(128, ']'), "recursion limit exceeded at line 1 column 128"},
  };
  for (const auto& c : cases) {
    auto r = parse_json(c.input);
    EXPECT_EQ(r ? "ok" : r.error(), c.want) << c.input;
  }
  // Here the message, line and column are separate members. On the second line the brace is the
  // fifth character, where a value was due.
  auto e = parse_json_text("{\n\"a\":}");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message, "expected value");
  EXPECT_EQ(e.error().line, 2u);
  EXPECT_EQ(e.error().column, 5u);
}

TEST(JsonParseText, Values) {
  // The deepest nesting accepted: 127 levels pass, and the table above refuses 128.
  std::string deep = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse_json(deep));

  // The surrogate pair must join into one four-byte UTF-8 character. The repeated key k keeps its
  // last value, 2, whereas the record reader refuses duplicates.
  auto v = parse_json(R"( {"b":[1,-2,1.5,"\u00e9\ud83d\ude00"],"a":{"k":1,"k":2},"n":null,"t":true} )");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->dump(), "{\"a\":{\"k\":2},\"b\":[1,-2,1.5,\"\xC3\xA9\xF0\x9F\x98\x80\"],\"n\":null,\"t\":true}");
  EXPECT_TRUE((*v)["b"][0].is_number_unsigned());
  EXPECT_TRUE((*v)["b"][1].is_number_integer());

  // Becomes floating point because an integer zero cannot carry the minus sign.
  auto neg_zero = parse_json("-0");
  ASSERT_TRUE(neg_zero);
  EXPECT_TRUE(neg_zero->is_number_float());
  // One more than the largest unsigned 64-bit integer: it turns into floating point instead of
  // failing.
  auto big = parse_json("18446744073709551616");
  ASSERT_TRUE(big);
  EXPECT_TRUE(big->is_number_float());
  // Too small a number quietly becomes zero, while too large a one, such as 1e400, is an error.
  auto tiny = parse_json("1e-400");
  ASSERT_TRUE(tiny);
  EXPECT_EQ(tiny->get<double>(), 0.0);
}
