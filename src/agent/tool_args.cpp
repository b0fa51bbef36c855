/*
 * Turns the argument text of a reply's tool calls into JSON values, or into error objects that
 * help the model correct itself. prepare_tool_calls walks the reply and parses each named call
 * once. A parse failure yields either the error with position, hint and snippet or, for a cut-off
 * reply, the truncation error. The snippet helpers count in characters and convert to bytes only
 * for slicing, so multi-byte text is not split.
 */
#include "agent/tool_args.h"

#include <algorithm>

#include "util/json_read.h"
#include "util/unicode.h"

namespace pennorak::agent {
namespace {

constexpr std::string_view kSkillRunHint =
    "If this is skill_run code, avoid embedding long double-quoted text in JSON arguments. Use single-quoted "
    "JavaScript strings, or fs_patch the script_path from the prior failed run and rerun with skill_run "
    "{\"path\":\"<script_path>\"}.";
constexpr std::string_view kGenericHint = "Ensure tool arguments are valid JSON.";
constexpr std::string_view kTruncatedHint =
    "The model output ended before tool arguments were complete. Retry with a shorter inline script, or fs_write "
    "the script to a project-relative .js file and rerun with skill_run {\"path\":\"...\"}, or fs_patch the "
    "script_path from a prior failed inline run and rerun with that path.";

// Turns a character offset into the byte offset that substr needs.
std::size_t take_chars_bytes(std::string_view s, std::size_t n) { return util::take_chars(s, n).size(); }

// The line the error points at (without its line break), or the whole text.
std::string_view error_line(std::string_view text, std::size_t line) {
  std::size_t start = 0;
  for (std::size_t n = 1; n < line; ++n) {
    std::size_t nl = text.find('\n', start);
    // With fewer line breaks than the error's line number implies, the whole text stands in for
    // the line.
    if (nl == std::string_view::npos) return text;
    start = nl + 1;
  }
  if (start >= text.size() && line > 1) return text;  // nothing after the last line feed
  std::size_t end = text.find('\n', start);
  if (end == std::string_view::npos) end = text.size();
  std::string_view l = text.substr(start, end - start);
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  return l;
}

std::string snippet_of(std::string_view text, std::size_t line, std::size_t column) {
  if (line == 0) return clip_snippet(text);
  std::string_view source = error_line(text, line);
  std::size_t len = util::char_count(source);
  // Columns count from 1; one past the end of the line is pulled back to its length.
  std::size_t c = std::min(column == 0 ? 0 : column - 1, len);
  // Keeps up to 60 characters on either side of the error. Column 100 of a 300-character line
  // gives c = 99 and the range 39 to 159; column 10 gives 0 to 69. The window never exceeds 120
  // characters, so clip_snippet adds no dots to it.
  std::size_t from = c <= 60 ? 0 : c - 60;
  std::size_t to = std::min(c + 60, len);
  std::string_view tail = source.substr(take_chars_bytes(source, from));
  return clip_snippet(util::take_chars(tail, to - from));
}

}  // namespace

std::string clip_snippet(std::string_view text) {
  if (util::char_count(text) <= 120) return std::string(text);
  return std::string(util::take_chars(text, 120)) + "...";
}

std::expected<nlohmann::json, nlohmann::json> parse_tool_arguments(std::string_view tool_name,
                                                                   std::string_view arguments) {
  // Checks only that the text parses; whether the value has the fields a tool wants is not looked
  // at here.
  auto parsed = util::parse_json_text(arguments);
  if (parsed) return std::move(*parsed);
  const auto& e = parsed.error();
  return std::unexpected(nlohmann::json{
      {"column", e.column},
      {"detail", e.message},
      {"error", "invalid tool arguments JSON"},
      {"hint", tool_name == "skill_run" ? kSkillRunHint : kGenericHint},
      {"line", e.line},
      {"snippet", snippet_of(arguments, e.line, e.column)},
  });
}

// Reports how many characters arrived instead of quoting them, so the error stays short however
// long the cut-off script was.
nlohmann::json truncated_tool_call_error(std::string_view tool_name, std::string_view arguments) {
  return nlohmann::json{
      {"error", "tool call truncated"},
      {"hint", kTruncatedHint},
      {"received_argument_chars", util::char_count(arguments)},
      {"tool", tool_name},
  };
}

std::vector<PreparedToolCall> prepare_tool_calls(const std::vector<ToolCall>& reply_calls, bool truncated) {
  std::vector<PreparedToolCall> out;
  out.reserve(reply_calls.size());
  for (std::size_t i = 0; i < reply_calls.size(); ++i) {
    const ToolCall& call = reply_calls[i];
    // A nameless call is skipped but still counted: with names a, empty, b the results carry
    // stream_index 0 and 2.
    if (call.name.empty()) continue;
    // args starts as an empty object and stays so when parsing fails, so args_error has to be
    // checked before args is used.
    PreparedToolCall p{call.id, call.type, call.name, call.arguments, nlohmann::json::object(), std::nullopt, i};
    auto parsed = parse_tool_arguments(call.name, call.arguments);
    if (parsed) {
      p.args = std::move(*parsed);
    } else {
      // Truncation matters only for calls that fail to parse; a call completed before the cut
      // keeps its arguments.
      p.args_error = truncated ? truncated_tool_call_error(call.name, call.arguments) : std::move(parsed.error());
    }
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace pennorak::agent
