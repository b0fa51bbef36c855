/*
 * Converts stored messages and attachment lists to JSON, and attachment lists back from it, all
 * driven by field tables. The attachment writer and parser share one table, so a field added there
 * reaches both directions.
 */
#include "agent/message_record.h"

#include "util/record_json.h"

namespace pennorak::agent {

MessageRecord to_message_record(const core::Message& m) { return m; }

void write_message_record(util::JsonWriter& w, const MessageRecord& m) {
  util::write_record(w, m, core::kMessageRecordFields);
}

std::string message_record_json(const MessageRecord& m) { return util::record_json(m, core::kMessageRecordFields); }

std::string serialize_attachment_list(std::span<const MessageAttachment> list) {
  return util::record_list_json(list, kMessageAttachmentFields);
}

TextResult<std::vector<MessageAttachment>> parse_attachments_json(std::string_view text) {
  // Built on the first call and reused by later ones.
  static const auto spec = util::record_spec("MessageAttachment", kMessageAttachmentFields);
  return spec.read_list_text(text);
}

}  // namespace pennorak::agent
