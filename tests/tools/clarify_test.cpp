/*
 * Follows a clarify question from the tool's loose arguments to the recorded answer.
 * validate_clarify_args normalises the arguments or names the first fault, and clarify_ask_handler
 * hands the normalised question back as JSON. A reply is then judged against the question's kind
 * by validate_clarify_answer, and build_clarify_answer turns an accepted one into the record.
 * Refusals are compared word for word, so the tables also fix which check comes first.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/clarify.h"

using namespace pennorak::tools;
using nlohmann::json;

namespace {

// Gives n options with distinct ids and labels, o0/L0, o1/L1 and so on. Starting from
// json::array() keeps n = 0 an empty array instead of null.
json options_json(int n) {
  auto list = json::array();
  for (int i = 0; i < n; ++i) list.push_back({{"id", "o" + std::to_string(i)}, {"label", "L" + std::to_string(i)}});
  return list;
}

// The marker for success lets accepted and refused arguments be compared through one string.
std::string error_text(const std::expected<ClarifyQuestion, ToolError>& r) {
  return r ? std::string("<ok>") : r.error().text();
}

}  // namespace

TEST(ValidateClarifyArgs, RefusalsInCheckOrder) {
  struct Case {
    const char* args;
    const char* error;
  };
  const Case cases[] = {
      {R"({"kind":"text","prompt":"p"})", "invalid args: id required"},
      {R"({"id":"  ","kind":"text","prompt":"p"})", "invalid args: id required"},
      {R"([1,2])", "invalid args: id required"},
      {R"({"id":"q","prompt":"p"})", "invalid args: kind required"},
      {R"({"id":"q","kind":"text","prompt":7})", "invalid args: prompt required"},
      {R"({"id":"q","kind":"Single","prompt":"p","options":[{"id":"a","label":"A"},{"id":"b","label":"B"}]})",
       "invalid args: kind must be one of: single, multi, text, confirm_brief, confirm_agents_md"},
      // The kind is examined last.
      {R"({"id":"q","kind":"nope","prompt":"p","options":"a,b"})", "invalid args: options must be an array"},
      {R"({"id":"q","kind":"text","prompt":"p","options":null})", "invalid args: options must be an array"},
      {R"({"id":"q","kind":"single","prompt":"p","options":[{"id":"a","label":" "}]})", "invalid args: label required"},
      {R"({"id":"q","kind":"single","prompt":"p","options":["a","b"]})", "invalid args: id required"},
      {R"({"id":"q","kind":"multi","prompt":"p","min_selections":2.0})",
       "invalid args: min_selections must be a positive integer"},
      {R"({"id":"q","kind":"multi","prompt":"p","min_selections":"2"})",
       "invalid args: min_selections must be a positive integer"},
      {R"({"id":"q","kind":"multi","prompt":"p","max_selections":-1})",
       "invalid args: max_selections must be a positive integer"},
      {R"({"id":"q","kind":"multi","prompt":"p","max_selections":null})",
       "invalid args: max_selections must be a positive integer"},
      {R"({"id":"q","kind":"text","prompt":"p","brief":null})", "invalid args: brief must be an object"},
      {R"({"id":"q","kind":"text","prompt":"p","brief":{"a":" ","b":[null,"　"],"c":{}}})",
       "invalid args: confirm_brief brief must not be empty"},
      {R"({"id":"q","kind":"confirm_brief","prompt":"p"})", "invalid args: confirm_brief requires brief object"},
      {R"({"id":"q","kind":"confirm_brief","prompt":"p","options":[{"id":"a","label":"A"}],"brief":{"x":"y"}})",
       "invalid args: confirm_brief requires 2-12 options"},
      {R"({"id":"q","kind":"confirm_agents_md","prompt":"p","preview_markdown":"  \n"})",
       "invalid args: confirm_agents_md requires preview_markdown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(validate_clarify_args(json::parse(c.args))), c.error) << c.args;
  }
}

TEST(ValidateClarifyArgs, OptionCountLimits) {
  struct Case {
    const char* kind;
    int count;
    bool ok;
  };
  // Both ends of 2 to 12 are inclusive, so 1 and 13 are the nearest counts refused.
  const Case cases[] = {{"single", 1, false}, {"single", 2, true},  {"single", 12, true},
                        {"single", 13, false}, {"multi", 1, false}, {"multi", 12, true}};
  for (const auto& c : cases) {
    json args = {{"id", "q"}, {"kind", c.kind}, {"prompt", "p"}, {"options", options_json(c.count)}};
    auto r = validate_clarify_args(args);
    EXPECT_EQ(r.has_value(), c.ok) << c.kind << " " << c.count;
    if (!c.ok) {
      // The message names the kind it was given, for example "invalid args: single requires 2-12
      // options".
      EXPECT_EQ(error_text(r), std::string("invalid args: ") + c.kind + " requires 2-12 options");
    }
  }
}

TEST(ValidateClarifyArgs, MultiSelectionLimits) {
  // Merges the limits into arguments that are valid in themselves, with five options, so that only
  // the limits can cause a refusal.
  auto multi = [](json limits) {
    json args = {{"id", "q"}, {"kind", "multi"}, {"prompt", "p"}, {"options", options_json(5)}};
    args.update(limits);
    return error_text(validate_clarify_args(args));
  };
  EXPECT_EQ(multi({{"min_selections", 3}, {"max_selections", 2}}),
            "invalid args: min_selections must be <= max_selections");
  // Six exceeds the five options; the next check shows that a maximum of exactly five passes.
  EXPECT_EQ(multi({{"max_selections", 6}}), "invalid args: max_selections must not exceed options length");
  EXPECT_EQ(multi({{"min_selections", 0}, {"max_selections", 5}}), "<ok>");
  // The minimum is never compared with the option count.
  EXPECT_EQ(multi({{"min_selections", 9}}), "<ok>");
}

TEST(ValidateClarifyArgs, NormalisedQuestionForm) {
  struct Case {
    const char* args;
    const char* form;
  };
  // In the wrapped brief 页数 turns from the number 3 into the text "3", the blank 空 disappears, and
  // 风格 becomes two lines in key order. A null inside a nested object keeps its line with nothing
  // after the colon, whereas a null in a list vanishes. A lone option is fine for
  // confirm_agents_md, though confirm_brief refuses one.
  const Case cases[] = {
      // Trimming, blank optionals dropped, a non-boolean allow_custom counts as true.
      {R"({"id":" q1 ","kind":" single ","prompt":" Pick ","description":"  ","allow_custom":"false",
           "options":[{"id":" a ","label":" A ","hint":" h "},{"id":"b","label":"B","hint":""}],
           "custom_label":" Other ","custom_placeholder":5})",
       R"({"id":"q1","kind":"single","prompt":"Pick","allow_custom":true,"custom_label":"Other",
           "options":[{"id":"a","label":"A","hint":"h"},{"id":"b","label":"B"}]})"},
      // No options key without options; allow_custom always present; limits kept for other kinds.
      {R"({"id":"q","kind":"text","prompt":"p","allow_custom":false,"max_selections":4})",
       R"({"id":"q","kind":"text","prompt":"p","allow_custom":false,"max_selections":4})"},
      // A single known wrapper key is unwrapped; arrays join with 、; blank entries drop.
      {R"({"id":"q","kind":"confirm_brief","prompt":"p",
           "brief":{" 创作简报 ":{"受众":["老师"," ",null,"学生"],"页数":3,"空":"  ","风格":{"b":true,"a":null}}}})",
       R"({"id":"q","kind":"confirm_brief","prompt":"p","allow_custom":true,
           "brief":{"受众":"老师、学生","页数":"3","风格":"a：\nb：true"}})"},
      // Two entries are never unwrapped.
      {R"({"id":"q","kind":"confirm_brief","prompt":"p","brief":{"brief":{"x":"1"},"y":"2"}})",
       R"({"id":"q","kind":"confirm_brief","prompt":"p","allow_custom":true,"brief":{"brief":"x：1","y":"2"}})"},
      {R"({"id":"q","kind":"confirm_agents_md","prompt":"p","preview_markdown":" # A ","changelog_summary":" c ",
           "options":[{"id":"x","label":"X"}]})",
       R"({"id":"q","kind":"confirm_agents_md","prompt":"p","allow_custom":true,"preview_markdown":"# A",
           "changelog_summary":"c","options":[{"id":"x","label":"X"}]})"},
  };
  for (const auto& c : cases) {
    auto r = validate_clarify_args(json::parse(c.args));
    ASSERT_TRUE(r.has_value()) << c.args << " -> " << r.error().text();
    // Both sides are JSON values, so the layout and key order of the expected text do not matter.
    EXPECT_EQ(clarify_question_to_value(*r), json::parse(c.form)) << c.args;
  }
}

TEST(BriefValueText, FlattensValues) {
  struct Case {
    const char* value;
    const char* text;
  };
  // A plain string keeps its outer spaces, but a blank one inside a list is dropped. Lists flatten
  // inwards first: [true,"b"] gives "true、b", and the outer list then "a、1、true、b". Objects give
  // one line per key in sorted order, so z comes last although it was written first, and m holds
  // its single inner entry on the same line.
  const Case cases[] = {
      {"null", ""},
      {"false", "false"},
      {"12", "12"},
      {"-0.5", "-0.5"},
      {R"("  keep  ")", "  keep  "},
      {R"([])", ""},
      {R"([" ", null, []])", ""},
      {R"(["a", 1, [true, "b"]])", "a、1、true、b"},
      {R"({})", ""},
      {R"({"z":"1","a":null,"m":{"k":["x","y"]}})", "a：\nm：k：x、y\nz：1"},
  };
  for (const auto& c : cases) EXPECT_EQ(brief_value_text(json::parse(c.value)), c.text) << c.value;
  // An entry line is the key, a full-width colon and the flattened value.
  EXPECT_EQ(brief_entry_line("受众", json::parse(R"(["老师","学生"])")), "受众：老师、学生");
}

TEST(ClarifyAskHandler, AnswersTheQuestionFormOrTheError) {
  ToolContext ctx;
  auto ok = clarify_ask_handler(ctx, json::parse(R"({"id":"q","kind":"text","prompt":"p"})"));
  ASSERT_TRUE(ok.has_value());
  // A missing allow_custom becomes true here, while parse_clarify_question reads its absence as
  // false.
  EXPECT_EQ(*ok, json::parse(R"({"id":"q","kind":"text","prompt":"p","allow_custom":true})"));
  auto bad = clarify_ask_handler(ctx, json::parse(R"({"id":"q","kind":"x","prompt":"p"})"));
  ASSERT_FALSE(bad.has_value());
  // The kind of error is checked as well as the failure, since ToolError holds one of several
  // alternatives.
  EXPECT_TRUE(std::holds_alternative<InvalidArgs>(bad.error().v));
}

namespace {

// Built by hand with three options whatever the kind, bypassing validate_clarify_args, which would
// refuse a kind such as "weird".
ClarifyQuestion question(const char* kind) {
  ClarifyQuestion q;
  q.id = "q";
  q.kind = kind;
  q.prompt = "p";
  q.options = {{"a", "选项A", std::nullopt}, {"b", "选项B", std::nullopt}, {"c", "选项C", std::nullopt}};
  return q;
}

}  // namespace

TEST(ValidateClarifyAnswer, KindRules) {
  auto multi_min2 = question("multi");
  multi_min2.min_selections = 2;
  auto multi_min1 = question("multi");
  multi_min1.min_selections = 1;
  auto multi_max2 = question("multi");
  multi_max2.max_selections = 2;
  struct Case {
    ClarifyQuestion q;
    std::vector<std::string> selected;
    std::optional<std::string> custom;
    const char* error;  // empty: accepted
  };
  // Unknown ids are refused before any rule of the kind, though "confirm" passes without being
  // among the options. Custom text counts as one choice: one option plus 其他 meets a minimum of 2.
  // Repeats count each time, so a, a and custom text make 3 and exceed a maximum of 2. The escaped
  // bytes are two ideographic spaces, which are blank. A confirm_brief reply needs "confirm" or
  // custom text; a listed option alone is not enough.
  const Case cases[] = {
      {question("single"), {"zz"}, std::nullopt, "未知选项: zz"},
      {question("text"), {"zz"}, "x", "未知选项: zz"},
      {question("text"), {}, "\xE3\x80\x80\xE3\x80\x80", "请填写回答内容"},
      {question("text"), {"confirm"}, "答", ""},
      {multi_min2, {"a"}, "其他", ""},
      {multi_min1, {}, "   ", "至少选择 1 项"},
      {question("multi"), {}, "   ", "请至少选择或填写一项"},
      {multi_max2, {"a", "a"}, "x", "最多选择 2 项"},
      {question("single"), {"a", "a"}, std::nullopt, "单选题只能选择一个选项"},
      {question("single"), {}, " ", "请选择一个选项或填写自定义内容"},
      {question("single"), {}, "其他", ""},
      {question("single"), {"confirm"}, std::nullopt, ""},
      {question("confirm_brief"), {"a"}, std::nullopt, "请确认或填写修改意见"},
      {question("confirm_brief"), {}, "改成三页", ""},
      {question("confirm_agents_md"), {"confirm"}, std::nullopt, ""},
      {question("weird"), {"a"}, "x", "未知澄清题型"},
  };
  for (const auto& c : cases) {
    auto r = validate_clarify_answer(c.q, c.selected, c.custom);
    EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.q.kind;
  }
}

TEST(BuildClarifyAnswer, RecordAndItsJson) {
  auto brief_q = question("confirm_brief");
  // The nested braces build an object with one key, not an array of two strings.
  brief_q.brief = json{{"主题", "年报"}};
  auto agents_q = question("confirm_agents_md");
  agents_q.preview_markdown = "# 项目";
  struct Case {
    ClarifyQuestion q;
    std::vector<std::string> selected;
    std::optional<std::string> custom;
    const char* json_text;
  };
  // The display text joins the labels in the order selected, b before a, and adds the custom text
  // trimmed, while the custom field keeps its spaces. The brief or preview is copied into the
  // record only on "confirm"; asking for changes leaves it out.
  const Case cases[] = {
      {question("multi"), {"b", "a"}, "  备注 ", R"({"question_id":"q","selected":["b","a"],"custom":"  备注 ","display_text":"选项B、选项A、备注"})"},
      {question("single"), {}, "其他", R"({"question_id":"q","custom":"其他","display_text":"其他"})"},
      {brief_q, {"confirm"}, std::nullopt, R"({"question_id":"q","selected":["confirm"],"display_text":"确认继续","brief":{"主题":"年报"}})"},
      {brief_q, {}, "改成三页", R"({"question_id":"q","custom":"改成三页","display_text":"改成三页"})"},
      {agents_q, {"confirm"}, std::nullopt, R"({"question_id":"q","selected":["confirm"],"display_text":"确认继续","preview_markdown":"# 项目"})"},
  };
  for (const auto& c : cases) {
    auto r = build_clarify_answer(c.q, "q", c.selected, c.custom);
    ASSERT_TRUE(r.has_value()) << c.json_text << " -> " << r.error();
    EXPECT_EQ(serialize_clarify_answer(*r), c.json_text);
  }
  // Building applies the answer rules itself, so a refused reply yields the same message and no
  // record.
  auto refused = build_clarify_answer(question("single"), "q", {"a", "b"}, std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "单选题只能选择一个选项");
}
