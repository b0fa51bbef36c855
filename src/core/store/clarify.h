#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "core/store/db.h"
#include "core/store/records.h"

namespace pennorak::core {

inline constexpr const char* kToolCallNotFoundText = "tool call not found";
inline constexpr const char* kToolCallAwaitingUser = "awaiting_user";

std::expected<std::optional<ClarifyPendingRecord>, StoreError> get_clarify_pending(Db& db,
                                                                                   const std::string& session_id);
// A second row for the same session fails on the primary key.
std::expected<ClarifyPendingRecord, StoreError> insert_clarify_pending(Db& db, const std::string& session_id,
                                                                       const std::string& turn_id,
                                                                       const std::string& tool_call_id,
                                                                       const std::string& question_json);
// The number of rows deleted (0 or 1).
std::expected<std::int64_t, StoreError> delete_clarify_pending(Db& db, const std::string& session_id);

// Pauses a turn on a clarify_ask call: stores the question as the call's
// arguments, marks the call "awaiting_user" and records the waiting
// question, all or nothing. Fails with "tool call not found" when the call
// is not stored, else with the engine's message.
std::expected<ClarifyPendingRecord, std::string> pause_on_clarify(Db& db, const std::string& session_id,
                                                                  const std::string& turn_id,
                                                                  const std::string& tool_call_id,
                                                                  const std::string& question_json);

// Closes the session's waiting question with a result, all or nothing: the
// pending row goes, the call gets the result ("done", 0 ms) and a tool
// message carries it. Nothing pending: nullopt and nothing changes.
std::expected<std::optional<ClarifyPendingRecord>, std::string> close_clarify_pending(Db& db,
                                                                                     const std::string& session_id,
                                                                                     const std::string& result_json);

}  // namespace pennorak::core
