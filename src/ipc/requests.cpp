/*
 * Turns the JSON arguments of a command into typed values, or into one error text that names the
 * key, the command and the reason. Two routes share lookup_arg and wrap: the deserialize functions
 * read a whole record under "req" by means of a field table, while read_string_arg and
 * read_bool_arg take a single value directly from the argument object. The field tables are built
 * on first use and stay constant from then on. Nothing here touches the store or the disk, so a
 * body can refuse a bad call before it changes anything.
 */
#include "ipc/requests.h"

#include <fmt/format.h>

#include "util/json_read.h"
#include "util/record_json.h"

namespace pennorak::ipc {
namespace {

using util::RecordSpec;

// For hide_project without its argument the full text is: invalid args `projectId` for command
// `hide_project`: command hide_project missing required key projectId.
std::string wrap(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

// The value under `key`, or the reason it cannot be had.
TextResult<const nlohmann::json*> lookup_arg(const nlohmann::json& args, std::string_view key,
                                             std::string_view command) {
  // Binary arguments have no keys. Without this branch they would be reported as a missing key,
  // which would hide the real cause.
  if (args.is_binary())
    return std::unexpected(
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key));
  if (args.is_object()) {
    auto it = args.find(key);
    // Points into args without copying, so the pointer is good only while args lives and is
    // unchanged. A key whose value is null counts as found; the caller judges the type.
    if (it != args.end()) return &*it;
  }
  // Also reached when args is not an object at all, for example an array or null.
  return std::unexpected(fmt::format("command {} missing required key {}", command, key));
}

// Works in two stages: find the record under "req", then let the field table read it. Errors from
// both stages are wrapped with the key "req", so trouble with an inner field shows up only in the
// reason part.
template <class T>
TextResult<T> read_req(const RecordSpec<T>& spec, std::string_view command, const nlohmann::json& args) {
  auto value = lookup_arg(args, "req", command);
  if (!value) return std::unexpected(wrap("req", command, value.error()));
  // The first star opens the result, the second follows the pointer into args.
  auto rec = spec.read(**value);
  if (!rec) return std::unexpected(wrap("req", command, rec.error()));
  return rec;
}

// Fields in declaration order: that order decides which missing field is
// named first and the positions of the array form.
const auto& create_project_spec() {
  // The language makes the setup of a local static thread-safe, so commands on the caller's thread
  // and in tasks can share the table. Plain auto stores a table of its own, so nothing refers back
  // to the temporary that starts the chain. In the array form, name comes first and root_path
  // second.
  static const auto spec = RecordSpec<CreateProjectRequest>("CreateProjectRequest")
                               .text("name", &CreateProjectRequest::name)
                               .text("root_path", &CreateProjectRequest::root_path);
  return spec;
}

// The title is required here, while the model and the two thinking settings may be left out. The
// quoted names are what the page sends and must match the pattern in the command table.
const auto& create_session_spec() {
  static const auto spec = RecordSpec<CreateSessionRequest>("CreateSessionRequest")
                               .text("project_id", &CreateSessionRequest::project_id)
                               .text("title", &CreateSessionRequest::title)
                               .opt_text("model", &CreateSessionRequest::model)
                               .opt_bool("thinking_enabled", &CreateSessionRequest::thinking_enabled)
                               .opt_text("thinking_effort", &CreateSessionRequest::thinking_effort);
  return spec;
}

// Only session_id is required. Unlike in create_session_spec the title is optional too, so a call
// can change one setting without repeating the others.
const auto& update_session_spec() {
  static const auto spec = RecordSpec<UpdateSessionRequest>("UpdateSessionRequest")
                               .text("session_id", &UpdateSessionRequest::session_id)
                               .opt_text("title", &UpdateSessionRequest::title)
                               .opt_text("model", &UpdateSessionRequest::model)
                               .opt_bool("thinking_enabled", &UpdateSessionRequest::thinking_enabled)
                               .opt_text("thinking_effort", &UpdateSessionRequest::thinking_effort);
  return spec;
}

// The fields come from a list in the agent code and are not spelled out here, so a change to that
// list also changes what send_message accepts.
const auto& attachment_input_spec() {
  static const auto spec = util::record_spec("MessageAttachmentInput", agent::kMessageAttachmentFields);
  return spec;
}

// Calling attachment_input_spec while this table is being built makes sure that the table for the
// list's elements is finished first. That table is static as well, so it is still there whenever
// this one is used.
const auto& send_message_spec() {
  static const auto spec = RecordSpec<SendMessageRequest>("SendMessageRequest")
                               .text("session_id", &SendMessageRequest::session_id)
                               .text("content", &SendMessageRequest::content)
                               .record_list("attachments", &SendMessageRequest::attachments, attachment_input_spec());
  return spec;
}

// The chosen options are a list of texts and custom is an optional text. The table sets no rule
// between the two, so a call with an empty list and no custom text has to be judged by the
// command.
const auto& submit_clarify_answer_spec() {
  static const auto spec = RecordSpec<SubmitClarifyAnswerRequest>("SubmitClarifyAnswerRequest")
                               .text("session_id", &SubmitClarifyAnswerRequest::session_id)
                               .text("question_id", &SubmitClarifyAnswerRequest::question_id)
                               .text_list("selected", &SubmitClarifyAnswerRequest::selected)
                               .opt_text("custom", &SubmitClarifyAnswerRequest::custom);
  return spec;
}

// Has the same single field as cancel_clarify_spec, but a table is tied to one request type by its
// member pointers, so the two cannot share one.
const auto& cancel_turn_spec() {
  static const auto spec =
      RecordSpec<CancelTurnRequest>("CancelTurnRequest").text("session_id", &CancelTurnRequest::session_id);
  return spec;
}

const auto& cancel_clarify_spec() {
  static const auto spec =
      RecordSpec<CancelClarifyRequest>("CancelClarifyRequest").text("session_id", &CancelClarifyRequest::session_id);
  return spec;
}

// The kind is read as plain text, so a word other than starter or followup is not refused at this
// step.
const auto& generate_suggestions_spec() {
  static const auto spec = RecordSpec<GenerateSuggestionsRequest>("GenerateSuggestionsRequest")
                               .text("session_id", &GenerateSuggestionsRequest::session_id)
                               .text("kind", &GenerateSuggestionsRequest::kind);
  return spec;
}

// All four fields are required texts. Whether the MIME type is supported and the Base64 is valid
// is checked later, in save_upload.
const auto& save_upload_spec() {
  static const auto spec = RecordSpec<SaveUploadRequest>("SaveUploadRequest")
                               .text("project_id", &SaveUploadRequest::project_id)
                               .text("filename", &SaveUploadRequest::filename)
                               .text("mime", &SaveUploadRequest::mime)
                               .text("data_base64", &SaveUploadRequest::data_base64);
  return spec;
}

// on_conflict has no default: a call without it fails here, and a call with an unknown word fails
// later in conflict_policy.
const auto& import_project_file_spec() {
  static const auto spec = RecordSpec<ImportProjectFileRequest>("ImportProjectFileRequest")
                               .text("project_id", &ImportProjectFileRequest::project_id)
                               .text("filename", &ImportProjectFileRequest::filename)
                               .text("data_base64", &ImportProjectFileRequest::data_base64)
                               .text("on_conflict", &ImportProjectFileRequest::on_conflict);
  return spec;
}

// The path is taken as plain text here; read_attachment_preview checks that it is an attachment
// path before using it.
const auto& read_attachment_preview_spec() {
  static const auto spec = RecordSpec<ReadAttachmentPreviewRequest>("ReadAttachmentPreviewRequest")
                               .text("project_id", &ReadAttachmentPreviewRequest::project_id)
                               .text("path", &ReadAttachmentPreviewRequest::path)
                               .text("mime", &ReadAttachmentPreviewRequest::mime);
  return spec;
}

}  // namespace

// In this function and the ones after it, the request type and its table are fixed by the
// function. The command name only goes into error texts, so a wrong name would mislead the reader
// but not change what is parsed.
TextResult<CreateProjectRequest> deserialize_create_project_request(std::string_view command,
                                                                   const nlohmann::json& args) {
  return read_req(create_project_spec(), command, args);
}
TextResult<CreateSessionRequest> deserialize_create_session_request(std::string_view command,
                                                                   const nlohmann::json& args) {
  return read_req(create_session_spec(), command, args);
}
TextResult<UpdateSessionRequest> deserialize_update_session_request(std::string_view command,
                                                                   const nlohmann::json& args) {
  return read_req(update_session_spec(), command, args);
}
TextResult<SendMessageRequest> deserialize_send_message_request(std::string_view command, const nlohmann::json& args) {
  return read_req(send_message_spec(), command, args);
}
TextResult<SubmitClarifyAnswerRequest> deserialize_submit_clarify_answer_request(std::string_view command,
                                                                                const nlohmann::json& args) {
  return read_req(submit_clarify_answer_spec(), command, args);
}
TextResult<CancelTurnRequest> deserialize_cancel_turn_request(std::string_view command, const nlohmann::json& args) {
  return read_req(cancel_turn_spec(), command, args);
}
TextResult<CancelClarifyRequest> deserialize_cancel_clarify_request(std::string_view command,
                                                                   const nlohmann::json& args) {
  return read_req(cancel_clarify_spec(), command, args);
}
TextResult<GenerateSuggestionsRequest> deserialize_generate_suggestions_request(std::string_view command,
                                                                               const nlohmann::json& args) {
  return read_req(generate_suggestions_spec(), command, args);
}
TextResult<SaveUploadRequest> deserialize_save_upload_request(std::string_view command, const nlohmann::json& args) {
  return read_req(save_upload_spec(), command, args);
}
TextResult<ImportProjectFileRequest> deserialize_import_project_file_request(std::string_view command,
                                                                            const nlohmann::json& args) {
  return read_req(import_project_file_spec(), command, args);
}
TextResult<ReadAttachmentPreviewRequest> deserialize_read_attachment_preview_request(std::string_view command,
                                                                                    const nlohmann::json& args) {
  return read_req(read_attachment_preview_spec(), command, args);
}

// Reads one text from the top level of the arguments, not from under "req". An empty string is
// accepted, so a command that needs more must check for itself.
TextResult<std::string> read_string_arg(const nlohmann::json& args, std::string_view key, std::string_view command) {
  auto value = lookup_arg(args, key, command);
  if (!value) return std::unexpected(wrap(key, command, value.error()));
  const auto& v = **value;
  // The JSON library throws when a value of another type is read as a string. Testing first gives
  // an error text that names the key and the command.
  if (!v.is_string())
    return std::unexpected(
        wrap(key, command, fmt::format("invalid type: {}, expected a string", util::describe_unexpected(v))));
  // Returns a copy, so the text stays valid after args is gone.
  return v.get<std::string>();
}

// The counterpart of read_string_arg for a switch. Only JSON true and false pass: 1, "true" and
// null are refused and not converted.
TextResult<bool> read_bool_arg(const nlohmann::json& args, std::string_view key, std::string_view command) {
  auto value = lookup_arg(args, key, command);
  if (!value) return std::unexpected(wrap(key, command, value.error()));
  const auto& v = **value;
  if (!v.is_boolean())
    return std::unexpected(
        wrap(key, command, fmt::format("invalid type: {}, expected a boolean", util::describe_unexpected(v))));
  return v.get<bool>();
}

}  // namespace pennorak::ipc
