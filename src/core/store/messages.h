#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/store/db.h"
#include "core/store/records.h"

namespace pennorak::core {

// One more than the session's largest seq, archived messages included;
// 1 for an empty session.
std::expected<std::int64_t, StoreError> next_message_seq(Db& db, const std::string& session_id);
// Stores the message at the next seq and moves the session's updated_at,
// all or nothing.
std::expected<Message, StoreError> append_message(Db& db, const std::string& session_id, const std::string& role,
                                                  const std::optional<std::string>& content,
                                                  const std::optional<std::string>& reasoning_content,
                                                  const std::optional<std::string>& tool_call_id,
                                                  const std::optional<std::string>& attachments_json,
                                                  const std::optional<std::string>& provider_state_json);
// Places a user message at seq, moving that seq and the later ones up by
// one; all or nothing.
std::expected<Message, StoreError> insert_user_message_at(Db& db, const std::string& session_id,
                                                          const std::string& content, std::int64_t seq);
// Marks each message archived and stores the session's token figure, all
// or nothing; "session not found" when the session row is gone.
std::expected<void, StoreError> archive_messages_with_token_count(Db& db, const std::string& session_id,
                                                                  const std::vector<std::string>& message_ids,
                                                                  std::uint32_t token_count);
// Marks each message archived and places the summary at seq (moving that
// seq and the later ones up by one), all or nothing.
std::expected<Message, StoreError> archive_messages_and_insert_summary(Db& db, const std::string& session_id,
                                                                       const std::vector<std::string>& message_ids,
                                                                       const std::string& summary_content,
                                                                       std::int64_t seq);
// Not archived, by seq ascending.
std::expected<std::vector<Message>, StoreError> list_active_messages(Db& db, const std::string& session_id);
// The same, only those after seq.
std::expected<std::vector<Message>, StoreError> list_active_messages_after(Db& db, const std::string& session_id,
                                                                        std::int64_t seq);

}  // namespace pennorak::core
