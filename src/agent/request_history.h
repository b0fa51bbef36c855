#pragma once
// Builds the request messages of a model call from the stored history:
// the system prompt, one message per stored row with its tool calls and
// image attachments, and the user's new message.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent/message_record.h"
#include "agent/provider/chat.h"
#include "core/store/records.h"
#include "util/result.h"

namespace pennorak::agent {

using AttachmentRef = MessageAttachment;  // path is project-relative

struct SkillLine {
  std::string name;
  std::string description;
};

// What the system prompt takes from outside the provider: the built-in
// skills and the project's AGENTS.md section (none when missing or blank).
struct SystemPromptInputs {
  std::vector<SkillLine> skills;
  std::optional<std::string> agents_md_section;
};

std::string build_system_text(const SystemPromptInputs& inputs, bool web_search_enabled, bool has_project_root,
                              bool init_mode);

TextResult<std::vector<ChatMessage>> build_request_messages(const std::vector<core::Message>& history,
                                                            const std::vector<core::ToolCallRecord>& tool_call_rows,
                                                            const std::optional<std::string>& new_text,
                                                            const std::vector<AttachmentRef>& new_attachments,
                                                            bool web_search_enabled,
                                                            const std::optional<std::filesystem::path>& project_root,
                                                            bool init_mode, const SystemPromptInputs& prompt_inputs);

// The stored rows as request messages; images only with a project folder.
std::vector<ChatMessage> history_to_chat_messages(const std::vector<core::Message>& history,
                                                  const std::vector<core::ToolCallRecord>& tool_call_rows,
                                                  const std::optional<std::filesystem::path>& project_root);

}  // namespace pennorak::agent
