#pragma once
// The records the commands answer with, and their exact JSON text. Stored
// JSON columns (args_json, result_json, question_json, attachments_json)
// pass through as strings, never parsed on the way.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/message_record.h"
#include "core/model_catalog.h"
#include "core/project_files.h"
#include "core/provider_balance.h"
#include "core/store/records.h"
#include "util/json_write.h"
#include "util/result.h"

namespace pennorak::ipc {

using agent::MessageAttachment;
using agent::MessageRecord;
using agent::message_record_json;
using agent::parse_attachments_json;
using agent::serialize_attachment_list;
using agent::to_message_record;
using agent::write_message_record;


struct MessageList {
  std::vector<MessageRecord> messages;
  std::vector<core::ToolCallRecord> tool_calls;
  std::optional<core::ClarifyPendingRecord> clarify_pending;
};

struct ContextUsage {
  std::uint32_t used_tokens = 0;
  std::uint32_t max_tokens = 0;
  double ratio = 0;
};

// The workspace's own records, written as the page expects them.
using core::ImportResult;
using core::ProjectDirEntry;
using core::ProjectDirListing;
using core::ProjectFileEntry;
using core::ProjectFileIndex;

// The saved upload, as the page then attaches it to a message.
using SaveUploadResult = MessageAttachment;

struct CompactResult {
  bool compacted = false;
  std::uint32_t before_tokens = 0;
  std::uint32_t after_tokens = 0;
  std::optional<std::string> reason;
};

// One provider's balance line, as fetched.
using ProviderBalance = core::BalanceRow;


// Writers into an open JsonWriter (for nesting) ...
void write_project(util::JsonWriter& w, const core::Project& p);
void write_session(util::JsonWriter& w, const core::Session& s);
void write_tool_call_record(util::JsonWriter& w, const core::ToolCallRecord& t);
void write_clarify_pending(util::JsonWriter& w, const core::ClarifyPendingRecord& c);
void write_model_info(util::JsonWriter& w, const core::ModelCatalogEntry& e);

// ... and each answer as its compact JSON text.
std::string project_json(const core::Project& p);
std::string project_list_json(std::span<const core::Project> list);
std::string session_json(const core::Session& s);
std::string session_list_json(std::span<const core::Session> list);
std::string tool_call_record_json(const core::ToolCallRecord& t);
std::string clarify_pending_json(const core::ClarifyPendingRecord& c);
std::string message_list_json(const MessageList& l);
std::string model_info_json(const core::ModelCatalogEntry& e);
// The answer of list_models: the nine listed catalogue entries.
std::string model_list_json();
std::string context_usage_json(const ContextUsage& u);
std::string project_file_index_json(const ProjectFileIndex& i);
std::string project_dir_listing_json(const ProjectDirListing& l);
std::string import_result_json(const ImportResult& r);
std::string save_upload_result_json(const SaveUploadResult& r);
std::string compact_result_json(const CompactResult& r);
std::string provider_balance_list_json(std::span<const ProviderBalance> list);
std::string string_list_json(std::span<const std::string> list);


}  // namespace pennorak::ipc
