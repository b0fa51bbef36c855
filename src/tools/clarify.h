#pragma once
// The clarify_ask tool: turning the model's arguments into a checked
// question (with its normalised creation brief), the registry entry, and
// checking the user's answer against a pending question.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/clarify_question.h"
#include "tools/tool_spec.h"
#include "util/result.h"

namespace pennorak::tools {

// The option id with which the user confirms a brief or an AGENTS.md text;
// accepted for every kind.
inline constexpr std::string_view kConfirmOptionId = "confirm";

// Argument readers; a value that is not an object holds no keys.
// The trimmed string; "{key} required" when missing, not a string or blank.
std::expected<std::string, ToolError> required_trimmed_str_arg(const nlohmann::json& value, std::string_view key);
// The trimmed string; absent when missing, not a string or blank.
std::optional<std::string> optional_trimmed_str_arg(const nlohmann::json& value, std::string_view key);
// Absent when the key is missing; any present value but a JSON integer >= 0
// is "{key} must be a positive integer".
std::expected<std::optional<std::uint64_t>, ToolError> positive_int_arg(const nlohmann::json& value,
                                                                        std::string_view key);
// Ok for 2..=12 options, else "{kind} requires 2-12 options".
std::expected<void, ToolError> check_option_count(std::string_view kind, std::size_t count);

// A brief as a flat object of non-blank texts, unwrapping one known wrapper
// key ("brief", "创作简报", ...).
std::expected<nlohmann::json, ToolError> normalize_brief(const nlohmann::json& value);
// A brief value flattened to text: arrays joined by "、", objects as
// "key：value" lines.
std::string brief_value_text(const nlohmann::json& value);
std::string brief_entry_line(std::string_view key, const nlohmann::json& value);

// The question the arguments describe, or the first problem as InvalidArgs.
std::expected<ClarifyQuestion, ToolError> validate_clarify_args(nlohmann::json args);

// For a call that reaches the registry: the question's JSON form, no pause.
ToolResult clarify_ask_handler(const ToolContext& ctx, nlohmann::json args);

ToolSpec clarify_ask_spec();

// Checks an answer (option ids and optional own text) against the pending
// question's kind and limits; the failure is the text shown to the user.
std::expected<void, std::string> validate_clarify_answer(const ClarifyQuestion& question,
                                                         const std::vector<std::string>& selected,
                                                         const std::optional<std::string>& custom);

// The answer in words: option labels ("confirm" as "确认继续") and the
// trimmed own text, joined by "、".
std::string clarify_answer_display_text(const ClarifyQuestion& question, const std::vector<std::string>& selected,
                                        const std::optional<std::string>& custom);

// Checks the answer, then fills the record stored as the clarify_ask result.
// The question id is the caller's to compare; it is copied as given.
TextResult<ClarifyAnswer> build_clarify_answer(const ClarifyQuestion& question, std::string question_id,
                                               std::vector<std::string> selected, std::optional<std::string> custom);

}  // namespace pennorak::tools
