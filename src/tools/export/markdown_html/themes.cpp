/*
 * Holds the fixed table of export themes and answers every question about them from it: lookup by
 * id, the default per profile, id lists, and the two template tools. build_theme_css turns one
 * entry into a single self-contained style sheet by pasting the embedded sheets it imports into
 * its text. The tools read the same table: list_templates prints it, and read_template goes from
 * an id to an entry, then to its sample text. The table is constant, so references and pointers to
 * its entries stay valid for the life of the program.
 */
#include "tools/export/markdown_html/themes.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tools/export/markdown_html/texts.h"
#include "util/unicode.h"

namespace pennorak::tools::markdown {
namespace {

using P = MarkdownProfile;

// Each profile needs one default entry, and that entry needs a sample, because read_template
// dereferences it unchecked. Entries without a sample borrow that one. The first entry doubles as
// the last-resort default, and the table's order is the order of the listings.
constexpr MarkdownTheme kThemes[] = {
    {"samples/slide-default.md", "slide/default", "Default", "Marp 默认浅色主题", "slide/default.css", P::Slide, true},
    {std::nullopt, "slide/gaia", "Gaia", "柔和渐变背景", "slide/gaia.css", P::Slide, false},
    {std::nullopt, "slide/uncover", "Uncover", "深色全屏演示", "slide/uncover.css", P::Slide, false},
    {std::nullopt, "slide/corporate", "Corporate", "商务绿强调色", "slide/corporate.css", P::Slide, false},
    {std::nullopt, "slide/academic", "Academic", "学术 serif 正文", "slide/academic.css", P::Slide, false},
    {std::nullopt, "slide/minimal-dark", "Minimal Dark", "极简深色代码风格", "slide/minimal-dark.css", P::Slide, false},
    {"samples/report-github-light.md", "report/github-light", "GitHub Light", "GitHub 风格浅色报告",
     "report/github-light.css", P::Report, true},
    {std::nullopt, "report/github-dark", "GitHub Dark", "GitHub 风格深色报告", "report/github-dark.css", P::Report, false},
    {std::nullopt, "report/academic", "Academic", "学术论文排版", "report/academic.css", P::Report, false},
    {std::nullopt, "report/business", "Business", "商务封面与强调色", "report/business.css", P::Report, false},
    {std::nullopt, "report/narrow", "Narrow", "窄栏阅读布局", "report/narrow.css", P::Report, false},
    {std::nullopt, "report/data", "Data", "数据报告表格强调", "report/data.css", P::Report, false},
    {"samples/resume-classic.md", "resume/classic", "Classic", "经典单栏简历", "resume/classic.css", P::Resume, true},
    {std::nullopt, "resume/modern", "Modern", "现代深色页眉", "resume/modern.css", P::Resume, false},
    {std::nullopt, "resume/two-col", "Two Column", "侧栏 + 正文双栏", "resume/two-col.css", P::Resume, false},
    {std::nullopt, "resume/compact", "Compact", "紧凑一页简历", "resume/compact.css", P::Resume, false},
    {std::nullopt, "resume/even", "Even Split", "左右均分区块", "resume/even.css", P::Resume, false},
};

// The lines are views into text, so the string passed in must outlive them. Carriage returns are
// trimmed, and a final newline yields a last empty line: "a\r\nb\n" gives "a", "b", "". Joining
// with '\n' therefore restores the final newline.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

std::string text_or_empty(std::string_view name) {
  auto t = markdown_text(name);
  return t ? std::string(*t) : std::string();
}

// The default slide rules without their own "@theme" header.
std::string default_slide_rules() {
  std::string out;
  // A flag instead of out.empty(), since a leading empty line leaves out empty yet still needs its
  // newline.
  bool first = true;
  std::string sheet = text_or_empty("slide/default.css");
  for (auto line : split_lines(sheet)) {
    if (util::trim_ascii(line).starts_with("/* @theme")) continue;
    if (!first) out += '\n';
    out += line;
    first = false;
  }
  return out;
}

// Resumes after the inserted text, so a replacement that contains the search text cannot loop
// forever. from must not be empty.
void replace_all(std::string& s, std::string_view from, const std::string& to) {
  for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

}  // namespace

// Gives the names parse_profile accepts, so the two must change together. The final return covers
// a value outside the enumerators.
std::string_view profile_name(MarkdownProfile p) {
  switch (p) {
    case P::Slide: return "slide";
    case P::Report: return "report";
    case P::Resume: return "resume";
  }
  return "report";
}

std::optional<MarkdownProfile> parse_profile(std::string_view name) {
  if (name == "slide") return P::Slide;
  if (name == "report") return P::Report;
  if (name == "resume") return P::Resume;
  return std::nullopt;
}

std::span<const MarkdownTheme> markdown_themes() { return kThemes; }

// Matches the full id with its prefix, "slide/gaia" and not "gaia"; null means unknown.
const MarkdownTheme* find_markdown_theme(std::string_view id) {
  for (const auto& t : kThemes)
    if (t.id == id) return &t;
  return nullptr;
}

const MarkdownTheme& default_markdown_theme(MarkdownProfile p) {
  for (const auto& t : kThemes)
    if (t.profile == p && t.is_default) return t;
  return kThemes[0];
}

std::vector<std::string> list_markdown_theme_ids() {
  std::vector<std::string> ids;
  for (const auto& t : kThemes) ids.emplace_back(t.id);
  return ids;
}

std::vector<std::string> list_profile_theme_ids(MarkdownProfile p) {
  std::vector<std::string> ids;
  for (const auto& t : kThemes)
    if (t.profile == p) ids.emplace_back(t.id);
  return ids;
}

// Serves only names that the theme table lists. "common/base.css" is refused although it is
// embedded, because no entry names it.
std::optional<std::string_view> markdown_builtin_file(std::string_view name) {
  bool known = false;
  for (const auto& t : kThemes) known = known || t.css_file == name || (t.sample && *t.sample == name);
  if (!known) return std::nullopt;
  return markdown_text(name);
}

std::string build_theme_css(const MarkdownTheme& theme) {
  std::string css = text_or_empty(theme.css_file);
  // Imports are matched as exact text, quotes and semicolon included, hence two entries for sheets
  // that may be written with or without ".css". The default slide sheet is pasted without its
  // "@theme" line, so a theme that imports it does not gain a second header.
  const std::pair<std::string_view, std::string> imports[] = {
      {R"(@import "../common/base.css";)", text_or_empty("common/base.css")},
      {R"(@import "default";)", default_slide_rules()},
      {R"(@import "github-light.css";)", text_or_empty("report/github-light.css")},
      {R"(@import "github-light";)", text_or_empty("report/github-light.css")},
      {R"(@import "classic.css";)", text_or_empty("resume/classic.css")},
      {R"(@import "classic";)", text_or_empty("resume/classic.css")},
      {R"(@import "grid.css";)", text_or_empty("common/grid.css")},
      {R"(@import "grid";)", text_or_empty("common/grid.css")},
  };
  // A pasted sheet may bring imports of its own. If it imports "../common/base.css", whose turn in
  // this pass is already over, the next pass resolves it. The loop ends once a pass changes
  // nothing, and the limit of 8 stops sheets that import each other.
  for (int pass = 0; pass < 8; ++pass) {
    std::string before = css;
    for (const auto& [from, to] : imports) replace_all(css, from, to);
    if (css == before) break;
  }
  std::string out;
  bool first = true;
  for (auto line : split_lines(css)) {
    // Imports still left match no entry above; the whole line goes, including anything after the
    // import on it.
    if (util::trim_ascii(line).starts_with("@import")) continue;
    if (!first) out += '\n';
    out += line;
    first = false;
  }
  return out;
}

// Slashes become dashes so the result is one file name and not a path: "slide/gaia" gives
// "theme-slide-gaia.css".
std::string theme_css_file_name(const MarkdownTheme& theme) {
  std::string name = "theme-" + std::string(theme.id) + ".css";
  std::replace(name.begin(), name.end(), '/', '-');
  return name;
}

ToolResult list_templates(const ToolContext&, nlohmann::json) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& t : kThemes)
    list.push_back({{"description", t.description}, {"id", t.id}, {"profile", profile_name(t.profile)}, {"title", t.title}});
  return nlohmann::json{{"templates", std::move(list)}};
}

ToolResult read_template(const ToolContext&, nlohmann::json args) {
  auto id = required_str_arg(args, "template");
  if (!id) return std::unexpected(id.error());
  const MarkdownTheme* theme = find_markdown_theme(*id);
  if (!theme)
    return std::unexpected(ToolError::invalid_args(
        fmt::format("unknown template: {}. Available: {}", *id, fmt::join(list_markdown_theme_ids(), ", "))));
  // "report/data" has no sample, so it gets the report default's,
  // "samples/report-github-light.md". The result still carries the id that was asked for.
  auto sample = theme->sample ? *theme->sample : *default_markdown_theme(theme->profile).sample;
  auto content = markdown_builtin_file(sample);
  if (!content) return std::unexpected(ToolError::execution(fmt::format("sample missing: {}", *id)));
  return nlohmann::json{{"content", *content}, {"id", theme->id}, {"profile", profile_name(theme->profile)}};
}

}  // namespace pennorak::tools::markdown
