#pragma once
// The stored rows a turn starts from: its session with its project, and the
// session's active history. The caller holds the store mutex.
#include <string>
#include <vector>

#include "core/store/db.h"
#include "core/store/records.h"
#include "util/result.h"

namespace pennorak::agent {

struct SessionAndProject {
  core::Session session;
  core::Project project;
};

struct StoredHistory {
  std::vector<core::Message> messages;
  std::vector<core::ToolCallRecord> tool_calls;
};

TextResult<SessionAndProject> read_session_and_project(core::Db& db, const std::string& session_id);
TextResult<StoredHistory> read_active_history(core::Db& db, const std::string& session_id);

}  // namespace pennorak::agent
