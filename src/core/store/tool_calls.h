#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/store/db.h"
#include "core/store/records.h"

namespace pennorak::core {

inline constexpr const char* kToolCallRunning = "running";
// The result a cancel gives every call it closes.
inline constexpr const char* kToolCallCancelledResult = R"({"cancelled":true})";

// A new call in status "running"; an id already stored fails on the key.
std::expected<ToolCallRecord, StoreError> insert_tool_call(Db& db, const std::string& message_id,
                                                           const std::string& id, const std::string& name,
                                                           const std::string& args_json);
// The number of rows changed; a missing row is not an error.
std::expected<std::int64_t, StoreError> set_tool_call_result(Db& db, const std::string& id,
                                                             const std::string& result_json, const std::string& status,
                                                             std::int64_t duration_ms);
std::expected<bool, StoreError> tool_call_id_exists(Db& db, const std::string& id);
// Whether the call's result is already stored (a missing row has none).
std::expected<bool, StoreError> tool_call_has_result(Db& db, const std::string& id);
// Every call of the session's messages, archived ones included, by the
// message's seq and then in insertion order.
std::expected<std::vector<ToolCallRecord>, StoreError> list_session_tool_calls(Db& db, const std::string& session_id);
// The calls of the session's active messages after seq, in the same order.
std::expected<std::vector<ToolCallRecord>, StoreError> list_active_tool_calls_after(Db& db,
                                                                               const std::string& session_id,
                                                                               std::int64_t seq);

// Calls left "running" by a program that ended during a turn are closed as
// a cancel closes them (the cancelled result, "done", and its tool message),
// all in one transaction, so no history holds a call without its reply.
// Only the given session's, or every session's when none is given; a
// session with a waiting question keeps its calls for the answer. Call it
// only while no turn of those sessions runs. The number of calls closed.
std::expected<std::int64_t, StoreError> close_abandoned_tool_calls(Db& db,
                                                                   const std::optional<std::string>& session_id);

}  // namespace pennorak::core
