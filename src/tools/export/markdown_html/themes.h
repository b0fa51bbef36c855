#pragma once
// The built-in Markdown themes: the catalogue, their self-contained style
// sheets and the two template tools.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tool_spec.h"

namespace pennorak::tools::markdown {

enum class MarkdownProfile : std::uint8_t { Slide = 0, Report = 1, Resume = 2 };

std::string_view profile_name(MarkdownProfile p);
std::optional<MarkdownProfile> parse_profile(std::string_view name);

struct MarkdownTheme {
  std::optional<std::string_view> sample;
  std::string_view id;
  std::string_view title;
  std::string_view description;
  std::string_view css_file;
  MarkdownProfile profile;
  bool is_default;
};

std::span<const MarkdownTheme> markdown_themes();
const MarkdownTheme* find_markdown_theme(std::string_view id);
const MarkdownTheme& default_markdown_theme(MarkdownProfile p);
std::vector<std::string> list_markdown_theme_ids();
std::vector<std::string> list_profile_theme_ids(MarkdownProfile p);
// A text of the built-in table: theme sheets and samples only.
std::optional<std::string_view> markdown_builtin_file(std::string_view name);
std::string build_theme_css(const MarkdownTheme& theme);
// The name of the theme's sheet in a page's assets folder, one per theme,
// so pages of other themes in the same folder keep their own.
std::string theme_css_file_name(const MarkdownTheme& theme);

ToolResult list_templates(const ToolContext& ctx, nlohmann::json args);
ToolResult read_template(const ToolContext& ctx, nlohmann::json args);

}  // namespace pennorak::tools::markdown
