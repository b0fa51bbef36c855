/*
 * Converts clarification questions and answers between structs and JSON. Text is written by hand
 * through a JsonWriter, a question can also be built as a nlohmann value, and reading goes through
 * static record specs that pair each JSON key with a struct member. The key names are therefore
 * spelled out separately in the spec, the writer and, for a question, the value builder, and have
 * to be changed together.
 */
#include "tools/clarify_question.h"

#include "util/json_read.h"

namespace pennorak::tools {
namespace {

using util::JsonWriter;
using util::RecordSpec;

// Built on the first call and shared afterwards; the language makes that first initialisation
// thread-safe. The return type is deduced, so the definition has to stay above question_spec,
// which uses it.
const auto& option_spec() {
  static const auto spec = RecordSpec<ClarifyOption>("ClarifyOption")
                               .text("id", &ClarifyOption::id)
                               .text("label", &ClarifyOption::label)
                               .opt_text("hint", &ClarifyOption::hint);
  return spec;
}

const auto& question_spec() {
  // The option spec finishes construction while this one is being built, so it is also destroyed
  // later at exit and a reference to it stays good.
  static const auto spec = RecordSpec<ClarifyQuestion>("ClarifyQuestion")
                               .text("id", &ClarifyQuestion::id)
                               .text("kind", &ClarifyQuestion::kind)
                               .text("prompt", &ClarifyQuestion::prompt)
                               .opt_text("description", &ClarifyQuestion::description)
                               .record_list("options", &ClarifyQuestion::options, option_spec())
                               .boolean("allow_custom", &ClarifyQuestion::allow_custom)
                               .opt_text("custom_label", &ClarifyQuestion::custom_label)
                               .opt_text("custom_placeholder", &ClarifyQuestion::custom_placeholder)
                               .opt_uint("min_selections", &ClarifyQuestion::min_selections)
                               .opt_uint("max_selections", &ClarifyQuestion::max_selections)
                               .opt_value("brief", &ClarifyQuestion::brief)
                               .opt_text("preview_markdown", &ClarifyQuestion::preview_markdown)
                               .opt_text("changelog_summary", &ClarifyQuestion::changelog_summary);
  return spec;
}

const auto& answer_spec() {
  static const auto spec = RecordSpec<ClarifyAnswer>("ClarifyAnswer")
                               .text("question_id", &ClarifyAnswer::question_id)
                               .text_list("selected", &ClarifyAnswer::selected)
                               .opt_text("custom", &ClarifyAnswer::custom)
                               .text("display_text", &ClarifyAnswer::display_text)
                               .opt_value("brief", &ClarifyAnswer::brief)
                               .opt_text("preview_markdown", &ClarifyAnswer::preview_markdown);
  return spec;
}

}  // namespace

void write_clarify_question(JsonWriter& w, const ClarifyQuestion& q) {
  // The object is opened and closed within this function, so the caller's writer can already be
  // inside a larger object or array.
  w.begin_object().field("id", q.id).field("kind", q.kind).field("prompt", q.prompt).field_opt("description",
                                                                                                q.description);
  // An empty list drops the key instead of writing an empty array: a question without options goes
  // straight on to allow_custom.
  if (!q.options.empty()) {
    w.key("options").begin_array();
    for (const auto& o : q.options) w.begin_object().field("id", o.id).field("label", o.label).field_opt("hint", o.hint).end_object();
    w.end_array();
  }
  // A plain bool, so it is written even when false, unlike the optional members after it.
  w.field("allow_custom", q.allow_custom)
      .field_opt("custom_label", q.custom_label)
      .field_opt("custom_placeholder", q.custom_placeholder)
      .field_opt("min_selections", q.min_selections)
      .field_opt("max_selections", q.max_selections)
      .field_opt("brief", q.brief)
      .field_opt("preview_markdown", q.preview_markdown)
      .field_opt("changelog_summary", q.changelog_summary)
      .end_object();
}

std::string serialize_clarify_question(const ClarifyQuestion& q) {
  JsonWriter w;
  write_clarify_question(w, q);
  return w.take();
}

// Leaves out the same absent members as the writer above. The order of assignment has no effect on
// the output, because the object sorts its keys.
nlohmann::json clarify_question_to_value(const ClarifyQuestion& q) {
  auto v = nlohmann::json::object();
  v["id"] = q.id;
  v["kind"] = q.kind;
  v["prompt"] = q.prompt;
  if (q.description) v["description"] = *q.description;
  if (!q.options.empty()) {
    auto options = nlohmann::json::array();
    for (const auto& o : q.options) {
      // Each inner brace pair starts with a string, so nlohmann builds an object, not an array,
      // and the hint can then be added by key.
      nlohmann::json ov = {{"id", o.id}, {"label", o.label}};
      if (o.hint) ov["hint"] = *o.hint;
      options.push_back(std::move(ov));
    }
    v["options"] = std::move(options);
  }
  v["allow_custom"] = q.allow_custom;
  if (q.custom_label) v["custom_label"] = *q.custom_label;
  if (q.custom_placeholder) v["custom_placeholder"] = *q.custom_placeholder;
  // The tests here ask whether a value is present, not whether it is non-zero: a minimum of 0 is
  // still written as 0, and a brief holding JSON null as null.
  if (q.min_selections) v["min_selections"] = *q.min_selections;
  if (q.max_selections) v["max_selections"] = *q.max_selections;
  if (q.brief) v["brief"] = *q.brief;
  if (q.preview_markdown) v["preview_markdown"] = *q.preview_markdown;
  if (q.changelog_summary) v["changelog_summary"] = *q.changelog_summary;
  return v;
}

std::string serialize_clarify_answer(const ClarifyAnswer& a) {
  JsonWriter w;
  w.begin_object().field("question_id", a.question_id);
  // An answer made only of the user's own text has no "selected" key.
  if (!a.selected.empty()) w.field("selected", a.selected);
  w.field_opt("custom", a.custom)
      .field("display_text", a.display_text)
      .field_opt("brief", a.brief)
      .field_opt("preview_markdown", a.preview_markdown)
      .end_object();
  return w.take();
}

// Only keys named in question_spec reach the struct, so a member added to the writers alone would
// be lost on a round trip.
TextResult<ClarifyQuestion> parse_clarify_question(std::string_view text) { return question_spec().read_text(text); }

TextResult<ClarifyAnswer> parse_clarify_answer(std::string_view text) { return answer_spec().read_text(text); }

}  // namespace pennorak::tools
