#pragma once
// A stored message as the page sees it (everything but the provider state)
// and the attachments_json column of a user message.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/records.h"
#include "util/fields.h"
#include "util/json_write.h"
#include "util/result.h"

namespace pennorak::agent {

// The stored message as the page sees it: everything but the provider state.
using core::MessageRecord;

MessageRecord to_message_record(const core::Message& m);

void write_message_record(util::JsonWriter& w, const MessageRecord& m);
std::string message_record_json(const MessageRecord& m);

// One stored image of a user message.
struct MessageAttachment {
  std::string path;
  std::string mime;
  bool operator==(const MessageAttachment&) const = default;
};

inline constexpr auto kMessageAttachmentFields =
    util::fields(util::field("path", &MessageAttachment::path), util::field("mime", &MessageAttachment::mime));

// The attachments_json column of a user message.
std::string serialize_attachment_list(std::span<const MessageAttachment> list);
TextResult<std::vector<MessageAttachment>> parse_attachments_json(std::string_view text);

}  // namespace pennorak::agent
