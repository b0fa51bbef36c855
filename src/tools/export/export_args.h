#pragma once
// What the two PDF exports read first: the source path (resolved inside the
// project) and an out_path ending in .pdf.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tools/context.h"
#include "tools/tool_error.h"

namespace pennorak::tools {

struct ExportPaths {
  std::string path;      // as the model gave it
  std::string out_path;  // as the model gave it
  std::filesystem::path source;
};

bool equals_ascii_ci(std::string_view a, std::string_view b);

// The source file of an export, resolved inside the project: a missing one
// is Execution "路径不存在: {path}", an escape or invalid path a sandbox error.
std::expected<std::filesystem::path, ToolError> resolve_export_source(const ToolContext& ctx, std::string_view path);

std::expected<ExportPaths, ToolError> read_export_paths(const ToolContext& ctx, const nlohmann::json& args);

}  // namespace pennorak::tools
