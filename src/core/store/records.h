#pragma once
// The rows the store hands out, each with its field list: the one
// description its row reader and its JSON text are derived from. Columns
// that are not fields (a project's hidden flag, a session's last token
// count) have their own operations.
#include <cstdint>
#include <optional>
#include <string>

#include "util/fields.h"

namespace pennorak::core {

struct Project {
  std::string id;
  std::string name;
  std::string root_path;
  std::string created_at;
  bool operator==(const Project&) const = default;
};

inline constexpr auto kProjectFields =
    util::fields(util::field("id", &Project::id), util::field("name", &Project::name),
                 util::field("root_path", &Project::root_path), util::field("created_at", &Project::created_at));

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

inline constexpr auto kSessionFields = util::fields(
    util::field("id", &Session::id), util::field("project_id", &Session::project_id),
    util::field("title", &Session::title), util::field("model", &Session::model),
    util::field("thinking_enabled", &Session::thinking_enabled),
    util::field("thinking_effort", &Session::thinking_effort), util::field("created_at", &Session::created_at),
    util::field("updated_at", &Session::updated_at), util::field("autotitle_llm_done", &Session::autotitle_llm_done),
    util::field("title_user_edited", &Session::title_user_edited));

// A stored message as the page sees it: every column but the provider state.
struct MessageRecord {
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
  bool operator==(const MessageRecord&) const = default;
};

// attachments_json is written by other parts of the program; an odd value
// must not hide the message.
inline constexpr auto kMessageRecordFields = util::fields(
    util::field("id", &MessageRecord::id), util::field("session_id", &MessageRecord::session_id),
    util::field("role", &MessageRecord::role), util::field("content", &MessageRecord::content),
    util::field("reasoning_content", &MessageRecord::reasoning_content),
    util::field("tool_call_id", &MessageRecord::tool_call_id), util::field("seq", &MessageRecord::seq),
    util::field("created_at", &MessageRecord::created_at), util::field("archived", &MessageRecord::archived),
    util::field("attachments_json", &MessageRecord::attachments_json).omit_when_absent().read_leniently());

// The whole stored message; the provider state never leaves the engine.
struct Message : MessageRecord {
  std::optional<std::string> provider_state_json;
  bool operator==(const Message&) const = default;
};

inline constexpr auto kMessageFields = kMessageRecordFields.extended<Message>(
    util::field("provider_state_json", &Message::provider_state_json).read_leniently());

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

inline constexpr auto kToolCallFields = util::fields(
    util::field("id", &ToolCallRecord::id), util::field("message_id", &ToolCallRecord::message_id),
    util::field("name", &ToolCallRecord::name), util::field("args_json", &ToolCallRecord::args_json),
    util::field("result_json", &ToolCallRecord::result_json), util::field("status", &ToolCallRecord::status),
    util::field("duration_ms", &ToolCallRecord::duration_ms), util::field("created_at", &ToolCallRecord::created_at));

struct ClarifyPendingRecord {
  std::string session_id;
  std::string turn_id;
  std::string tool_call_id;
  std::string question_json;
  std::string created_at;
  bool operator==(const ClarifyPendingRecord&) const = default;
};

inline constexpr auto kClarifyPendingFields = util::fields(
    util::field("session_id", &ClarifyPendingRecord::session_id),
    util::field("turn_id", &ClarifyPendingRecord::turn_id),
    util::field("tool_call_id", &ClarifyPendingRecord::tool_call_id),
    util::field("question_json", &ClarifyPendingRecord::question_json),
    util::field("created_at", &ClarifyPendingRecord::created_at));

}  // namespace pennorak::core
