#include "agent/message_record.h"

#include "util/json_read.h"

namespace pennorak::agent {

using util::JsonWriter;

MessageRecord to_message_record(const core::Message& m) {
  return MessageRecord{m.id,  m.session_id, m.role,     m.content,  m.reasoning_content,
                       m.tool_call_id, m.seq, m.created_at, m.archived, m.attachments_json};
}

void write_message_record(JsonWriter& w, const MessageRecord& m) {
  w.begin_object()
      .field("id", m.id)
      .field("session_id", m.session_id)
      .field("role", m.role)
      .field_or_null("content", m.content)
      .field_or_null("reasoning_content", m.reasoning_content)
      .field_or_null("tool_call_id", m.tool_call_id)
      .field("seq", m.seq)
      .field("created_at", m.created_at)
      .field("archived", m.archived)
      .field_opt("attachments_json", m.attachments_json)
      .end_object();
}

std::string message_record_json(const MessageRecord& m) {
  JsonWriter w;
  write_message_record(w, m);
  return w.take();
}

std::string serialize_attachment_list(std::span<const MessageAttachment> list) {
  JsonWriter w;
  w.begin_array();
  for (const auto& a : list) w.begin_object().field("path", a.path).field("mime", a.mime).end_object();
  w.end_array();
  return w.take();
}

TextResult<std::vector<MessageAttachment>> parse_attachments_json(std::string_view text) {
  static const auto spec = util::RecordSpec<MessageAttachment>("MessageAttachment")
                               .text("path", &MessageAttachment::path)
                               .text("mime", &MessageAttachment::mime);
  return spec.read_list_text(text);
}

}  // namespace pennorak::agent
