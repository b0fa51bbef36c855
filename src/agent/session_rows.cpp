/*
 * Loads the rows a turn needs through the store handle passed in, turning store errors into text.
 * The session is read first because its project_id leads to the project.
 */
#include "agent/session_rows.h"

#include "core/store/messages.h"
#include "core/store/projects.h"
#include "core/store/sessions.h"
#include "core/store/tool_calls.h"
#include "core/store_access.h"

namespace pennorak::agent {

TextResult<SessionAndProject> read_session_and_project(core::Db& db, const std::string& session_id) {
  PNK_TRY(auto session, core::as_text(core::get_session(db, session_id)));
  // A lookup that succeeds without finding a row becomes an error here, so a successful result
  // holds both records.
  if (!session) return std::unexpected(std::string(core::kSessionNotFoundText));
  PNK_TRY(auto project, core::as_text(core::get_project(db, session->project_id)));
  if (!project) return std::unexpected(std::string("project not found"));
  return SessionAndProject{std::move(*session), std::move(*project)};
}

TextResult<StoredHistory> read_active_history(core::Db& db, const std::string& session_id) {
  PNK_TRY(auto messages, core::as_text(core::list_active_messages(db, session_id)));
  PNK_TRY(auto tool_calls, core::as_text(core::list_session_tool_calls(db, session_id)));
  return StoredHistory{std::move(messages), std::move(tool_calls)};
}

}  // namespace pennorak::agent
