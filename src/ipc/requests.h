#pragma once
// The request records some commands take under the argument key `req`,
// and the readers of the top-level camelCase arguments. Every reader
// answers with the command's final error text
// ("invalid args `{key}` for command `{name}`: {reason}").
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/clarify_interaction.h"
#include "agent/loop_runner.h"
#include "agent/message_record.h"
#include "util/result.h"

namespace pennorak::ipc {

struct CreateProjectRequest {
  std::string name;
  std::string root_path;
};

struct CreateSessionRequest {
  std::string project_id;
  std::string title;
  std::optional<std::string> model;
  std::optional<bool> thinking_enabled;
  std::optional<std::string> thinking_effort;
};

struct UpdateSessionRequest {
  std::string session_id;
  std::optional<std::string> title;
  std::optional<std::string> model;
  std::optional<bool> thinking_enabled;
  std::optional<std::string> thinking_effort;
};

// An image the page attaches to a message: the stored attachment's shape.
using MessageAttachmentInput = agent::MessageAttachment;

// A new message, as the engine takes it.
using SendMessageRequest = agent::SendMessageInput;

// The answer to a waiting question, as the engine takes it.
using SubmitClarifyAnswerRequest = agent::ClarifyAnswerInput;

struct CancelTurnRequest {
  std::string session_id;
};

struct CancelClarifyRequest {
  std::string session_id;
};

struct GenerateSuggestionsRequest {
  std::string session_id;
  std::string kind;
};

struct SaveUploadRequest {
  std::string project_id;
  std::string filename;
  std::string mime;
  std::string data_base64;
};

struct ImportProjectFileRequest {
  std::string project_id;
  std::string filename;
  std::string data_base64;
  std::string on_conflict;
};

struct ReadAttachmentPreviewRequest {
  std::string project_id;
  std::string path;
  std::string mime;
};

// `args` is the command's whole argument object; a JSON binary value
// stands for a raw bytes payload.
TextResult<CreateProjectRequest> deserialize_create_project_request(std::string_view command, const nlohmann::json& args);
TextResult<CreateSessionRequest> deserialize_create_session_request(std::string_view command, const nlohmann::json& args);
TextResult<UpdateSessionRequest> deserialize_update_session_request(std::string_view command, const nlohmann::json& args);
TextResult<SendMessageRequest> deserialize_send_message_request(std::string_view command, const nlohmann::json& args);
TextResult<SubmitClarifyAnswerRequest> deserialize_submit_clarify_answer_request(std::string_view command,
                                                                                const nlohmann::json& args);
TextResult<CancelTurnRequest> deserialize_cancel_turn_request(std::string_view command, const nlohmann::json& args);
TextResult<CancelClarifyRequest> deserialize_cancel_clarify_request(std::string_view command, const nlohmann::json& args);
TextResult<GenerateSuggestionsRequest> deserialize_generate_suggestions_request(std::string_view command,
                                                                               const nlohmann::json& args);
TextResult<SaveUploadRequest> deserialize_save_upload_request(std::string_view command, const nlohmann::json& args);
TextResult<ImportProjectFileRequest> deserialize_import_project_file_request(std::string_view command,
                                                                            const nlohmann::json& args);
TextResult<ReadAttachmentPreviewRequest> deserialize_read_attachment_preview_request(std::string_view command,
                                                                                    const nlohmann::json& args);

// Top-level arguments (projectId, sessionId, relativePath, provider,
// apiKey: strings; enabled: a boolean).
TextResult<std::string> read_string_arg(const nlohmann::json& args, std::string_view key, std::string_view command);
TextResult<bool> read_bool_arg(const nlohmann::json& args, std::string_view key, std::string_view command);

}  // namespace pennorak::ipc
