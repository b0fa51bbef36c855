/*
 * Turns the model's clarify_ask arguments into a checked ClarifyQuestion, and the user's reply
 * into a checked ClarifyAnswer. On the way in, the handler calls validate_clarify_args, which
 * reads the fields one by one, flattens the brief and applies the rules of the question's kind
 * last. On the way back, build_clarify_answer validates the reply against that same question
 * before it derives the display text. The five kinds are compared as plain strings in both
 * directions, so a new kind needs a branch in check_kind_rules and in validate_clarify_answer as
 * well as an entry in the schema.
 */
#include "tools/clarify.h"

#include <algorithm>
#include <array>

#include "util/json_write.h"
#include "util/unicode.h"

namespace pennorak::tools {
namespace {

using nlohmann::json;

bool is_blank(std::string_view s) { return util::trim_ws(s).empty(); }

// The null pointer stands for a missing key or a value that is not an object. A key present with
// JSON null gives a valid pointer, which callers that refuse wrong types treat as an error.
const json* find_key(const json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// The JSON library stores a parsed 5 as unsigned, but a value built from a signed C++ integer as
// signed, so both forms are accepted.
bool is_non_negative_integer(const json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

// Keys under which models like to wrap the whole brief.
constexpr std::array<std::string_view, 8> kBriefWrapperKeys = {
    "brief", "Brief", "summary", "Summary", "creation_brief", "创作简报", "【创作简报】", "创作简报摘要",
};

// Empty parts are kept and would leave doubled separators, so callers that do not want them filter
// first.
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::expected<std::vector<ClarifyOption>, ToolError> read_options(const json& args) {
  std::vector<ClarifyOption> options;
  const json* list = find_key(args, "options");
  // A missing list is not an error here; whether options are needed depends on the kind and is
  // settled in check_kind_rules.
  if (!list) return options;
  if (!list->is_array()) return std::unexpected(ToolError::invalid_args("options must be an array"));
  options.reserve(list->size());
  for (const auto& element : *list) {
    // An element that is not an object fails here with "id required", because find_key finds
    // nothing in it.
    PNK_TRY(auto id, required_trimmed_str_arg(element, "id"));
    PNK_TRY(auto label, required_trimmed_str_arg(element, "label"));
    options.push_back({std::move(id), std::move(label), optional_trimmed_str_arg(element, "hint")});
  }
  return options;
}

// Expects a question whose other fields are already filled in. A kind that matches no branch falls
// through to the final error, which makes this the place where unknown kinds are refused.
std::expected<void, ToolError> check_kind_rules(const ClarifyQuestion& q) {
  const auto count = q.options.size();
  if (q.kind == "text") return {};
  if (q.kind == "single") return check_option_count(q.kind, count);
  if (q.kind == "multi") {
    PNK_TRY_VOID(check_option_count(q.kind, count));
    // Each limit is optional, so the two are compared only when both are given. With 3 options,
    // min 3 and max 2 fails here, while max 4 fails at the next check.
    if (q.min_selections && q.max_selections && *q.min_selections > *q.max_selections)
      return std::unexpected(ToolError::invalid_args("min_selections must be <= max_selections"));
    if (q.max_selections && *q.max_selections > count)
      return std::unexpected(ToolError::invalid_args("max_selections must not exceed options length"));
    return {};
  }
  if (q.kind == "confirm_brief") {
    // Options are optional for this kind, but when given they must number 2 to 12 like the others.
    if (count > 0) PNK_TRY_VOID(check_option_count(q.kind, count));
    if (!q.brief) return std::unexpected(ToolError::invalid_args("confirm_brief requires brief object"));
    return {};
  }
  if (q.kind == "confirm_agents_md") {
    if (!q.preview_markdown)
      return std::unexpected(ToolError::invalid_args("confirm_agents_md requires preview_markdown"));
    return {};
  }
  return std::unexpected(
      ToolError::invalid_args("kind must be one of: single, multi, text, confirm_brief, confirm_agents_md"));
}

}  // namespace

// A missing key, a value of another type and a blank string all give the same "required" error.
// The returned text is trimmed.
std::expected<std::string, ToolError> required_trimmed_str_arg(const json& value, std::string_view key) {
  const json* v = find_key(value, key);
  if (v && v->is_string()) {
    auto trimmed = util::trim_ws(v->get_ref<const std::string&>());
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::unexpected(ToolError::invalid_args(std::string(key) + " required"));
}

// A value of the wrong type is treated as absent rather than refused, so a bad optional field
// never fails the question.
std::optional<std::string> optional_trimmed_str_arg(const json& value, std::string_view key) {
  const json* v = find_key(value, key);
  if (!v || !v->is_string()) return std::nullopt;
  auto trimmed = util::trim_ws(v->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::expected<std::optional<std::uint64_t>, ToolError> positive_int_arg(const json& value, std::string_view key) {
  const json* v = find_key(value, key);
  // Success with an empty optional means the key was absent. A key that is present with null, -1
  // or 2.5 is an error instead.
  if (!v) return std::optional<std::uint64_t>{};
  if (!is_non_negative_integer(*v))
    return std::unexpected(ToolError::invalid_args(std::string(key) + " must be a positive integer"));
  return std::optional<std::uint64_t>{v->get<std::uint64_t>()};
}

std::expected<void, ToolError> check_option_count(std::string_view kind, std::size_t count) {
  if (count >= 2 && count <= 12) return {};
  return std::unexpected(ToolError::invalid_args(std::string(kind) + " requires 2-12 options"));
}

// Calls brief_value_text, which calls back here for nested objects, so the text follows the
// nesting of the value.
std::string brief_entry_line(std::string_view key, const json& value) {
  return std::string(key) + "：" + brief_value_text(value);
}

// Flattens any JSON value to text by recursion. The array ["a", null, true] becomes "a、true",
// since blank elements are dropped. An object gives one line per key, and there a null value still
// leaves its key and colon.
std::string brief_value_text(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return {};
    case json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case json::value_t::string:
      return value.get<std::string>();
    case json::value_t::array: {
      std::vector<std::string> parts;
      for (const auto& element : value) {
        auto text = brief_value_text(element);
        if (!is_blank(text)) parts.push_back(std::move(text));
      }
      return join(parts, "、");
    }
    case json::value_t::object: {
      std::vector<std::string> lines;
      for (const auto& [key, entry] : value.items()) lines.push_back(brief_entry_line(key, entry));
      return join(lines, "\n");
    }
    default:  // numbers
      return util::to_json_text(value);
  }
}

// Produces a flat object whose values are all non-blank strings. For example {"brief": {"x": ["a",
// "b"], "y": null}} is unwrapped and becomes {"x": "a、b"}.
std::expected<json, ToolError> normalize_brief(const json& value) {
  if (!value.is_object()) return std::unexpected(ToolError::invalid_args("brief must be an object"));
  const json* source = &value;
  // Only a sole key can be a wrapper, and only one level is removed. When its value is not an
  // object, as in {"summary": "text"}, the key stays as an ordinary field.
  if (value.size() == 1) {
    auto only = value.begin();
    auto key = util::trim_ws(only.key());
    bool wrapper = std::find(kBriefWrapperKeys.begin(), kBriefWrapperKeys.end(), key) != kBriefWrapperKeys.end();
    if (wrapper && only.value().is_object()) source = &only.value();
  }
  auto result = json::object();
  for (const auto& [key, entry] : source->items()) {
    auto text = brief_value_text(entry);
    if (!is_blank(text)) result[key] = std::move(text);
  }
  // Checked after blank fields are dropped, so a brief such as {"x": null} is refused as well as
  // an empty object.
  if (result.empty()) return std::unexpected(ToolError::invalid_args("confirm_brief brief must not be empty"));
  return result;
}

std::expected<ClarifyQuestion, ToolError> validate_clarify_args(json args) {
  ClarifyQuestion q;
  PNK_TRY(q.id, required_trimmed_str_arg(args, "id"));
  PNK_TRY(q.kind, required_trimmed_str_arg(args, "kind"));
  PNK_TRY(q.prompt, required_trimmed_str_arg(args, "prompt"));
  q.description = optional_trimmed_str_arg(args, "description");
  const json* allow_custom = find_key(args, "allow_custom");
  // Custom input is on unless a real boolean turns it off; a value such as "false" in quotes is
  // ignored and leaves it on.
  q.allow_custom = allow_custom && allow_custom->is_boolean() ? allow_custom->get<bool>() : true;
  PNK_TRY(q.options, read_options(args));
  q.custom_label = optional_trimmed_str_arg(args, "custom_label");
  q.custom_placeholder = optional_trimmed_str_arg(args, "custom_placeholder");
  PNK_TRY(q.min_selections, positive_int_arg(args, "min_selections"));
  PNK_TRY(q.max_selections, positive_int_arg(args, "max_selections"));
  // A brief that is present is normalized whatever the kind, so a malformed one fails even a
  // question that does not need it.
  if (const json* brief = find_key(args, "brief")) {
    PNK_TRY(q.brief, normalize_brief(*brief));
  }
  q.preview_markdown = optional_trimmed_str_arg(args, "preview_markdown");
  q.changelog_summary = optional_trimmed_str_arg(args, "changelog_summary");
  // Must stay last: the kind rules look at the options, limits, brief and preview read above.
  PNK_TRY_VOID(check_kind_rules(q));
  return q;
}

// Only checks the arguments and returns the question as a value; no waiting for the user happens
// here.
ToolResult clarify_ask_handler(const ToolContext&, json args) {
  PNK_TRY(auto question, validate_clarify_args(std::move(args)));
  return clarify_question_to_value(question);
}

// The schema restates rules that the code enforces again: the limits 2 and 12 belong to
// check_option_count, and the list of kinds and the required preview or brief to check_kind_rules.
// Change them together, or the model is told something the handler refuses.
ToolSpec clarify_ask_spec() {
  const json string_type = {{"type", "string"}};
  json option = {
      {"type", "object"},
      {"properties", {{"id", string_type}, {"label", string_type}, {"hint", string_type}}},
      {"required", json::array({"id", "label"})},
  };
  json parameters = {
      {"type", "object"},
      {"properties",
       {
           {"id", string_type},
           {"kind",
            {{"type", "string"},
             {"enum", json::array({"single", "multi", "text", "confirm_brief", "confirm_agents_md"})}}},
           {"prompt", string_type},
           {"description", string_type},
           {"options", {{"type", "array"}, {"minItems", 2}, {"maxItems", 12}, {"items", std::move(option)}}},
           {"allow_custom", {{"type", "boolean"}, {"default", true}}},
           {"custom_label", string_type},
           {"custom_placeholder", string_type},
           {"min_selections", {{"type", "integer"}}},
           {"max_selections", {{"type", "integer"}}},
           {"brief",
            {{"type", "object"},
             {"description",
              "confirm_brief 必填。顶层扁平字段（文档类型、主题/目标、受众/场景、结构、排版风格、样式要点、特殊要求），"
              "每个值 MUST 为 string，禁止嵌套 object"},
             {"additionalProperties", string_type}}},
           {"preview_markdown",
            {{"type", "string"}, {"description", "confirm_agents_md 必填。拟写入 AGENTS.md 的全文预览"}}},
           {"changelog_summary", {{"type", "string"}, {"description", "confirm_agents_md 可选。简短变更摘要"}}},
       }},
      {"required", json::array({"id", "kind", "prompt"})},
  };
  return {.name = "clarify_ask",
          .label = "需求澄清",
          .description = "Ask the user one structured clarification question. Use this during the clarify skill flow instead of "
          "plain text questions. The agent loop pauses and waits for the user's answer. kind MUST be one of: single, "
          "multi, text, confirm_brief, confirm_agents_md. single/multi require 2-12 options (prefer 2-8 plus "
          "allow_custom for 其他); confirm_brief requires brief; confirm_agents_md requires preview_markdown.",
          .parameters = std::move(parameters),
          .handler = clarify_ask_handler,
          .flags = {.strict = true}};
}

std::expected<void, std::string> validate_clarify_answer(const ClarifyQuestion& question,
                                                         const std::vector<std::string>& selected,
                                                         const std::optional<std::string>& custom) {
  // Missing and blank custom text are treated alike in every branch below.
  const bool custom_blank = !custom || is_blank(*custom);
  for (const auto& id : selected) {
    // The confirm id is accepted although it need not be among the question's options. This check
    // runs before the kind is looked at, so an unknown id is refused for every kind.
    bool known = id == kConfirmOptionId ||
                 std::any_of(question.options.begin(), question.options.end(),
                             [&](const ClarifyOption& o) { return o.id == id; });
    if (!known) return std::unexpected("未知选项: " + id);
  }
  const auto& kind = question.kind;
  if (kind == "text") {
    if (custom_blank) return std::unexpected(std::string("请填写回答内容"));
    return {};
  }
  if (kind == "multi") {
    // Custom text counts as one more selection: two ids plus a text make 3, which fails a
    // max_selections of 2.
    const std::uint64_t n = selected.size() + (custom_blank ? 0 : 1);
    if (question.min_selections && n < *question.min_selections)
      return std::unexpected("至少选择 " + std::to_string(*question.min_selections) + " 项");
    if (question.max_selections && n > *question.max_selections)
      return std::unexpected("最多选择 " + std::to_string(*question.max_selections) + " 项");
    // Catches the empty answer that passes the limits when min_selections is absent or 0.
    if (n == 0) return std::unexpected(std::string("请至少选择或填写一项"));
    return {};
  }
  if (kind == "single") {
    if (selected.size() >= 2) return std::unexpected(std::string("单选题只能选择一个选项"));
    if (selected.empty() && custom_blank) return std::unexpected(std::string("请选择一个选项或填写自定义内容"));
    return {};
  }
  if (kind == "confirm_brief" || kind == "confirm_agents_md") {
    // Either the confirmation or a text with requested changes is enough.
    bool confirmed = std::find(selected.begin(), selected.end(), kConfirmOptionId) != selected.end();
    if (!confirmed && custom_blank) return std::unexpected(std::string("请确认或填写修改意见"));
    return {};
  }
  return std::unexpected(std::string("未知澄清题型"));
}

// Shows labels instead of ids, in the order they were selected, with the trimmed custom text at
// the end. Ids that match no option are left out silently, so the selection should have passed
// validate_clarify_answer first.
std::string clarify_answer_display_text(const ClarifyQuestion& question, const std::vector<std::string>& selected,
                                        const std::optional<std::string>& custom) {
  std::vector<std::string> pieces;
  for (const auto& id : selected) {
    if (id == kConfirmOptionId) {
      pieces.emplace_back("确认继续");
      continue;
    }
    auto it = std::find_if(question.options.begin(), question.options.end(),
                           [&](const ClarifyOption& o) { return o.id == id; });
    if (it != question.options.end()) pieces.push_back(it->label);
  }
  if (custom && !is_blank(*custom)) pieces.emplace_back(util::trim_ws(*custom));
  return join(pieces, "、");
}

TextResult<ClarifyAnswer> build_clarify_answer(const ClarifyQuestion& question, std::string question_id,
                                               std::vector<std::string> selected, std::optional<std::string> custom) {
  PNK_TRY_VOID(validate_clarify_answer(question, selected, custom));
  // This and the display text are worked out before selected and custom are moved into the answer,
  // which leaves both unusable.
  const bool confirmed = std::find(selected.begin(), selected.end(), kConfirmOptionId) != selected.end();
  ClarifyAnswer answer;
  answer.question_id = std::move(question_id);
  answer.display_text = clarify_answer_display_text(question, selected, custom);
  // The brief or preview travels with the answer only on confirmation; a reply that only asks for
  // changes carries neither.
  if (confirmed && question.kind == "confirm_brief") answer.brief = question.brief;
  if (confirmed && question.kind == "confirm_agents_md") answer.preview_markdown = question.preview_markdown;
  answer.selected = std::move(selected);
  answer.custom = std::move(custom);
  return answer;
}

}  // namespace pennorak::tools
