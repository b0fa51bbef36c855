#pragma once
// The catalogue of built-in Typst templates, the texts mounted for
// compilation under /pennorak/typst/, and the two template tools.
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/tool_spec.h"

namespace pennorak::tools {

struct TypstTemplate {
  std::string_view id;
  std::string_view category;
  std::string_view lang;
  std::string_view title;
  std::string_view description;
  std::string_view file;
};

inline constexpr std::string_view kTypstMountPrefix = "/pennorak/typst/";

std::span<const TypstTemplate> typst_templates();
const TypstTemplate* find_typst_template(std::string_view id);
std::optional<std::string_view> typst_template_source(std::string_view id);

// (virtual path, text) of every mounted file, in mount order.
std::vector<std::pair<std::string_view, std::string_view>> typst_virtual_files();

ToolResult typst_list_templates(const ToolContext& ctx, nlohmann::json args);
ToolResult typst_read_template(const ToolContext& ctx, nlohmann::json args);

}  // namespace pennorak::tools
