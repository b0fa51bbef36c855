#pragma once
// The clarification exchange: the question the model asks, its options and
// the user's recorded answer, written and read back as JSON text. Depends
// only on util so the turn engine can use it too.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/json_write.h"
#include "util/result.h"

namespace pennorak::tools {

struct ClarifyOption {
  std::string id;
  std::string label;
  std::optional<std::string> hint;
  bool operator==(const ClarifyOption&) const = default;
};

struct ClarifyQuestion {
  std::string id;
  std::string kind;
  std::string prompt;
  std::optional<std::string> description;
  std::vector<ClarifyOption> options;
  bool allow_custom = false;
  std::optional<std::string> custom_label;
  std::optional<std::string> custom_placeholder;
  std::optional<std::uint64_t> min_selections;
  std::optional<std::uint64_t> max_selections;
  std::optional<nlohmann::json> brief;
  std::optional<std::string> preview_markdown;
  std::optional<std::string> changelog_summary;
  bool operator==(const ClarifyQuestion&) const = default;
};

struct ClarifyAnswer {
  std::string question_id;
  std::vector<std::string> selected;
  std::optional<std::string> custom;
  std::string display_text;
  std::optional<nlohmann::json> brief;
  std::optional<std::string> preview_markdown;
  bool operator==(const ClarifyAnswer&) const = default;
};

// Writes the question in field order into an open writer (the event form).
void write_clarify_question(util::JsonWriter& w, const ClarifyQuestion& q);
std::string serialize_clarify_question(const ClarifyQuestion& q);
// The question as a dynamic value (written out with keys sorted).
nlohmann::json clarify_question_to_value(const ClarifyQuestion& q);
std::string serialize_clarify_answer(const ClarifyAnswer& a);

// Each reads one record from the whole text; errors end with
// " at line {} column {}".
TextResult<ClarifyQuestion> parse_clarify_question(std::string_view text);
TextResult<ClarifyAnswer> parse_clarify_answer(std::string_view text);

}  // namespace pennorak::tools
