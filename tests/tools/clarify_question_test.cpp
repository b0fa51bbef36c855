/*
 * Pins the JSON text of clarify questions and answers, written and read back. Questions have two
 * written forms, a record with a fixed field order and a value with sorted keys, and one parser
 * has to read both. The two sample questions sit at opposite ends, one with the bare minimum and
 * one with the optional fields filled, so omission and order both show. Refusals are checked by
 * message and by position in the text.
 */
#include <gtest/gtest.h>

#include "tools/clarify_question.h"
#include "util/json_write.h"

using namespace pennorak::tools;
using nlohmann::json;

namespace {

// With nothing optional set, the written text still carries allow_custom, since a plain boolean
// has no absent state.
ClarifyQuestion bare_question() {
  ClarifyQuestion q;
  q.id = "q1";
  q.kind = "text";
  q.prompt = "What?";
  return q;
}

ClarifyQuestion full_question() {
  ClarifyQuestion q;
  q.id = "q1";
  q.kind = "confirm_brief";
  q.prompt = "Confirm";
  q.description = "d";
  // The second option has no hint, which covers omission inside an option as well as at the top.
  q.options = {{"a", "A", "first"}, {"b", "B", std::nullopt}};
  q.allow_custom = true;
  q.custom_label = "Other";
  q.custom_placeholder = "type";
  q.min_selections = 1;
  q.max_selections = 2;
  // Given with b before a on purpose: the JSON object keeps its keys sorted, so even the record
  // form writes a first.
  q.brief = json::parse(R"({"b":1,"a":[true]})");
  q.preview_markdown = "# P";
  q.changelog_summary = "c";
  return q;
}

}  // namespace

