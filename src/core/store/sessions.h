#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/store/db.h"
#include "core/store/records.h"

namespace pennorak::core {

std::expected<std::optional<Session>, StoreError> get_session(Db& db, const std::string& id);
// Most recently active first.
std::expected<std::vector<Session>, StoreError> list_project_sessions(Db& db, const std::string& project_id);
// Whether any user or assistant message exists, archived ones included.
std::expected<bool, StoreError> session_has_conversation(Db& db, const std::string& session_id);
// Absent when the session is missing or no count was stored yet.
std::expected<std::optional<std::uint32_t>, StoreError> get_last_token_count(Db& db, const std::string& session_id);

std::expected<Session, StoreError> insert_session(Db& db, const std::string& project_id, const std::string& title,
                                                  const std::string& model, bool thinking_enabled,
                                                  const std::string& thinking_effort);
// Once the session has a conversation only the title may change.
std::expected<Session, StoreError> update_session_settings(Db& db, const std::string& session_id,
                                                           const std::optional<std::string>& title,
                                                           const std::optional<std::string>& model,
                                                           std::optional<bool> thinking_enabled,
                                                           const std::optional<std::string>& thinking_effort);
std::expected<void, StoreError> set_session_title(Db& db, const std::string& session_id, const std::string& title);
// Applies a generated title only while it is claimed and the user has not
// edited the title; whether it was applied.
std::expected<bool, StoreError> apply_llm_title(Db& db, const std::string& session_id, const std::string& title);
// Takes the session's one model-made title attempt (autotitle_llm_done
// 0 -> 1) unless the user edited the title; whether it was taken.
std::expected<bool, StoreError> claim_llm_title(Db& db, const std::string& session_id);
std::expected<void, StoreError> set_last_token_count(Db& db, const std::string& session_id, std::uint32_t count);
// Removes the session with its messages, tool calls and waiting question,
// all or nothing.
std::expected<void, StoreError> delete_session_cascade(Db& db, const std::string& session_id);

}  // namespace pennorak::core
