#pragma once
// The project's instruction file AGENTS.md as the turn engine sees it: the
// /init approval test and the condensed copy for the system prompt. The
// write guard lives with the tools that write (tools/agents_md_guard).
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
