#pragma once
// The rows the store hands out. Columns that are not fields (a project's
// hidden flag, a session's last token count) have their own operations.
#include <cstdint>
#include <optional>
#include <string>

namespace pennorak::core {

struct Project {
  std::string id;
  std::string name;
  std::string root_path;
  std::string created_at;
  bool operator==(const Project&) const = default;
};

struct Session {
  std::string id;
  std::string project_id;
  std::string title;
  std::string model;
  bool thinking_enabled = false;
  std::string thinking_effort;
  std::string created_at;
  std::string updated_at;
  bool autotitle_llm_done = false;
  bool title_user_edited = false;
  bool operator==(const Session&) const = default;
};

struct Message {
  std::string id;
  std::string session_id;
  std::string role;
  std::optional<std::string> content;
  std::optional<std::string> reasoning_content;
  std::optional<std::string> tool_call_id;
  std::int64_t seq = 0;
  std::string created_at;
  bool archived = false;
  std::optional<std::string> attachments_json;
  std::optional<std::string> provider_state_json;
  bool operator==(const Message&) const = default;
};

struct ToolCallRecord {
  std::string id;
  std::string message_id;
  std::string name;
  std::string args_json;
  std::optional<std::string> result_json;
  std::string status;
  std::int64_t duration_ms = 0;
  std::string created_at;
  bool operator==(const ToolCallRecord&) const = default;
};

struct ClarifyPendingRecord {
  std::string session_id;
  std::string turn_id;
  std::string tool_call_id;
  std::string question_json;
  std::string created_at;
  bool operator==(const ClarifyPendingRecord&) const = default;
};

}  // namespace pennorak::core
