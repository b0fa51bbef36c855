/*
 * Builds the prompt's copy of a project's instruction text and, separately, reads from stored
 * history whether a previewed text was approved. Loading resolves and reads the file beneath the
 * canonical root, checks and trims it, then hands it to the formatter. The formatter returns short
 * text as it is; longer text is split at headings, sorted into keyword classes and packed, class
 * by class, into the character budget. Nothing is kept between calls.
 */
#include "agent/agents_md.h"

#include <algorithm>
#include <string>

#include "core/file_read.h"
#include "tools/clarify_question.h"
#include "util/unicode.h"

namespace pennorak::agent {
namespace {

constexpr std::string_view kAgentsMdName = "AGENTS.md";

struct Section {
  std::string heading;
  std::string body;
};

// The order is the priority: a heading's class is the index of the first keyword it contains, and
// lower classes are packed first. "PDF from Word" therefore gets 1 (Word), not 3 (PDF).
constexpr std::string_view kKeywords[] = {"PPT", "Word", "Excel", "PDF", "Typst", "概述"};
// One class more than there are keywords, for headings that match none and for text before the
// first heading.
constexpr std::size_t kClassCount = std::size(kKeywords) + 1;

// The lines are views into text until a section closes and copies them. Text without a "## " line
// comes back as one section with an empty heading.
std::vector<Section> split_sections(std::string_view text) {
  std::vector<Section> sections;
  std::string heading;
  std::vector<std::string_view> body;
  auto close = [&] {
    std::string joined;
    for (std::size_t i = 0; i < body.size(); ++i) {
      if (i) joined += '\n';
      joined += body[i];
    }
    sections.push_back({heading, std::string(util::trim_ws(joined))});
  };
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? text.size() : end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The space is part of the test, so a "### " line stays in the body of its section.
    if (line.starts_with("## ")) {
      // Text that starts with a heading gets no empty section in front of it.
      if (!heading.empty() || !body.empty()) close();
      heading = std::string(util::trim_ws(line.substr(3)));
      body.clear();
    } else {
      body.push_back(line);
    }
  }
  close();
  return sections;
}

std::size_t section_class(std::string_view heading) {
  std::string lower = util::to_lower_full(heading);
  for (std::size_t i = 0; i < std::size(kKeywords); ++i)
    if (lower.find(util::to_lower_full(kKeywords[i])) != std::string::npos) return i;
  return std::size(kKeywords);
}

std::string first_chars(std::string_view text) {
  return std::string(util::take_chars(text, kAgentsMdPromptMaxChars));
}

}  // namespace

std::string format_agents_md_section(std::string_view text) {
  if (util::char_count(text) <= kAgentsMdPromptMaxChars) return std::string(text);

  std::vector<std::string> by_class[kClassCount];
  bool any = false;
  for (auto& s : split_sections(text)) {
    if (s.heading.empty() && s.body.empty()) continue;
    any = true;
    // Only the body is moved, because section_class still needs the heading on the next line.
    std::string block = s.heading.empty() ? std::move(s.body) : "## " + s.heading + "\n" + s.body;
    by_class[section_class(s.heading)].push_back(std::move(block));
  }
  if (!any) return first_chars(text);

  std::string result;
  std::size_t result_chars = 0;
  for (const auto& blocks : by_class) {
    for (const auto& block : blocks) {
      std::size_t sep = result.empty() ? 0 : 2;
      std::size_t block_chars = util::char_count(block);
      // Sections of 1000 (PPT), 2500 (Word) and 1500 (PDF) characters: Word would make 1000 + 2 +
      // 2500 = 3502 and is skipped, PDF makes 2502 and goes in.
      if (result_chars + sep + block_chars > kAgentsMdPromptMaxChars) {
        // The first block alone is over the limit, so its opening characters become the whole
        // section.
        if (result.empty()) return first_chars(block);
        break;  // the rest of this class is skipped; later classes may still fit
      }
      if (sep) result += "\n\n";
      result += block;
      result_chars += sep + block_chars;
    }
    if (result_chars >= kAgentsMdPromptMaxChars) break;
  }
  return result.empty() ? first_chars(text) : result;
}

std::optional<std::string> load_agents_md_section(const std::filesystem::path& root) {
  std::error_code ec;
  std::filesystem::path canonical_root = std::filesystem::canonical(root, ec);
  if (ec) return std::nullopt;
  // Judged as the sandbox judges a read: a link that leads out of the
  // project is never followed.
  auto path = core::resolve_read_path(canonical_root, kAgentsMdName);
  if (!path) return std::nullopt;
  // Beneath the root, without blocking and only a regular file of bounded size.
  auto read = core::read_project_file(canonical_root, *path);
  if (!read) return std::nullopt;
  std::string text = std::move(*read);
  if (!util::is_valid_utf8(text)) return std::nullopt;
  std::string_view trimmed = util::trim_ws(text);
  if (trimmed.empty()) return std::nullopt;
  return format_agents_md_section(trimmed);
}

bool has_agents_md_approval(const std::vector<core::Message>& messages,
                            const std::vector<core::ToolCallRecord>& tool_calls) {
  auto last_user = std::find_if(messages.rbegin(), messages.rend(), [](const auto& m) { return m.role == "user"; });
  if (last_user == messages.rend()) return false;
  bool approval = false;
  // base() points one past the found message, so one step back starts at the user message itself,
  // which the role test then skips.
  for (auto it = last_user.base() - 1; it != messages.end(); ++it) {
    if (it->role != "tool" || !it->tool_call_id || tool_calls.empty()) continue;
    auto row = std::find_if(tool_calls.begin(), tool_calls.end(),
                            [&](const auto& r) { return r.id == *it->tool_call_id; });
    if (row == tool_calls.end() || row->name != "clarify_ask") continue;
    auto question = tools::parse_clarify_question(row->args_json);
    if (!question || question->kind != "confirm_agents_md" || !it->content) continue;
    auto answer = tools::parse_clarify_answer(*it->content);
    // The last readable answer decides: one without a preview withdraws an earlier approval, while
    // one that fails to parse changes nothing.
    if (answer) approval = answer->preview_markdown.has_value();
  }
  return approval;
}

}  // namespace pennorak::agent
