#pragma once
// The write guard of the project's instruction file AGENTS.md, which every
// writer (file tools, script runtime) passes first.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/sandbox.h"

namespace pennorak::tools {

struct ToolContext;

inline constexpr std::size_t kAgentsMdMaxChars = 8000;

// True when the text, trimmed and with backslashes read as "/", is
// "AGENTS.md" in any ASCII letter case (so only the file at the root).
bool is_agents_md_name(std::string_view text);

// True when the project key names something inside a folder AGENTS.md at
// the root (any ASCII letter case): writing there makes a folder that
// blocks the instruction file, so writers are guarded as for the file.
bool is_below_agents_md(std::string_view key);

// Whether the path, as the sandbox resolves it inside the project, is the
// project's AGENTS.md; a refusal of the sandbox is passed on.
core::SandboxResult<bool> is_agents_md_path(const std::filesystem::path& root, std::string_view path);
// The same, reusing what the call's plan resolved for this text.
core::SandboxResult<bool> is_agents_md_path(const ToolContext& ctx, std::string_view path);

// Whether a write of the path makes or changes the project's AGENTS.md:
// the file, or anything inside a folder of that name.
core::SandboxResult<bool> writes_agents_md(const std::filesystem::path& root, std::string_view path);

// Allowed, or the refusal text: the sandbox's text, the /init text, the
// approval text, or (with content given) the size text. A path inside a
// folder AGENTS.md is judged as the file.
std::expected<void, std::string> guard_agents_md_write(const std::filesystem::path& root, std::string_view path,
                                                       bool is_init_turn, bool agents_md_approved,
                                                       std::optional<std::string_view> content);
// The same for a handler: the context's project, /init state and plan.
std::expected<void, std::string> guard_agents_md_write(const ToolContext& ctx, std::string_view path,
                                                       std::optional<std::string_view> content);

// Allowed when the text has at most 8000 characters, else the size text.
std::expected<void, std::string> check_agents_md_size(std::string_view content);

}  // namespace pennorak::tools