TEST(ClarifyWriting, QuestionFieldOrderAndOmissions) {
  // Compared as text, because comparing parsed JSON would ignore the field order that this test is
  // about.
  EXPECT_EQ(serialize_clarify_question(bare_question()),
            R"({"id":"q1","kind":"text","prompt":"What?","allow_custom":false})");
  EXPECT_EQ(serialize_clarify_question(full_question()),
            R"({"id":"q1","kind":"confirm_brief","prompt":"Confirm","description":"d",)"
            R"("options":[{"id":"a","label":"A","hint":"first"},{"id":"b","label":"B"}],"allow_custom":true,)"
            R"("custom_label":"Other","custom_placeholder":"type","min_selections":1,"max_selections":2,)"
            R"("brief":{"a":[true],"b":1},"preview_markdown":"# P","changelog_summary":"c"})");
}

// The value is a nlohmann::json object, which orders keys by name whatever order they were set in;
// allow_custom therefore comes first and prompt last.
TEST(ClarifyWriting, ValueFormListsKeysSorted) {
  EXPECT_EQ(pennorak::util::to_json_text(clarify_question_to_value(bare_question())),
            R"({"allow_custom":false,"id":"q1","kind":"text","prompt":"What?"})");
  EXPECT_EQ(pennorak::util::to_json_text(clarify_question_to_value(full_question())),
            R"({"allow_custom":true,"brief":{"a":[true],"b":1},"changelog_summary":"c","custom_label":"Other",)"
            R"("custom_placeholder":"type","description":"d","id":"q1","kind":"confirm_brief","max_selections":2,)"
            R"("min_selections":1,"options":[{"hint":"first","id":"a","label":"A"},{"id":"b","label":"B"}],)"
            R"("preview_markdown":"# P","prompt":"Confirm"})");
}

TEST(ClarifyWriting, Answers) {
  // The members are given in order: question id, selected ids, custom text, display text, brief,
  // preview. The empty selection leaves no key in the text at all.
  ClarifyAnswer text_answer{"q1", {}, "mine", "mine", std::nullopt, std::nullopt};
  EXPECT_EQ(serialize_clarify_answer(text_answer), R"({"question_id":"q1","custom":"mine","display_text":"mine"})");
  ClarifyAnswer full{"q1", {"a", "b"}, "x", "A, B", json::parse(R"({"z":0,"y":"v"})"), "# md"};
  EXPECT_EQ(serialize_clarify_answer(full),
            R"({"question_id":"q1","selected":["a","b"],"custom":"x","display_text":"A, B",)"
            R"("brief":{"y":"v","z":0},"preview_markdown":"# md"})");
}

TEST(ClarifyReading, RoundTripsInBothForms) {
  for (const auto& q : {bare_question(), full_question()}) {
    auto from_record = parse_clarify_question(serialize_clarify_question(q));
    ASSERT_TRUE(from_record) << from_record.error();
    EXPECT_EQ(*from_record, q);
    // The stored form: the value form, keys sorted.
    auto from_value = parse_clarify_question(pennorak::util::to_json_text(clarify_question_to_value(q)));
    ASSERT_TRUE(from_value) << from_value.error();
    EXPECT_EQ(*from_value, q);
  }
  // An answer's brief may be any JSON value to the reader, here an array; the demand for an object
  // is made of a question's arguments in validate_clarify_args.
  ClarifyAnswer a{"q1", {"a"}, std::nullopt, "A", json::parse("[1,2]"), std::nullopt};
  auto back = parse_clarify_answer(serialize_clarify_answer(a));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, a);
}

TEST(ClarifyReading, DefaultsNullsAndUnknownKeys) {
  // Keys may come in any order with spaces around the text, and an unknown key is skipped. A null
  // description, hint or brief reads as absent, so the brief ends up unset rather than holding a
  // JSON null.
  auto q = parse_clarify_question(
      R"( {"extra":12,"prompt":"P","kind":"single","id":"q","description":null,"options":[{"id":"o","label":"L","hint":null}],"brief":null} )");
  ASSERT_TRUE(q) << q.error();
  EXPECT_EQ(q->prompt, "P");
  EXPECT_FALSE(q->allow_custom);
  EXPECT_FALSE(q->description);
  EXPECT_FALSE(q->brief);
  ASSERT_EQ(q->options.size(), 1u);
  EXPECT_FALSE(q->options[0].hint);

  auto minimal = parse_clarify_question(R"({"id":"q","kind":"k","prompt":"p"})");
  ASSERT_TRUE(minimal);
  EXPECT_TRUE(minimal->options.empty());
  // This asks whether the optionals are set, not what they hold; a count of 0 would make it fail.
  EXPECT_FALSE(minimal->min_selections || minimal->max_selections || minimal->custom_label);

  auto a = parse_clarify_answer(R"({"question_id":"q","display_text":"d","custom":null,"x":[1]})");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->selected.empty());
  EXPECT_FALSE(a->custom);
}

TEST(ClarifyReading, Refusals) {
  // The rows pin a difference among the fields that may be left out: description takes null as
  // absent, but options and allow_custom refuse it. An array in place of the object is read by
  // position, so [1] fails on its first element, where the id string belongs.
  struct Case {
    bool question;  // else an answer
    const char* text;
    const char* message;  // the text before " at line "
  } cases[] = {
      {true, R"({"id":"q","kind":"k"})", "missing field `prompt`"},
      {true, R"({"id":"q","kind":"a","kind":"b","prompt":"p"})", "duplicate field `kind`"},
      {true, R"({"id":"q","kind":"k","prompt":"p","options":[{"id":"o"}]})", "missing field `label`"},
      {true, R"({"id":"q","kind":"k","prompt":"p","options":null})", "invalid type: null, expected a sequence"},
      {true, R"({"id":"q","kind":"k","prompt":"p","allow_custom":null})", "invalid type: null, expected a boolean"},
      {true, R"({"id":"q","kind":"k","prompt":"p","min_selections":-1})",
       "invalid value: integer `-1`, expected u64"},
      {true, R"([1])", "invalid type: integer `1`, expected a string"},
      {true, R"("q")", R"(invalid type: string "q", expected struct ClarifyQuestion)"},
      {false, R"({"question_id":"q"})", "missing field `display_text`"},
      {false, R"({"question_id":"q","display_text":"d","selected":[1]})", "invalid type: integer `1`, expected a string"},
      {false, R"(null)", "invalid type: null, expected struct ClarifyAnswer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Each row must be a text the reader refuses, since error() is read without asking first.
    auto err = c.question ? parse_clarify_question(c.text).error() : parse_clarify_answer(c.text).error();
    // Cutting at " at line " leaves the bare message. If the position were missing, find would
    // give npos and the whole text would remain, and the next check would fail.
    EXPECT_EQ(err.substr(0, err.find(" at line ")), c.message);
    EXPECT_NE(err.find(" at line 1 column "), std::string::npos) << err;
  }
  // Fractional counts and trailing content are refused too.
  EXPECT_FALSE(parse_clarify_question(R"({"id":"q","kind":"k","prompt":"p","max_selections":1.5})"));
  // Reading goes on past the closing brace: a stray word or a second object after a complete one
  // spoils the whole text.
  EXPECT_FALSE(parse_clarify_question(R"({"id":"q","kind":"k","prompt":"p"} x)"));
  EXPECT_FALSE(parse_clarify_answer(R"({"question_id":"q","display_text":"d"}{})"));
}

TEST(ClarifyReading, PositionOfMissingField) {
  // The position is where the object ended.
  EXPECT_EQ(parse_clarify_answer("{\"question_id\":\"q\"\n}").error(), "missing field `display_text` at line 2 column 1");
}
