#pragma once
// The project's instruction file AGENTS.md: the name and path tests, the
// write guard that every writer (file tools, script runtime) passes first,
// the /init approval test and the condensed copy for the system prompt.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sandbox.h"
#include "core/store/records.h"

namespace pennorak::agent {

inline constexpr std::size_t kAgentsMdMaxChars = 8000;

// True when the text, trimmed and with backslashes read as "/", is
// "AGENTS.md" in any ASCII letter case (so only the file at the root).
bool is_agents_md_name(std::string_view text);

// Whether the path, as the sandbox resolves it inside the project, is the
// project's AGENTS.md; a refusal of the sandbox is passed on.
core::SandboxResult<bool> is_agents_md_path(const std::filesystem::path& root, std::string_view path);

// Allowed, or the refusal text: the sandbox's text, the /init text, the
// approval text, or (with content given) the size text.
std::expected<void, std::string> guard_agents_md_write(const std::filesystem::path& root, std::string_view path,
                                                       bool is_init_turn, bool agents_md_approved,
                                                       std::optional<std::string_view> content);

// Allowed when the text has at most 8000 characters, else the size text.
std::expected<void, std::string> check_agents_md_size(std::string_view content);

inline constexpr std::size_t kAgentsMdPromptMaxChars = 3000;

// The system prompt's AGENTS.md section: none when the file is missing,
// unreadable, not UTF-8, blank, or a link that leads out of the project;
// else its trimmed text, condensed past 3000 characters.
std::optional<std::string> load_agents_md_section(const std::filesystem::path& root);

// The text itself up to 3000 characters; past that, whole "## " sections
// (those naming PPT, Word, Excel, PDF, Typst, 概述 first) that fit.
std::string format_agents_md_section(std::string_view text);

// Whether the last confirm_agents_md answer after the session's last user
// message carried the previewed text (messages in sequence order).
bool has_agents_md_approval(const std::vector<core::Message>& messages,
                            const std::vector<core::ToolCallRecord>& tool_calls);

}  // namespace pennorak::agent
