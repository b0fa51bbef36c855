#pragma once
// The file tools: list a folder, read, write and patch UTF-8 text files, and
// find entries by name, all inside the project sandbox.
#include <expected>
#include <filesystem>
#include <string>

#include "tools/tool_spec.h"

namespace pennorak::tools {

ToolSpec fs_list_spec();
ToolSpec fs_read_spec();
ToolSpec fs_write_spec();
ToolSpec fs_patch_spec();
ToolSpec fs_search_spec();

ToolResult fs_list(const ToolContext& ctx, nlohmann::json args);
ToolResult fs_read(const ToolContext& ctx, nlohmann::json args);
ToolResult fs_write(const ToolContext& ctx, nlohmann::json args);
ToolResult fs_patch(const ToolContext& ctx, nlohmann::json args);
ToolResult fs_search(const ToolContext& ctx, nlohmann::json args);

inline constexpr const char* kInvalidUtf8Text = "stream did not contain valid UTF-8";

// The whole file as UTF-8 text; Execution with the system's text (or the
// size limit's), or kInvalidUtf8Text for other bytes.
std::expected<std::string, ToolError> read_utf8_file(const std::filesystem::path& path);

// The same for a project file, read through a handle opened beneath the
// root.
std::expected<std::string, ToolError> read_utf8_project_file(const std::filesystem::path& root,
                                                             const std::filesystem::path& path);

// Writes a path the sandbox gave, replacing its content; folder-creation
// and write failures are Execution, a path leaving the root Sandbox.
std::expected<void, ToolError> write_text_file(const std::filesystem::path& root, const std::filesystem::path& path,
                                               std::string_view text);

}  // namespace pennorak::tools
